// The quick reading of an embedding server's reply: the vectors of a
// well-formed reply, their numbers converted with std::from_chars instead of
// the general JSON parser's strtod. Anything unusual is left to the general
// parser (embed.cpp), which also words every error; a reply read here gives
// the very floats that parser gives.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tessiva::app {

// The "embedding" arrays of every entry of the top-level "data" array, in
// order, when `body` is strict JSON (RFC 8259, ASCII strings only), its top
// level is an object with exactly one "data" key holding an array, every entry
// is an object with exactly one "embedding" key holding a non-empty array of
// numbers, and each number converts without overflow or underflow. Each
// number becomes what the general parser gives: an integer converted to a
// 64-bit integer (a 64-bit float when it does not fit), then to float; any
// other number to the nearest 64-bit float, then to float. Anything else:
// none, and the caller reads the reply the general way. Pure; any thread.
std::optional<std::vector<std::vector<float>>> quick_embedding_vectors(std::string_view body);

}  // namespace tessiva::app
