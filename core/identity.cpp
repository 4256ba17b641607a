// Item ids from canonical paths, and the classifier of media extensions.
#include "core/identity.h"

#include <array>
#include <cstring>

namespace tessiva::core {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // One compression round per block: the "1" of SipHash-1-3.
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

constexpr std::string_view SOURCE_TAG = "local";

}  // namespace

uint64_t siphash13_zero_key(std::string_view message) {
  // With k0 = k1 = 0 the key XORs into the initial state are no-ops.
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  size_t n = message.size();
  size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) s.block(load_le64(p + i));
  uint64_t last = uint64_t(n & 0xff) << 56;
  for (size_t i = 0; i < n % 8; ++i) last |= uint64_t(p[whole + i]) << (8 * i);
  s.block(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string item_id_for_path(std::string_view path) {
  std::string m;
  m.reserve(SOURCE_TAG.size() + path.size() + 2);
  m.append(SOURCE_TAG);
  m.push_back('\xff');
  m.append(path);
  m.push_back('\xff');
  uint64_t h = siphash13_zero_key(m);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[size_t(i)] = HEX[h & 0xf];
    h >>= 4;
  }
  return out;
}

std::optional<MediaKind> media_kind_for_extension(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // Every known extension has three or four letters.
  if (ext.size() < 3 || ext.size() > 4) return std::nullopt;
  char low[5] = {};
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    low[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  std::string_view e(low, ext.size());
  struct Entry {
    std::string_view ext;
    MediaKind kind;
  };
  static constexpr Entry TABLE[] = {
      {"jpg", MediaKind::Image},  {"jpeg", MediaKind::Image}, {"png", MediaKind::Image},
      {"gif", MediaKind::Image},  {"bmp", MediaKind::Image},  {"tif", MediaKind::Image},
      {"tiff", MediaKind::Image}, {"webp", MediaKind::Image}, {"heic", MediaKind::Image},
      {"heif", MediaKind::Image}, {"avif", MediaKind::Image}, {"mp4", MediaKind::Video},
      {"mov", MediaKind::Video},  {"m4v", MediaKind::Video},  {"avi", MediaKind::Video},
      {"mkv", MediaKind::Video},  {"wmv", MediaKind::Video},  {"flv", MediaKind::Video},
      {"3gp", MediaKind::Video},  {"mpg", MediaKind::Video},  {"webm", MediaKind::Video},
      {"mpeg", MediaKind::Video}, {"mp3", MediaKind::Audio},  {"m4a", MediaKind::Audio},
      {"wav", MediaKind::Audio},  {"aac", MediaKind::Audio},  {"ogg", MediaKind::Audio},
      {"oga", MediaKind::Audio},  {"amr", MediaKind::Audio},  {"caf", MediaKind::Audio},
      {"wma", MediaKind::Audio},  {"aif", MediaKind::Audio},  {"flac", MediaKind::Audio},
      {"opus", MediaKind::Audio}, {"aiff", MediaKind::Audio},
  };
  for (const auto& entry : TABLE)
    if (entry.ext == e) return entry.kind;
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, per lead byte; an
    // ill-formed sequence is replaced by one U+FFFD for its longest valid prefix.
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        unsigned b = p[i + k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(s.substr(i, len));
    } else {
      out.append(REPLACEMENT);
    }
    i += k;
  }
  return out;
}

}  // namespace tessiva::core
