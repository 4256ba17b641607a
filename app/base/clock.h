// The wall clock as the catalog stores it: whole Unix seconds. The catalog
// itself takes the time as an argument; this is where the app reads it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessiva::app {

// Now in Unix seconds; a clock set before 1970 reads as 0. Any thread.
inline int64_t now_unix() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

}  // namespace tessiva::app
