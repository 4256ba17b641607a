// The stand-in engine's embeddings: a hashed bag of words. Each lower-cased word
// (letters, digits and any non-ASCII byte) adds ±1 at a hashed index and the
// vector is L2-normalised, so texts sharing words score close. Benchmarks that
// fill a catalog without the server use the same function, so their stored
// vectors agree with the stand-in's query vectors.
#pragma once

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

inline uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

inline std::vector<float> hashed_embedding(const std::string& text, size_t dim) {
  std::vector<double> v(dim, 0.0);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    const uint64_t h = fnv1a(word);
    v[h % dim] += (h >> 63) ? -1.0 : 1.0;
    word.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80)
      word.push_back(static_cast<char>(std::tolower(c)));
    else
      flush();
  }
  flush();
  double norm = 0;
  for (double x : v) norm += x * x;
  std::vector<float> out(dim, 0.0f);
  if (norm == 0) {
    out[0] = 1.0f;
    return out;
  }
  norm = std::sqrt(norm);
  for (size_t i = 0; i < dim; ++i) out[i] = static_cast<float>(v[i] / norm);
  return out;
}

}  // namespace standin
