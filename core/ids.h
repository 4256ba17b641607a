// Identifiers made by hashing: the 64-bit SipHash-1-3 under the all-zero key, the
// process-wide counter that album and subject ids draw from, the album and subject
// id forms, and the check that a face id is safe to become part of a file name.
// Item ids and face ids are made by their own modules from the same hash.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessiva::core {

// SipHash-1-3 of the bytes under the 128-bit key of all zero bits. Pure.
uint64_t siphash13(std::string_view bytes);

// The hash as 16 lower-case hexadecimal digits, most significant first,
// zero-padded. Pure.
std::string hex16(uint64_t v);

// Builds the byte stream hashed into ids: texts, separator bytes and 8-byte
// little-endian integers appended in order.
class HashInput {
 public:
  HashInput& text(std::string_view s) {
    buf_.append(s);
    return *this;
  }
  HashInput& sep() {
    buf_.push_back(static_cast<char>(0xFF));
    return *this;
  }
  HashInput& le64(uint64_t v);
  std::string_view bytes() const { return buf_; }
  uint64_t hash() const { return siphash13(buf_); }

 private:
  std::string buf_;
};

// A process-wide sequence of unsigned 64-bit values starting at 0 and kept in
// memory only. take() is one atomic fetch-and-add: it yields the value before
// the increment, so concurrent takers never see the same value. Any thread.
class IdCounter {
 public:
  uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }
  // The value the next take() would yield (tests read it to predict ids).
  uint64_t peek() const { return next_.load(std::memory_order_relaxed); }
  // Moves the sequence to `v` (tests only).
  void reset_for_tests(uint64_t v) { next_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> next_{0};
};

// The one counter shared by album and subject ids in this process.
IdCounter& process_id_counter();

// "alb_" + hex16 of the hash over "album", 0xFF, the (already trimmed) name,
// 0xFF, created_unix and the counter value as 8 little-endian bytes each. Pure.
std::string album_id_for(std::string_view trimmed_name, int64_t created_unix, uint64_t counter);

// hex16 of the hash over the kind text, 0xFF, the name, 0xFF, created_unix and
// the counter value as 8 little-endian bytes each. Pure.
std::string subject_id_for(std::string_view kind_text, std::string_view name, int64_t created_unix, uint64_t counter);

// True when `id` is exactly 16 lower-case hexadecimal digits: the only face ids
// that may become part of a crop file name.
bool is_face_id(std::string_view id);

}  // namespace tessiva::core
