// Deterministic content of the stand-in's model files: every byte follows from
// the file name and its offset, so a test can check a fetched file byte by byte
// without keeping a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace webstandin {

inline uint64_t model_seed(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

inline uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Writes the bytes [offset, offset + len) of the file `name` into out.
inline void model_bytes(uint64_t seed, uint64_t offset, size_t len, char* out) {
  for (size_t k = 0; k < len; ++k) {
    const uint64_t i = offset + k;
    out[k] = static_cast<char>(mix64(seed ^ (i >> 3)) >> ((i & 7) * 8));
  }
}

inline std::string model_bytes(std::string_view name, uint64_t offset, size_t len) {
  std::string s(len, '\0');
  model_bytes(model_seed(name), offset, len, s.data());
  return s;
}

}  // namespace webstandin
