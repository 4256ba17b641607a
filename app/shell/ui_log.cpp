// Front-end error reports and the log folder.
#include "app/shell/ui_log.h"

#include <algorithm>
#include <filesystem>

#include "app/base/applog.h"
#include "app/base/json_writer.h"
#include "core/text.h"

namespace tessiva::app {

namespace {

namespace fs = std::filesystem;

// Turns front-end error reports into single log lines and opens the log folder on request. A
// report's message and optional stack are cut by character, then escaped, and each resulting line
// is appended to the application log. The sequence length is read from the lead byte alone,
// without validation; a stray continuation byte counts as one character.
size_t lead_len(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

std::pair<std::string_view, bool> cut_chars(std::string_view s, size_t max) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < max) {
    // The minimum keeps a sequence broken off at the end of the text from stepping past it.
    i += std::min(lead_len(static_cast<unsigned char>(s[i])), s.size() - i);
    ++count;
  }
  return {s.substr(0, i), i < s.size()};
}

}  // namespace

std::string escape_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> ui_error_lines(std::string_view message, const std::optional<std::string>& stack) {
  std::vector<std::string> lines;
  // Cutting comes before escaping, so no escape pair is split. The limit therefore counts
  // unescaped characters: 4000 line feeds become 8000 characters in the log.
  lines.push_back("ui: RENDER ERROR - " + escape_line_breaks(cut_chars(message, UI_STACK_MAX_CHARS).first));
  if (stack) {
    const auto [kept, cut] = cut_chars(trim_unicode(*stack), UI_STACK_MAX_CHARS);
    lines.push_back((cut ? "ui: stack (truncated) " : "ui: stack ") + escape_line_breaks(kept));
  }
  return lines;
}

namespace {

Result<JsonText> log_ui_error_command(AppState&, const Args& args) {
  for (const auto& line : ui_error_lines(args.text("message"), args.opt_text("stack"))) applog::append_line(line);
  return json_null();
}

Result<JsonText> open_logs_command(AppState& st, const Args&) {
  const fs::path root = st.db_path.parent_path();
  if (root.empty()) return Error::message("no log directory");
  const fs::path logs = root / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (!st.app.host) return Error::message("no opener is available");
  if (auto r = st.app.host->open(logs.string()); !r) return r.error();
  return json_null();
}

}  // namespace

void register_ui_log_commands(CommandRegistry& r) {
  r.add("log_ui_error", &log_ui_error_command);
  r.add("open_logs", &open_logs_command);
}

}  // namespace tessiva::app
