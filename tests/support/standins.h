// Paths of the stand-in programs the build makes (and the script ones kept in
// the source tree), for tests that start them or point the app at them.
#pragma once

#include <string>

namespace tessiva::testing {

// A stand-in built from tests/standins/<name>.
inline std::string standin(const std::string& name) { return std::string(TESSIVA_STANDIN_DIR) + "/" + name; }

// The graphics-tool stand-in, a script run from the source tree.
inline std::string nvidia_standin() {
  return std::string(TESSIVA_SOURCE_DIR) + "/tests/standins/nvidia-smi/nvidia-smi";
}

}  // namespace tessiva::testing
