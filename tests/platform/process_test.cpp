// The process layer: /proc row parsers, spawning, pidfds.
#include "app/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/processes.h"

using namespace tessiva;
using namespace tessiva::platform;
using tessiva::testing::alive;
namespace fs = std::filesystem;

TEST(ProcParsers, StatusFields) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_name;
    std::optional<pid_t> ppid;
    std::optional<uid_t> uid;
    std::optional<uint64_t> rss_kib;
    bool ended = false;
  };
  // A missing line gives an empty optional, not zero: kthreadd has parent 0, while the garbage row
  // has no parent at all. Of the four Uid numbers the first, the real uid, is taken, so "1000 0 0
  // 0" gives 1000. Only the states Z and X count as ended.
  const Case cases[] = {
      {"a server",
       "Name:\tllama-server\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t4120\nPPid:\t977\n"
       "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\nVmRSS:\t  524288 kB\n",
       "llama-server", 977, 1000, 524288},
      {"kernel thread without VmRSS", "Name:\tkthreadd\nPPid:\t0\nUid:\t0\t0\t0\t0\n", "kthreadd", 0, 0,
       std::nullopt},
      {"name with a blank", "Name:\tWeb Content\nPPid:\t12\n", "Web Content", 12, std::nullopt, std::nullopt},
      {"effective uid differs", "Name:\tx\nUid:\t1000\t0\t0\t0\n", "x", std::nullopt, 1000, std::nullopt},
      {"garbage", "nothing useful here", "", std::nullopt, std::nullopt, std::nullopt},
      {"a zombie", "Name:\tllama-server\nState:\tZ (zombie)\nPPid:\t977\n", "llama-server", 977, std::nullopt,
       std::nullopt, true},
      {"a dead process", "Name:\tllama-server\nState:\tX (dead)\n", "llama-server", std::nullopt, std::nullopt,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcStatus st = parse_proc_status(c.text);
    EXPECT_EQ(st.name, c.want_name);
    EXPECT_EQ(st.ppid, c.ppid);
    EXPECT_EQ(st.uid, c.uid);
    EXPECT_EQ(st.vmrss_kib, c.rss_kib);
    EXPECT_EQ(st.ended(), c.ended);
  }
}

TEST(ProcParsers, StatStartTimeAfterTheCommandName) {
  // The fields after the command name, starting with the state, which is field 3 of the stat row.
  // The start time is field 22, so it is the 20th value here: 987654.
  const std::string tail =
      " S 1 4120 4120 0 -1 4194560 500 0 0 0 10 5 0 0 20 0 4 0 987654 1048576 256 18446744073709551615";
  struct Case { const char* name; std::string text; std::optional<uint64_t> want; };
  // The command name may itself hold blanks and parentheses, so fields must be counted from the
  // last ')'. In the ') ' row, counting from the first one would shift everything by three values
  // and return 0 instead of 987654.
  const Case cases[] = {
      {"plain name", "4121 (llama-server)" + tail + "\n", 987654},
      {"name with blanks and parentheses", "4121 (a (b) c)" + tail, 987654},
      {"name with ') ' inside", "4121 (x) S 1 2)" + tail, 987654},
      {"too short", "4121 (x) S 1 2 3", std::nullopt},
      {"no name", "4121 x S 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_proc_stat_start_ticks(c.text), c.want);
  }
}

// Linux adds " (deleted)" to the /proc exe link once the file is unlinked, as when a program is
// replaced while it runs. An empty link gives no path rather than an empty one.
TEST(ProcParsers, DeletedExecutableKeepsItsPath) {
  EXPECT_EQ(strip_deleted_suffix("/opt/t/engine/llama-server (deleted)"), "/opt/t/engine/llama-server");
  EXPECT_EQ(strip_deleted_suffix("/opt/t/engine/llama-server"), "/opt/t/engine/llama-server");
  EXPECT_EQ(strip_deleted_suffix(""), std::nullopt);
}

TEST(ProcReaders, ReadOurOwnProcess) {
  pid_t me = ::getpid();
  auto st = read_proc_status(me);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_EQ(st->uid, ::getuid());
  EXPECT_TRUE(st->vmrss_kib.has_value());
  auto exe = proc_exe(me);
  ASSERT_TRUE(exe);
  // This is the name of the test binary itself, so renaming the build target breaks the check.
  EXPECT_EQ(fs::path(*exe).filename(), "test_platform");
  EXPECT_TRUE(proc_start_ticks(me).has_value());
  auto pids = list_pids();
  // The binary search relies on list_pids returning its pids in ascending order.
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), me));
  // 0x3fffffff is above the highest pid Linux hands out, so no process can have it.
  EXPECT_FALSE(read_proc_status(0x3fffffff));
}

TEST(Spawn, OutputExitAndErrors) {
  SpawnOptions o;
  // A program that cannot be started fails the spawn itself; it does not show up as a child with
  // an odd exit code.
  o.program = "no-such-tool-on-path";
  auto r = spawn_process(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no-such-tool-on-path: No such file or directory");

  o.program = "sh";
  o.args = {"-c", "exit 7"};
  auto c = spawn_process(o);
  ASSERT_TRUE(c);
  auto st = wait_exit(*c, 10000);
  ASSERT_TRUE(st);
  EXPECT_EQ(describe_exit(*st), "exit code 7");
  // Waiting must not use up the exit status: reap still has to find the same code afterwards.
  EXPECT_EQ(describe_exit(reap(*c)), "exit code 7");
}

TEST(Spawn, ChildGetsExtraEnvironmentAndNoInheritedDescriptors) {
  int plain = ::open("/dev/null", O_RDONLY);
  // F_DUPFD picks the lowest free number from 57 up and leaves close-on-exec clear, so a plain
  // exec would pass the descriptor on. The high number keeps it apart from the few that ls has
  // open itself.
  int leaked = ::fcntl(plain, F_DUPFD, 57);  // without close-on-exec on purpose
  ::close(plain);
  ASSERT_GE(leaked, 57);
  // Into a pipe, ls prints one name per line, so the search below for the number between two line
  // feeds cannot match 157 or 570 by mistake.
  auto ls = spawn_process(SpawnOptions{"sh", {"-c", "ls /proc/self/fd"}, {}, Stdio::Null, Stdio::Pipe});
  ASSERT_TRUE(ls);
  auto out = read_all(raw_fd(ls->stdout_pipe));
  ::close(leaked);
  // 0, 1, 2 and the descriptor ls opened to read the folder, never ours.
  EXPECT_EQ(out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out;

  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "printf %s \"$TESSIVA_PROBE_VAR\""};
  o.env = {"TESSIVA_PROBE_VAR=given"};
  o.stdout_mode = Stdio::Pipe;
  auto c = spawn_process(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(raw_fd(c->stdout_pipe)), "given");
}

TEST(Spawn, DroppingTheHandleKillsAndReapsTheChild) {
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"60"};
  // Group 0 asks for a new group whose id is the child's own pid, as getpgid confirms below.
  o.process_group = 0;
  pid_t pid;
  {
    auto c = spawn_process(o);
    ASSERT_TRUE(c);
    pid = c->pid;
    EXPECT_EQ(::getpgid(pid), pid);  // leads its own group
    // The child is still running just before its handle goes, so its end can be put down to the
    // handle's destructor.
    EXPECT_FALSE(peek_exit(*c));
  }
  EXPECT_FALSE(alive(pid));
  // A killed child nobody has waited for keeps its /proc folder as a zombie, so this checks the
  // reaping and not just the kill.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // reaped, no zombie
}

TEST(Pidfd, SignalsOnlyTheProcessItWasOpenedFor) {
  auto c = spawn_process(SpawnOptions{"sleep", {"60"}});
  ASSERT_TRUE(c);
  auto fd = open_pidfd(c->pid);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(pidfd_alive(raw_fd(*fd)));
  EXPECT_TRUE(pidfd_kill(raw_fd(*fd)));
  ASSERT_TRUE(wait_exit(*c, 10000));
  // A zombie still accepts signals, so without this reap the second kill below would succeed. Once
  // reaped, the pid may be given to another process, but the pidfd stays tied to the old one and
  // reports "No such process".
  reap(*c);
  EXPECT_FALSE(pidfd_alive(raw_fd(*fd)));
  auto again = pidfd_kill(raw_fd(*fd));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "kill: No such process");
  auto none = open_pidfd(0x3fffffff);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "pidfd_open 1073741823: No such process");
}
