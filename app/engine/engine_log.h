// The engine's log lines ("engine: ", "machine: ", "llama: ") go to the
// application log only, never to standard error.
#pragma once

#include <string_view>

#include "app/base/applog.h"

namespace tessiva::app {

// Any thread.
inline void engine_log(std::string_view line) { applog::append_line(line); }

}  // namespace tessiva::app
