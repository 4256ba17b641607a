// Deterministic content of the stand-in's model files: every byte follows from
// the file name and its offset, so a test can check a fetched file byte by byte
// without keeping a copy. Each file opens as a real one of its kind does: the
// GGUF magic for an engine ".bin", the older ggml magic for the speech model
// ggml-base.bin, an ONNX protobuf header (IR version 7, then the producer
// name) for ".onnx".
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

inline std::string_view model_header(std::string_view name) {
  auto ends_with = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
  if (name == "ggml-base.bin") return "lmgg";
  if (ends_with(".bin")) return "GGUF";
  if (ends_with(".onnx")) return std::string_view("\x08\x07\x12\x04", 4);
  return {};
}

// The bytes [offset, offset + len) of the file `name`, its header included.
inline void model_bytes(std::string_view name, uint64_t offset, size_t len, char* out) {
  model_bytes(model_seed(name), offset, len, out);
  const std::string_view head = model_header(name);
  for (uint64_t i = offset; i < head.size() && i < offset + len; ++i) out[i - offset] = head[i];
}

inline std::string model_bytes(std::string_view name, uint64_t offset, size_t len) {
  std::string s(len, '\0');
  model_bytes(name, offset, len, s.data());
  return s;
}

}  // namespace webstandin
