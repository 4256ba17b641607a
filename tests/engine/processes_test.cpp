// Finding and ending llama-server processes: parsers, the two ending rules,
// the listing, the operator's command and the start-up clean-up.
#include "app/engine/processes.h"

#include <poll.h>

#include <nlohmann/json.hpp>

#include "app/runtime/app_state.h"
#include "app/base/applog.h"
#include "app/runtime/dispatch.h"
#include "app/platform/child.h"
#include "support/engine_server.h"

using namespace tessiva;
using namespace tessiva::app;
using namespace enginetest;

// Each line is judged on its own: one that does not hold a single number after trimming is
// skipped, and the rest still count. 4294967295 is the largest 32-bit value, so 4294967296 is
// dropped while the 5 after it is kept. Zero is returned like any other number.
TEST(PidLines, OnlyWholeUnsigned32BitLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint32_t> want;
  };
  // In the unicode case the literal is split after \x83 because a hex escape takes in all hex
  // digits that follow, and "42" would become part of it.
  const Case cases[] = {
      {"engine file", "4120\n9316", {4120, 9316}},
      {"crlf and blanks", " 4120\r\n\r\n\t9316 \r\n", {4120, 9316}},
      {"plus sign", "+17\n", {17}},
      {"unicode spaces",
       "\xE2\x80\x83"
       "42\xC2\xA0",
       {42}},
      {"largest value", "4294967295", {4294967295u}},
      {"overflow", "4294967296\n5", {5}},
      {"minus, lone plus, junk", "-3\n+\n12a\n0x10\n1 2\n7", {7}},
      {"zero", "0", {0}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pid_lines(c.text), c.want);
  }
}

// A row is ours if its pid is in the list or its path matches one of our paths without regard to
// letter case. Either is enough: pid 10 qualifies with a path elsewhere, pid 11 with an empty
// list. The own paths must be passed in lower case already.
TEST(ServerRows, OursAndOrphanAndMemory) {
  const std::vector<std::string> own = {unicode_lower("/opt/Tessiva/engine/llama-server")};
  struct Case {
    const char* name;
    uint32_t pid;
    std::optional<uint64_t> rss_kib;
    std::optional<std::string> exe;
    bool orphan;
    std::vector<uint32_t> own_pids;
    LlamaServerRow want;
  };
  // Memory comes in KiB and is rounded down to MiB: 2097152 / 1024 = 2048, and 1023 gives 0. A
  // missing figure also gives 0, and an unreadable path gives "unknown". The orphan flag passes
  // through unchanged.
  const Case cases[] = {
      {"listed in engine.pids",
       10,
       2097152,
       "/elsewhere/llama-server",
       false,
       {9, 10},
       {10, 2048, "/elsewhere/llama-server", true, false}},
      {"our executable",
       11,
       1023,
       "/opt/Tessiva/engine/llama-server",
       true,
       {},
       {11, 0, "/opt/Tessiva/engine/llama-server", true, true}},
      {"our executable in other letter case",
       12,
       std::nullopt,
       "/OPT/tessiva/ENGINE/llama-server",
       false,
       {},
       {12, 0, "/OPT/tessiva/ENGINE/llama-server", true, false}},
      {"foreign", 13, 1048576, "/usr/bin/llama-server", false, {10}, {13, 1024, "/usr/bin/llama-server", false, false}},
      {"unreadable executable", 14, 4096, std::nullopt, true, {}, {14, 4, "unknown", false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlamaServerRow got = make_llama_server_row(c.pid, c.rss_kib, c.exe, c.orphan, c.own_pids, own);
    EXPECT_EQ(got.pid, c.want.pid);
    EXPECT_EQ(got.mem_mb, c.want.mem_mb);
    EXPECT_EQ(got.image, c.want.image);
    EXPECT_EQ(got.ours, c.want.ours);
    EXPECT_EQ(got.orphan, c.want.orphan);
  }
  // Quotes inside a path must be escaped, or the row would not be valid JSON.
  EXPECT_EQ(
      llama_server_rows_json({{10, 2048, "/a \"b\"/llama-server", true, false}, {11, 0, "unknown", false, true}}).text,
      R"([{"pid":10,"mem_mb":2048,"image":"/a \"b\"/llama-server","ours":true,"orphan":false},)"
      R"({"pid":11,"mem_mb":0,"image":"unknown","ours":false,"orphan":true}])");
  EXPECT_EQ(llama_server_rows_json({}).text, "[]");
}

// A parent that started after its child cannot have created it, so its id was reused and the real
// parent is gone: 1200 against 1000 is an orphan. Equal ticks are not proof and count as a live
// parent. Missing figures never make an orphan, because a wrong yes would mislabel a server that
// is still in use.
TEST(ServerRows, OrphanWhenTheParentIsGoneOrNewer) {
  struct Case {
    const char* name;
    std::optional<pid_t> ppid;
    std::optional<uint64_t> start;
    bool parent_exists;
    std::optional<uint64_t> parent_start;
    bool want;
  };
  const Case cases[] = {
      {"live older parent", 500, 1000, true, 900, false},
      {"adopted by init", 1, 1000, true, 1, true},
      {"parent gone", 500, 1000, false, std::nullopt, true},
      {"parent id reused by a newer process", 500, 1000, true, 1200, true},
      {"same start tick", 500, 1000, true, 1000, false},
      {"no parent figure", std::nullopt, 1000, false, std::nullopt, false},
      {"no start figures", 500, std::nullopt, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_orphan(c.ppid, c.start, c.parent_exists, c.parent_start), c.want);
  }
}

// Compares the two rules on the same processes. The operator may end any llama-server of the same
// user, ours or not. The automatic rule also needs the executable path to be ours, so it refuses a
// server whose path cannot be read.
TEST(EndRules, OperatorAndAutomaticReclaim) {
  const uid_t me = 1000;
  const std::string ours = "/opt/t/engine/llama-server";
  struct Case {
    const char* name;
    ProcIdentity p;
    std::optional<std::string> user_refusal;
    bool reclaim;
  };
  // The short name counts only when the executable path is unreadable; a known path to another
  // program overrides it. The short name "llama-server-ol" has 15 characters, the length to which
  // Linux cuts process names.
  const Case cases[] = {
      {"our server", {ours, "llama-server", me}, std::nullopt, true},
      {"foreign server of ours user", {"/usr/bin/llama-server", "llama-server", me}, std::nullopt, false},
      {"our binary, other user", {ours, "llama-server", 1001}, OTHER_USERS_SERVER, false},
      {"a text editor", {"/usr/bin/nano", "nano", me}, NOT_A_LLAMA_SERVER, false},
      {"renamed short name only", {"/usr/bin/sleep", "llama-server", me}, NOT_A_LLAMA_SERVER, false},
      {"exe unreadable, short name", {std::nullopt, "llama-server", me}, std::nullopt, false},
      {"similar name", {"/opt/t/engine/llama-server-old", "llama-server-ol", me}, NOT_A_LLAMA_SERVER, false},
      {"gone", {std::nullopt, "", std::nullopt}, NOT_A_LLAMA_SERVER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = user_end_allowed(c.p, me);
    // Turns the result into the refusal text, or nullopt if ending is allowed, so that one
    // comparison covers both outcomes.
    EXPECT_EQ(allowed.ok() ? std::nullopt : std::optional<std::string>(allowed.error().text()), c.user_refusal);
    EXPECT_EQ(reclaim_allowed(c.p, me, ours), c.reclaim);
  }
}

namespace {

// Adds to the engine fixture a llama-server that is not ours and a lookup by pid. Most tests run
// our server and the foreign one side by side, then check that only the right one is marked,
// refused or ended.
class ProcsTest : public EngineTest {
 protected:
  // A copy of the stand-in at another path: a llama-server that is not ours.
  std::string foreign_copy() {
    // The file name stays llama-server because processes are recognised by it; only the folder
    // differs. copy_file fails if the target exists, so a test can call this once.
    fs::create_directories(dir_ / "other");
    fs::path p = dir_ / "other" / "llama-server";
    fs::copy_file(standin("llama-server"), p);
    return p.string();
  }
  // The pointer leads into the given vector and is valid only until that vector is changed or
  // destroyed. Null means that the pid is not listed.
  const LlamaServerRow* find(const std::vector<LlamaServerRow>& rows, pid_t pid) {
    for (auto& r : rows)
      if (r.pid == static_cast<uint32_t>(pid)) return &r;
    return nullptr;
  }
};

}  // namespace

// The two ways of being ours are tested apart. The first listing has the pids file and a path that
// matches nothing, the second has no pids but the real path. In both the foreign copy must stay
// foreign.
TEST_F(ProcsTest, ListingMarksOursByPidsFileOrPath) {
  SpawnedServer mine = start_server(standin("llama-server"));
  SpawnedServer other = start_server(foreign_copy());
  write_file(dir_ / "engine.pids", std::to_string(mine.process.pid) + "\n0");

  auto rows = list_llama_servers(read_engine_pids(dir_), "/nowhere/llama-server");
  const LlamaServerRow* a = find(rows, mine.process.pid);
  const LlamaServerRow* b = find(rows, other.process.pid);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->ours);
  EXPECT_FALSE(b->ours);
  // This test process started the server and is still running, so the parent is alive.
  EXPECT_FALSE(a->orphan);
  EXPECT_EQ(b->image, (dir_ / "other" / "llama-server").string());
  EXPECT_GT(a->mem_mb, 0u);
  EXPECT_FALSE(find(rows, ::getpid()));

  // Assigning to rows ends the validity of a and b, so the rows are looked up again from here on.
  rows = list_llama_servers({}, standin("llama-server"));
  ASSERT_TRUE(find(rows, mine.process.pid));
  EXPECT_TRUE(find(rows, mine.process.pid)->ours);
  EXPECT_FALSE(find(rows, other.process.pid)->ours);

  std::string json = engine_processes(dir_, "/nowhere/llama-server").text;
  EXPECT_NE(json.find("{\"pid\":" + std::to_string(mine.process.pid) + ",\"mem_mb\":"), std::string::npos);
  EXPECT_TRUE(is_llama_server_pid(static_cast<uint32_t>(other.process.pid)));
  EXPECT_FALSE(is_llama_server_pid(static_cast<uint32_t>(::getpid())));
}

// A llama-server found neither beside the program nor on PATH stays a bare name:
// it must not be read against the working folder, where a stranger's server
// would then count as ours.
TEST_F(ProcsTest, ABareServerNameMatchesNoProcess) {
  SpawnedServer other = start_server(foreign_copy());
  const fs::path before = fs::current_path();
  // In this folder the relative name llama-server leads to the foreign executable, so resolving it
  // against the working folder would give a match.
  fs::current_path(dir_ / "other");
  auto rows = list_llama_servers({}, "llama-server");
  const bool reclaim = is_our_llama_server_pid(static_cast<uint32_t>(other.process.pid), "llama-server");
  auto refused = reclaim_llama_server(static_cast<uint32_t>(other.process.pid), "llama-server");
  // The working folder belongs to the whole process. The results are collected first and checked
  // only after it is restored, so that a failed assertion cannot leave later tests in the wrong
  // folder.
  fs::current_path(before);
  ASSERT_TRUE(find(rows, other.process.pid));
  EXPECT_FALSE(find(rows, other.process.pid)->ours);
  EXPECT_FALSE(reclaim);
  EXPECT_FALSE(refused.ok());
}

// The shell starts the server in the background, prints its pid and exits, which leaves the server
// without its parent. Its output goes to /dev/null so that the captured text holds the pid alone
// and the server does not keep the pipe open.
TEST_F(ProcsTest, ServerWhoseParentEndedIsAnOrphan) {
  auto port = pick_free_port();
  ASSERT_TRUE(port);
  std::string cmd = "'" + standin("llama-server") + "'";
  for (auto& a : embed_args(*port)) cmd += " '" + a + "'";
  platform::ChildOptions capture;
  capture.capture_stdout = true;
  auto out = platform::run_child("sh", {"-c", cmd + " >/dev/null 2>&1 & echo $!"}, capture);
  ASSERT_TRUE(out);
  pid_t pid = std::atoi(out->out.c_str());
  // atoi gives 0 for text without a number, and kill() with pid 0 would signal the test's own
  // process group.
  ASSERT_GT(pid, 0);
  // The background job may not have reached exec yet.
  ASSERT_TRUE(eventually([&] { return is_llama_server_pid(static_cast<uint32_t>(pid)); }));
  // Normally init adopts the server and its parent id becomes 1. Where another process adopts it,
  // that parent is alive and older, so the orphan rule would rightly say no; the server is ended
  // by hand and the test skipped.
  auto st = platform::read_proc_status(pid);
  if (st && st->ppid != 1) {
    ::kill(pid, SIGKILL);
    GTEST_SKIP() << "a subreaper adopted the server; its parent looks alive";
  }
  auto rows = list_llama_servers({}, standin("llama-server"));
  const LlamaServerRow* r = find(rows, pid);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->orphan);
  EXPECT_TRUE(r->ours);
  // The automatic rule may end it: our executable, our user.
  EXPECT_TRUE(reclaim_llama_server(static_cast<uint32_t>(pid), standin("llama-server")));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

// The command looks at what the pid is now. Anything that is not a llama-server gets the same
// reply as a vanished pid, our own server is refused, and only the foreign one is ended.
TEST_F(ProcsTest, OperatorKillRefusalsAndAForeignServer) {
  SpawnedServer mine = start_server(standin("llama-server"));
  SpawnedServer other = start_server(foreign_copy());
  write_file(dir_ / "engine.pids", std::to_string(mine.process.pid));
  auto sleeper = platform::spawn_process(platform::SpawnOptions{"sleep", {"60"}});
  ASSERT_TRUE(sleeper);
  // A pid that surely names nothing: a child that ended and was reaped.
  auto done = platform::spawn_process(platform::SpawnOptions{"true", {}});
  ASSERT_TRUE(done);
  // The id is noted before reaping, after which the process no longer exists under it.
  pid_t vanished = done->pid;
  platform::reap(*done);

  const std::string ours_path = standin("llama-server");
  struct Case {
    const char* name;
    uint32_t pid;
    std::optional<std::string> want_error;
  };
  const Case cases[] = {
      {"our own process", static_cast<uint32_t>(::getpid()), NO_LONGER_RUNNING},
      {"a vanished pid", static_cast<uint32_t>(vanished), NO_LONGER_RUNNING},
      {"a process that is not a llama-server", static_cast<uint32_t>(sleeper->pid), NO_LONGER_RUNNING},
      {"our engine's server", static_cast<uint32_t>(mine.process.pid), OWN_ENGINE_REFUSAL},
      {"a foreign server", static_cast<uint32_t>(other.process.pid), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path matches nothing, so our server is refused solely because engine.pids lists it.
    auto r = kill_engine_process(c.pid, dir_, "/nowhere/llama-server");
    if (c.want_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.want_error);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  // Besides the replies, the effect is checked: the foreign server ends, while our server and the
  // sleeper are still running.
  EXPECT_TRUE(platform::wait_exit(other.process, 10000));
  EXPECT_FALSE(platform::peek_exit(mine.process));
  EXPECT_FALSE(platform::peek_exit(*sleeper));

  // Called directly, the operator's rule names what it refused.
  auto direct = end_llama_server(static_cast<uint32_t>(sleeper->pid));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), NOT_A_LLAMA_SERVER);
  // The automatic rule gives its own reason for the same process, NOT_OUR_SERVER, even though it
  // is handed our real server path.
  auto reclaim = reclaim_llama_server(static_cast<uint32_t>(sleeper->pid), ours_path);
  ASSERT_FALSE(reclaim);
  EXPECT_EQ(reclaim.error().text(), NOT_OUR_SERVER);
  EXPECT_FALSE(platform::peek_exit(*sleeper));
}

// A server that ended stays a zombie until its parent reaps it: it runs no
// more, holds no memory and cannot be ended again, so it is not listed.
TEST_F(ProcsTest, AnEndedServerIsNotListedBeforeItsParentReapsIt) {
  SpawnedServer other = start_server(foreign_copy());
  const pid_t pid = other.process.pid;
  ASSERT_TRUE(find(list_llama_servers({}, "/nowhere/llama-server"), pid));
  platform::kill_child(other.process);
  // The state must be exactly ended but not reaped, or the checks below would prove nothing. The
  // next two lines confirm it: the process still exists but is no longer alive.
  ASSERT_TRUE(platform::wait_exit(other.process, 10000));  // ended, not reaped
  ASSERT_TRUE(tessiva::testing::process_exists(pid));
  ASSERT_FALSE(tessiva::testing::alive(pid));

  EXPECT_FALSE(find(list_llama_servers({}, "/nowhere/llama-server"), pid));
  // The comma after the pid keeps a longer pid that begins with the same digits from matching.
  EXPECT_EQ(engine_processes(dir_, "/nowhere/llama-server").text.find("{\"pid\":" + std::to_string(pid) + ","),
            std::string::npos);
  auto r = kill_engine_process(static_cast<uint32_t>(pid), dir_, "/nowhere/llama-server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), NO_LONGER_RUNNING);
}

// Being listed in engine.pids is not enough: the process must also run our executable. Of the
// three listed pids only our server passes, the sleeper and the foreign server stay, and the junk
// line is skipped. The file is removed afterwards even though two of its processes still run.
TEST_F(ProcsTest, StartupEndsOnlyListedServersOfOurs) {
  SpawnedServer mine = start_server(standin("llama-server"));
  SpawnedServer other = start_server(foreign_copy());
  auto sleeper = platform::spawn_process(platform::SpawnOptions{"sleep", {"60"}});
  ASSERT_TRUE(sleeper);
  write_file(dir_ / "engine.pids", std::to_string(mine.process.pid) + "\n" + std::to_string(sleeper->pid) + "\n" +
                                       std::to_string(other.process.pid) + "\njunk\n");

  ::testing::internal::CaptureStderr();
  unsigned n = end_abandoned_servers(dir_, standin("llama-server"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(err, "engine: killed 1 orphaned server(s) from a previous session\n");
  EXPECT_TRUE(platform::wait_exit(mine.process, 10000));
  EXPECT_FALSE(platform::peek_exit(*sleeper));
  EXPECT_FALSE(platform::peek_exit(other.process));
  EXPECT_FALSE(fs::exists(dir_ / "engine.pids"));

  // Nothing to end: the file still goes, and nothing is written.
  write_file(dir_ / "engine.pids", std::to_string(sleeper->pid));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(end_abandoned_servers(dir_, standin("llama-server")), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(dir_ / "engine.pids"));

  // An unreadable (not UTF-8) file is left alone.
  write_file(dir_ / "engine.pids", "\xff\xfe");
  // Text that cannot be read names no servers, so nothing is ended and the file remains. A missing
  // folder likewise gives 0 and no error.
  EXPECT_EQ(end_abandoned_servers(dir_, standin("llama-server")), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "engine.pids"));
  EXPECT_EQ(read_engine_pids(dir_), std::vector<uint32_t>{});
  EXPECT_EQ(end_abandoned_servers(dir_ / "missing", standin("llama-server")), 0u);
}

// The owner line holds a pid and its start ticks. Only if both match a running process is the
// owner taken to be alive, and then neither the servers nor the file are touched.
TEST_F(ProcsTest, ServersOfARunningOwnerAreNotOrphans) {
  SpawnedServer live = start_server(standin("llama-server"));
  auto owner = platform::spawn_process(platform::SpawnOptions{"sleep", {"60"}});
  ASSERT_TRUE(owner);
  const auto owner_ticks = platform::proc_start_ticks(owner->pid);
  ASSERT_TRUE(owner_ticks);
  const std::string ids = std::to_string(live.process.pid) + "\n0";
  struct Case {
    const char* name;
    std::string owner_line;
    bool ended;
  };
  // The order matters: both cases use the same server, and the second one ends it. Adding 1 to the
  // ticks makes the owner's pid look reused while the sleeper itself keeps running.
  const Case cases[] = {
      // Another instance of this library still runs the server: left alone.
      {"owner running", "owner " + std::to_string(owner->pid) + " " + std::to_string(*owner_ticks), false},
      // The id now names a process started at another time: the owner is gone.
      {"owner id reused", "owner " + std::to_string(owner->pid) + " " + std::to_string(*owner_ticks + 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "engine.pids", ids + "\n" + c.owner_line);
    ::testing::internal::CaptureStderr();
    const unsigned n = end_abandoned_servers(dir_, standin("llama-server"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.ended) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(err, "");
      EXPECT_TRUE(fs::exists(dir_ / "engine.pids"));
      EXPECT_FALSE(platform::peek_exit(live.process));
    } else {
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(err, "engine: killed 1 orphaned server(s) from a previous session\n");
      EXPECT_FALSE(fs::exists(dir_ / "engine.pids"));
      EXPECT_TRUE(platform::wait_exit(live.process, 10000));
    }
  }

  // The owner line parses only when whole.
  struct Parse {
    std::string text;
    std::optional<platform::ProcessStamp> want;
  };
  // A missing or non-numeric part, a pid of 0 or trailing characters make the whole line invalid;
  // no partial stamp is returned.
  const Parse parses[] = {
      {"1\n2\nowner 77 123", platform::ProcessStamp{77, 123}},
      {"1\n2", std::nullopt},
      {"owner 77", std::nullopt},
      {"owner x 1", std::nullopt},
      {"owner 0 1", std::nullopt},
      {"owner 77 12z", std::nullopt},
  };
  for (const auto& p : parses) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(parse_engine_pids_owner(p.text), p.want);
    // The pid readers never take the owner line for a server.
    EXPECT_EQ(parse_pid_lines(p.text).size(), p.text.rfind("1\n2", 0) == 0 ? 2u : 0u);
  }
}

// The file goes only if its owner line matches this process in both pid and start ticks. The first
// case differs by a single tick, which stands for an earlier process that had the same pid.
TEST_F(ProcsTest, NormalStopForgetsOnlyItsOwnPidFile) {
  const platform::ProcessStamp me = platform::own_process_stamp();
  write_file(dir_ / "engine.pids", "1\n2\nowner " + std::to_string(me.pid) + " " + std::to_string(me.start_ticks + 1));
  forget_own_engine_pids(dir_);
  EXPECT_TRUE(fs::exists(dir_ / "engine.pids"));  // another process's file
  write_file(dir_ / "engine.pids", "1\n2");
  forget_own_engine_pids(dir_);
  EXPECT_TRUE(fs::exists(dir_ / "engine.pids"));  // no owner named: not ours to judge
  write_file(dir_ / "engine.pids", "1\n2\nowner " + std::to_string(me.pid) + " " + std::to_string(me.start_ticks));
  forget_own_engine_pids(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "engine.pids"));
  forget_own_engine_pids(dir_);  // nothing left: no error
}

TEST_F(ProcsTest, CommandsThroughTheDispatcher) {
  // Directs the log into the test folder before any command runs, so that the operator's kill can
  // be found there at the end.
  applog::init(dir_ / "tessiva.log");
  SpawnedServer mine = start_server(standin("llama-server"));
  SpawnedServer other = start_server(foreign_copy());
  auto st = make_app_state(dir_, AppHandle{});
  st->tools.llama_server = standin("llama-server");
  write_file(dir_ / "engine.pids", std::to_string(mine.process.pid) + "\n0");

  auto listed = run_command(*st, "engine_processes", "{}");
  ASSERT_TRUE(listed) << listed.error().text();
  auto json = nlohmann::json::parse(listed->text);
  ASSERT_TRUE(json.is_array());
  // Each flag becomes true only if the row is present and its values are right, so a missing row
  // fails the test just as a wrong one does.
  bool saw_mine = false, saw_other = false;
  for (auto& row : json) {
    if (row["pid"] == mine.process.pid) saw_mine = row["ours"] == true && row["orphan"] == false;
    if (row["pid"] == other.process.pid)
      saw_other = row["ours"] == false && row["image"] == (dir_ / "other" / "llama-server").string();
  }
  EXPECT_TRUE(saw_mine);
  EXPECT_TRUE(saw_other);
  // Keys in record order.
  EXPECT_NE(listed->text.find("{\"pid\":" + std::to_string(mine.process.pid) + ",\"mem_mb\":"), std::string::npos);
  EXPECT_NE(listed->text.find(",\"image\":\"" + standin("llama-server") + "\",\"ours\":true,\"orphan\":false}"),
            std::string::npos);

  auto own = run_command(*st, "kill_engine_process", "{\"pid\":" + std::to_string(mine.process.pid) + "}");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), OWN_ENGINE_REFUSAL);
  auto foreign = run_command(*st, "kill_engine_process", "{\"pid\":" + std::to_string(other.process.pid) + "}");
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(foreign->text, "null");
  EXPECT_TRUE(platform::wait_exit(other.process, 10000));
  std::string log = read_file(dir_ / "tessiva.log");
  // The bracket before and the line break after the text pin down the whole message, so a longer
  // pid cannot match.
  EXPECT_NE(log.find("] engine: operator killed foreign llama-server " + std::to_string(other.process.pid) + "\n"),
            std::string::npos);
  // The refused attempt on our own server must leave no kill message in the log.
  EXPECT_EQ(log.find("operator killed foreign llama-server " + std::to_string(mine.process.pid)), std::string::npos);
}

// Runs the real program to show that the clean-up is part of start-up. The pids file names our
// server and a foreign one and has no owner line, so only the executable path decides which of
// them is ended.
TEST_F(ProcsTest, ApplicationStartEndsServersOfAnEarlierRun) {
  // The earlier run's server: our llama-server (found on PATH, as the
  // development fallback does), listed in engine.pids under the data root.
  SpawnedServer left = start_server(standin("llama-server"));
  SpawnedServer foreign = start_server(foreign_copy());
  fs::path root = dir_ / "com.quarrow.trovenix" / "Trovenix";
  fs::create_directories(root);
  write_file(root / "engine.pids", std::to_string(left.process.pid) + "\n" + std::to_string(foreign.process.pid));

  platform::SpawnOptions o;
  o.program = TESSIVA_BINARY;
  o.args = {"--serve"};
  o.env = {"XDG_DATA_HOME=" + dir_.string(), "PATH=" + std::string(TESSIVA_STANDIN_DIR) + ":" + std::getenv("PATH")};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  auto app = platform::spawn_process(o);
  ASSERT_TRUE(app) << app.error().text();
  // Start-up ends the server before the host says it is listening.
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        // poll() with a timeout of 0 returns at once, and read() runs only when it has something
        // to report. A silent program therefore cannot block the test past the 30 seconds given to
        // eventually().
        pollfd p{platform::raw_fd(app->stdout_pipe), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
          char buf[256];
          ssize_t n = ::read(p.fd, buf, sizeof buf);
          if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
        return out.find("listening http://127.0.0.1:") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << out;
  EXPECT_TRUE(platform::wait_exit(left.process, 10000));
  EXPECT_FALSE(platform::peek_exit(foreign.process));
  EXPECT_FALSE(fs::exists(root / "engine.pids"));
  // The program must have ended before its stderr is read to the end, because the pipe reaches its
  // end only once no process holds the writing side.
  platform::kill_child(*app);
  platform::reap(*app);
  std::string err = platform::read_all(platform::raw_fd(app->stderr_pipe));
  EXPECT_NE(err.find("engine: killed 1 orphaned server(s) from a previous session\n"), std::string::npos) << err;
}
