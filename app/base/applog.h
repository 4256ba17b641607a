// The application log: one text file (logs/tessiva.log under the data root),
// one "[<unix seconds>] <message>" line per call, written under one process-wide
// lock with the file opened for appending each time. An oversized log is cut to
// its newer half once at start-up. Copies to standard error are the caller's choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessiva::app::applog {

// Logs larger than this are trimmed at start-up; during a run the log only grows.
inline constexpr uint64_t MAX_LOG_BYTES = 4'194'304;

// Remembers the log path and trims the file when it is larger than
// MAX_LOG_BYTES and valid UTF-8. Never fails. Start-up only (main thread),
// before other threads log.
void init(const std::filesystem::path& path);

// Appends "[<unix seconds>] <message>\n". Writes nothing before init(). Never
// fails; I/O errors are dropped. Any thread.
void append_line(std::string_view message);

// Writes `text` and a line break to standard error in one write, so lines of
// several threads never interleave. Never fails. Any thread.
void stderr_line(std::string_view text);

// Where a log text of more than MAX_LOG_BYTES is cut: just after the first
// line break at or after its middle, or, when the newer half holds none, at the
// first character boundary at or after the middle. None when the text is small
// enough or not valid UTF-8 (such a log is left untouched). Pure.
std::optional<size_t> trim_cut(std::string_view text);

}  // namespace tessiva::app::applog
