// SipHash-1-3, the id counter and the album and subject id forms.
#include "core/ids.h"

namespace tessiva::core {

namespace {

// Hashes byte strings to 64 bits and builds the textual ids on top of that. Callers gather fields
// in a HashInput, siphash13 runs them through SipState block by block, and hex16 prints the
// result. Ids depend on the exact bytes and their order, so a change to any step changes them all.
// The rotation needs a count from 1 to 63, as a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  // The initial words with k0 = k1 = 0.
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();  // one compression round per block
    v0 ^= m;
  }
};

// n must be at most 8. Assembling by shifts gives the same value on any host byte order, and n = 0
// reads nothing and yields 0.
inline uint64_t load_le64(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  // Nine bytes make one full block here and leave one byte for the last. At most seven remain, so
  // the top byte is free for the length.
  for (; i + 8 <= n; i += 8) s.absorb(load_le64(p + i, 8));
  // The last block carries the remaining bytes and the length modulo 256 on top.
  uint64_t last = load_le64(p + i, n - i) | (static_cast<uint64_t>(n & 0xFF) << 56);
  s.absorb(last);
  // Sets finalisation apart from the absorbing of blocks; the three rounds after it are the "3" of
  // 1-3.
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string hex16(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right: 0x1f puts "f" at 15 and "1" at 14, and the rest stay "0".
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[v & 0xF];
    v >>= 4;
  }
  return out;
}

HashInput& HashInput::le64(uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

IdCounter& process_id_counter() {
  // Built on first use, which the language makes thread-safe.
  static IdCounter counter;
  return counter;
}

std::string album_id_for(std::string_view trimmed_name, int64_t created_unix, uint64_t counter) {
  HashInput in;
  // The two integers have a fixed width, so they need no separator between them. A negative time
  // wraps modulo 2^64, keeping distinct times distinct.
  in.text("album").sep().text(trimmed_name).sep().le64(static_cast<uint64_t>(created_unix)).le64(counter);
  return "alb_" + hex16(in.hash());
}

std::string subject_id_for(std::string_view kind_text, std::string_view name, int64_t created_unix, uint64_t counter) {
  HashInput in;
  in.text(kind_text).sep().text(name).sep().le64(static_cast<uint64_t>(created_unix)).le64(counter);
  return hex16(in.hash());
}

bool is_face_id(std::string_view id) {
  if (id.size() != 16) return false;
  // Explicit ranges, because isxdigit would also accept A-F.
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tessiva::core
