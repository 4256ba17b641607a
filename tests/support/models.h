// Placeholder model files: every file the engine and the people passes look
// for, one byte each, so code that only checks the files are there goes on to
// talk to the stand-ins. No test framework here: the benches use it too.
#pragma once

#include <filesystem>
#include <fstream>

#include "app/engine/models.h"

namespace tessiva::testing {

inline void place_placeholder_models(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto place = [&](const auto& names) {
    for (const char* n : names) std::ofstream(dir / n) << "x";
  };
  place(app::MODEL_FILES_COMMON);
  place(app::MODEL_FILES_HIGH);
  place(app::MODEL_FILES_LOW);
}

}  // namespace tessiva::testing
