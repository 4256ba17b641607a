// What outlives the application and what does not: children started by the
// application die with it however it ends, and one instance holds a library.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/platform/child.h"
#include "app/platform/instance.h"
#include "app/platform/process.h"
#include "support/temp_dir.h"

namespace tessiva::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* HELPER_ENV = "TESSIVA_LIFETIME_HELPER";

// Runs only inside the helper process that the test below starts (and kills):
// a child program under run_child, its pid printed as soon as it runs.
TEST(LifetimeHelper, RunsAChildUntilKilled) {
  if (!std::getenv(HELPER_ENV)) GTEST_SKIP() << "runs only as the helper of ChildrenDieWithTheApplication";
  ChildOptions opts;
  opts.on_stdout_line = [](std::string_view line) {
    std::printf("child %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  };
  (void)run_child("/bin/sh", {"-c", "echo $$; exec sleep 600"}, opts);
}

TEST(Lifetime, ChildrenDieWithTheApplication) {
  // The helper is this test program itself, running only the helper test.
  SpawnOptions o;
  o.program = "/proc/self/exe";
  o.args = {"--gtest_filter=LifetimeHelper.RunsAChildUntilKilled"};
  o.env = {std::string(HELPER_ENV) + "=1"};
  o.stdout_mode = Stdio::Pipe;
  auto helper = spawn_process(o);
  ASSERT_TRUE(helper) << helper.error().text();

  std::string out;
  pid_t child = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (child == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{raw_fd(helper->stdout_pipe), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[256];
    const ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    const auto at = out.find("child ");
    const auto nl = at == std::string::npos ? std::string::npos : out.find('\n', at);
    if (nl != std::string::npos) child = std::atoi(out.c_str() + at + 6);
  }
  ASSERT_GT(child, 0) << out;
  auto watch = open_pidfd(child);
  ASSERT_TRUE(watch) << watch.error().text();

  // The application is killed outright: no clean-up code of its own runs.
  kill_child(*helper);
  reap(*helper);
  pollfd p{raw_fd(*watch), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the child outlived the application";
  if (pidfd_alive(raw_fd(*watch))) (void)pidfd_kill(raw_fd(*watch));
}

TEST(OneInstance, LockIsHeldOnceAndNamesItsHolder) {
  TempDir root;
  auto first = claim_instance(root.path());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->held());

  // A second claim (a lock on its own open file, as another process makes)
  // finds the holder instead.
  auto second = claim_instance(root.path());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->held());
  EXPECT_EQ(second->running_pid, ::getpid());
  EXPECT_EQ(already_running_message(second->running_pid),
            "Tessiva is already running on this library (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(already_running_message(0), "Tessiva is already running on this library (pid unknown)");

  // Released with its descriptor: the next start holds it.
  first->lock.reset();
  auto third = claim_instance(root.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());

  TempDir missing;
  auto refused = claim_instance(missing.path() / "no-such-folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("io: lock \"", 0), 0u) << refused.error().text();
}

TEST(OneInstance, LaterStartAsksTheHolderToShowItsWindow) {
  TempDir root;
  // Nobody listens yet: the request is not taken.
  EXPECT_FALSE(request_show(root.path()));
  // The listener lives as long as the process, so it owns what it counts.
  auto shown = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(listen_for_show_requests(root.path(), [shown] { ++*shown; }));
  EXPECT_TRUE(request_show(root.path()));
  EXPECT_TRUE(request_show(root.path()));
  EXPECT_EQ(shown->load(), 2);
}

}  // namespace
}  // namespace tessiva::platform
