// The front end's error reports in the application log and the command that
// opens the log folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/dispatch.h"

namespace tessiva::app {

inline constexpr size_t UI_STACK_MAX_CHARS = 4000;

// The log lines of one front-end error: the message line, then the stack line
// when a stack is given (trimmed, CR and LF escaped, at most 4000 characters).
std::vector<std::string> ui_error_lines(std::string_view message, const std::optional<std::string>& stack);
// "\r" -> "\\r", "\n" -> "\\n", so one report stays one log line.
std::string escape_line_breaks(std::string_view s);

// log_ui_error, open_logs.
void register_ui_log_commands(CommandRegistry& r);

}  // namespace tessiva::app
