// The application log: line format, appends after deletion and the start-up trim.
#include "app/base/applog.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/db.h"
#include "support/temp_dir.h"

namespace tessiva::app {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr size_t LIMIT = applog::MAX_LOG_BYTES;

// A text of `n` bytes made of "line NNNNNNN\n" lines (13 bytes each), padded.
std::string lines_of_size(size_t n) {
  std::string s;
  int i = 0;
  while (s.size() + 13 <= n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "line %07d\n", i++);
    s += buf;
  }
  s.append(n - s.size(), 'x');
  return s;
}

TEST(AppLogTrim, CutPoints) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> want;
  };
  // Middle of a LIMIT+1 byte text is (LIMIT+1)/2.
  std::string no_break(LIMIT + 1, 'a');
  no_break[0] = '\n';     // a break only in the older half
  std::string multibyte;  // 3-byte characters; the middle falls inside one
  while (multibyte.size() < LIMIT + 2) multibyte += "\xE2\x82\xAC";
  std::string invalid(LIMIT + 100, 'a');
  invalid[10] = '\xFF';

  const std::string exact = lines_of_size(LIMIT);
  const std::string over = lines_of_size(LIMIT + 1);
  const size_t over_mid = over.size() / 2;
  const Case cases[] = {
      {"exactly the limit is left alone", exact, std::nullopt},
      {"one byte over is cut after the first break at or after the middle", over, over.find('\n', over_mid) + 1},
      {"no break in the newer half cuts at the middle", no_break, no_break.size() / 2},
      {"middle inside a character moves to the next boundary", multibyte, ((multibyte.size() / 2) + 2) / 3 * 3},
      {"invalid UTF-8 is left alone", invalid, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applog::trim_cut(c.text), c.want);
  }
}

TEST(AppLogTrim, InitTrimsFileAndKeepsWholeLines) {
  TempDir dir;
  const auto log = dir.path() / "tessiva.log";
  const std::string text = lines_of_size(LIMIT + 1000);
  write_file(log, text);
  applog::init(log);
  const std::string kept = read_file(log);
  ASSERT_LT(kept.size(), text.size());
  // The kept text is the tail of the old one and starts a line.
  EXPECT_EQ(text.substr(text.size() - kept.size()), kept);
  EXPECT_EQ(text[text.size() - kept.size() - 1], '\n');
  EXPECT_EQ(kept.substr(0, 5), "line ");
  EXPECT_TRUE(core::valid_utf8(kept));
}

TEST(AppLogTrim, InitLeavesSmallAndInvalidLogsAlone) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
  };
  std::string invalid = lines_of_size(LIMIT + 50);
  invalid[3] = '\xC3';
  const Case cases[] = {
      {"exactly the limit", lines_of_size(LIMIT)},
      {"not UTF-8", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = dir.path() / "tessiva.log";
    write_file(log, c.text);
    applog::init(log);
    EXPECT_EQ(read_file(log), c.text);
  }
}

TEST(AppLogAppend, LineFormatMultiLineMessageAndRecreation) {
  TempDir dir;
  const auto log = dir.path() / "tessiva.log";
  applog::init(log);
  applog::append_line("engine: started");
  applog::append_line("two\nlines");
  std::filesystem::remove(log);
  applog::append_line("after delete");
  const std::string text = read_file(log);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[1-9][0-9]*\] after delete\n)"))) << text;

  applog::init(log);
  applog::append_line("two\nlines");
  EXPECT_NE(read_file(log).find("] two\nlines\n"), std::string::npos);
}

TEST(AppLogAppend, ConcurrentLinesNeverMix) {
  TempDir dir;
  const auto log = dir.path() / "tessiva.log";
  applog::init(log);
  const std::string a(500, 'a'), b(500, 'b');
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) applog::append_line(a);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) applog::append_line(b);
  });
  t1.join();
  t2.join();
  std::istringstream in(read_file(log));
  std::string line;
  const std::regex whole(R"(\[[0-9]+\] (a{500}|b{500}))");
  while (std::getline(in, line)) EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 40);
}

}  // namespace
}  // namespace tessiva::app
