// The engine's log lines ("engine: ", "machine: ", "llama: ") go to the
// application log only, never to standard error.
#pragma once

#include <string_view>

#if __has_include("app/applog.h")
#include "app/applog.h"
#define TESSIVA_HAVE_APPLOG 1
#endif

namespace tessiva::app {

// Any thread.
inline void engine_log(std::string_view line) {
#ifdef TESSIVA_HAVE_APPLOG
  applog::append_line(line);
#else
  (void)line;
#endif
}

}  // namespace tessiva::app
