// Front-end error reports in the application log, and opening the log folder.
#include "app/shell/ui_log.h"

#include <gtest/gtest.h>

#include "app/base/applog.h"
#include "app/runtime/dispatch.h"
#include "support/library.h"

namespace tessiva::app {
namespace {

using tessiva::testing::Library;
using tessiva::testing::reply;

// Follows a front-end error from ui_error_lines, which turns a message and an optional stack into
// log lines, to the log_ui_error command, which puts those lines into the log file. The last test
// checks that open_logs hands the log folder to the host. Command tests build a Library, call the
// command by name through reply and then look at the disk or at what a recording host received.
TEST(UiErrorLines, TrimEscapeAndCut) {
  // "é" is two bytes: a stack of 4001 of them is cut after the 4000th character.
  std::string e4000, e4001;
  // 4000 of these characters take 8000 bytes, so a limit counted in bytes would already cut e4000.
  for (int i = 0; i < 4000; ++i) e4000 += "\xC3\xA9";
  e4001 = e4000 + "\xC3\xA9";
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> stack;
    std::vector<std::string> want;
  };
  // Line breaks inside a part become a visible backslash sequence, which keeps the part on one log
  // line. Trimming also removes U+3000 (E3 80 80). A missing stack gives one line, while an empty
  // one still gives a second.
  const Case cases[] = {
      {"no stack", "boom", std::nullopt, {"ui: RENDER ERROR - boom"}},
      {"empty stack", "boom", "", {"ui: RENDER ERROR - boom", "ui: stack "}},
      {"trimmed and escaped",
       "a\r\nb",
       " \n at f\r\n at g\t\xE3\x80\x80",
       {"ui: RENDER ERROR - a\\r\\nb", "ui: stack at f\\r\\n at g"}},
      {"exactly 4000 multibyte", "m", e4000, {"ui: RENDER ERROR - m", "ui: stack " + e4000}},
      {"4001 multibyte", "m", e4001, {"ui: RENDER ERROR - m", "ui: stack (truncated) " + e4000}},
      {"4001 ascii",
       "m",
       std::string(4001, 'x'),
       {"ui: RENDER ERROR - m", "ui: stack (truncated) " + std::string(4000, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui_error_lines(c.message, c.stack), c.want);
  }
}

TEST(LogUiError, WritesOneLinePerPart) {
  Library lib;
  const auto log = lib.dir.path() / "logs" / "tessiva.log";
  std::filesystem::create_directories(log.parent_path());
  // The log must point at this test's file before the command writes to it.
  applog::init(log);
  EXPECT_EQ(reply(*lib.st, "log_ui_error", R"({"message":"bad\nthing","stack":"at x"})"), "null");
  const std::string text = tessiva::testing::read_file(log);
  // The search starts at the bracket closing the line's prefix, so the prefix stays unpinned,
  // while the final newline shows that nothing follows the message.
  EXPECT_NE(text.find("] ui: RENDER ERROR - bad\\nthing\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] ui: stack at x\n"), std::string::npos) << text;
}

struct RecordingHost : platform::HostServices {
  std::vector<std::string> opened;
  // Calls done before returning, with an empty optional for the chosen folder.
  void pick_folder(std::function<void(platform::FolderAnswer)> done) override {
    done(platform::FolderAnswer(std::optional<std::string>()));
  }
  Result<void> open(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
  Result<void> reveal(const std::vector<std::string>&) override { return {}; }
};

TEST(OpenLogs, RecreatesTheFolderAndOpensIt) {
  auto host = std::make_shared<RecordingHost>();
  Library lib(AppHandle{nullptr, host});
  const auto logs = lib.dir.path() / "logs";
  // With the folder gone, the later directory check can pass just if the command made it again.
  std::filesystem::remove_all(logs);
  EXPECT_EQ(reply(*lib.st, "open_logs", "{}"), "null");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  ASSERT_EQ(host->opened.size(), 1u);
  EXPECT_EQ(host->opened[0], logs.string());
}

}  // namespace
}  // namespace tessiva::app
