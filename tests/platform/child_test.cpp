// Child programs: exit codes, captures and their bound, spawn errors, the time
// limit and the cancel flag (a killed child's helpers must not keep us waiting).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/platform/child.h"
#include "support/temp_dir.h"

namespace tessiva::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(Child, ExitCodesAndCaptures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // for /bin/sh
    int want_code;
    std::string want_out;
    std::string want_err;
  };
  const Case cases[] = {
      {"success with both streams", {"-c", "printf out; printf err >&2"}, 0, "out", "err"},
      {"non-zero exit", {"-c", "printf partial; exit 3"}, 3, "partial", ""},
      {"arguments are passed verbatim, never through a shell",
       {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$(echo no)", ";rm -rf x"},
       0,
       "a b|$(echo no)|;rm -rf x|",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions opts;
    opts.capture_stdout = true;
    opts.capture_stderr = true;
    auto r = run_child("/bin/sh", c.args, opts);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->end, ChildEnd::Exited);
    EXPECT_EQ(r->exit_code, c.want_code);
    EXPECT_EQ(r->out, c.want_out);
    EXPECT_EQ(r->err, c.want_err);
    EXPECT_EQ(describe_end(*r, opts), "exit code: " + std::to_string(c.want_code));
  }
}

TEST(Child, SpawnErrorsCarryTheSystemText) {
  TempDir dir;
  std::string not_exec = dir / "plain.txt";
  testing::write_file(not_exec, "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    std::string program;
    std::string want;
  };
  const Case cases[] = {
      {"missing file", dir / "nothing-here", "No such file or directory"},
      {"not executable", not_exec, "Permission denied"},
      {"bare name not on PATH", "tessiva-no-such-tool", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_child(c.program, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Child, BareNamesAreFoundOnPath) {
  ChildOptions opts;
  opts.capture_stdout = true;
  auto r = run_child("printf", {"found"}, opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "found");
}

TEST(Child, CaptureIsBoundedAndTheChildNeverBlocks) {
  ChildOptions opts;
  opts.capture_stdout = true;
  opts.max_capture_bytes = 1000;
  // Far more than a pipe holds: the child only finishes if we keep draining.
  auto r = run_child("/bin/sh", {"-c", "head -c 1000000 /dev/zero; echo done >&2"}, opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_cut);
  EXPECT_EQ(r->err, "");  // not captured
}

TEST(Child, ExtraEnvironmentComesFirst) {
  ChildOptions opts;
  opts.capture_stdout = true;
  opts.extra_env = {"TESSIVA_CHILD_TEST=hello"};
  auto r = run_child("/bin/sh", {"-c", "printf %s \"$TESSIVA_CHILD_TEST\""}, opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "hello");
}

TEST(Child, TimeLimitKillsTheChildAndItsHelpers) {
  ChildOptions opts;
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  opts.time_limit = 2500ms;  // long enough for the shell to print first, however busy the machine
  // The background sleep keeps the pipes open; only a kill of the whole group
  // (and not waiting for end of file) lets this return.
  auto r = run_child("/bin/sh", {"-c", "sleep 60 & printf started; sleep 60"}, opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->end, ChildEnd::TimedOut);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "started");
  EXPECT_EQ(describe_end(*r, opts), "timed out after 2500 ms");
}

TEST(Child, CancelFlagKillsARunningChild) {
  TempDir dir;
  const std::string marker = dir / "running";
  ChildOptions opts;
  opts.cancel = std::make_shared<std::atomic<bool>>(false);
  std::jthread canceller([&, flag = opts.cancel] {
    // Wait (with a deadline) until the child is surely running, then cancel it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    flag->store(true);
  });
  auto r = run_child("/bin/sh", {"-c", "touch \"$0\"; sleep 60", marker}, opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->end, ChildEnd::Cancelled);
  EXPECT_EQ(describe_end(*r, opts), "cancelled");
}

TEST(Child, CrashIsReportedAsASignal) {
  ChildOptions opts;
  auto r = run_child("/bin/sh", {"-c", "kill -SEGV $$"}, opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->end, ChildEnd::Signaled);
  EXPECT_EQ(r->term_signal, 11);
  EXPECT_EQ(describe_end(*r, opts), "signal: 11");
}

TEST(Child, StdoutLinesArriveWhileTheChildRuns) {
  struct Case {
    const char* name;
    std::string script;
    bool capture;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lines split at LF, a CR before it dropped, the last without LF",
       "printf 'a\\r\\nb\\n\\nc'",
       false,
       {"a", "b", "", "c"}},
      {"pieces of one line written apart", "printf 'he'; sleep 0.1; printf 'llo\\nworld\\n'", true, {"hello", "world"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions opts;
    opts.capture_stdout = c.capture;
    std::vector<std::string> lines;
    opts.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
    auto r = run_child("/bin/sh", {"-c", c.script}, opts);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->success());
    EXPECT_EQ(lines, c.want);
    EXPECT_EQ(r->out.empty(), !c.capture);
  }
}

TEST(Child, LinesAreHandedOnBeforeTheChildEnds) {
  // The first line reaches the callback while the child still sleeps: the
  // callback cancels, and the run ends long before the sleep would.
  ChildOptions opts;
  opts.cancel = std::make_shared<std::atomic<bool>>(false);
  opts.on_stdout_line = [flag = opts.cancel](std::string_view line) {
    if (line == "ready") flag->store(true);
  };
  const auto started = std::chrono::steady_clock::now();
  auto r = run_child("/bin/sh", {"-c", "echo ready; sleep 60"}, opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->end, ChildEnd::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Child, OutputIsDrainedWhateverTheCallbackDoes) {
  // A child writing far more than a pipe holds, to a callback that ignores it
  // all, still ends normally (never blocked, never killed by SIGPIPE).
  ChildOptions opts;
  size_t count = 0;
  opts.on_stdout_line = [&](std::string_view) { ++count; };
  auto r = run_child("/bin/sh", {"-c", "i=0; while [ $i -lt 20000 ]; do echo line-of-some-length-$i; i=$((i+1)); done"},
                     opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success()) << describe_end(*r, opts);
  EXPECT_EQ(count, 20000u);
}

}  // namespace
}  // namespace tessiva::platform
