// Server processes: health waits against scripted servers, the stderr tail and
// its draining, the diagnosis text, engine.pids and the engine's teardown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "app/base/applog.h"
#include "app/engine/processes.h"
#include "app/engine/sysperf.h"
#include "support/engine_server.h"

using namespace tessiva;
using namespace tessiva::app;
using namespace enginetest;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback server that answers every connection with one canned reply and
// closes it, whatever was asked.
class CannedServer {
 public:
  // Port 0 from the zeroed address lets the kernel choose a free port, which getsockname then
  // reads back for port(). The socket is listening before the thread starts, so a client that
  // connects right after construction is queued rather than refused.
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // The descriptor is closed only after the join, because serve() still polls and accepts on it
  // until it sees stop_.
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // Handles one connection at a time. Polling before accepting lets an idle loop get back to the
  // stop_ check, which a blocking accept would not.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Zero means 50 ms passed with no client and a negative result is an error such as an
      // interrupted call. Both go back to the stop_ check.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[512];
      // Reads up to the blank line that ends a request head, or until the peer closes or fails.
      // Searching the whole collected text finds a terminator split over two reads. Closing a
      // socket with unread input can reset the connection and lose the reply, so the head is taken
      // in first.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the test's thread sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The status line is passed without its line ending. The length is counted from the body, so
// {"status":"ok"} is announced as 15 bytes.
std::string http_reply(const std::string& status_line, const std::string& body) {
  return status_line + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Rounds down to whole milliseconds, so a wait of 999.9 ms counts as 999 and misses a minimum of
// 1000.
long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class ServerTest : public EngineTest {};

}  // namespace

// Feeds raw reply text straight to the check, with no socket. The cases pin a match on the text
// and not on parsed JSON: a single space after the colon makes the reply unhealthy, and so does
// HTTP/1.0. "HTTP/1.1 20" stops one digit short of a full status code, so a short reply must be
// turned down too.
TEST(HealthReply, OnlyA200WithStatusOkCounts) {
  struct Case {
    const char* name;
    std::string reply;
    bool want;
  };
  const Case cases[] = {
      {"ok", http_reply("HTTP/1.1 200 OK", R"({"status":"ok"})"), true},
      {"ok among other keys", http_reply("HTTP/1.1 200 OK", R"({"slots":1,"status":"ok"})"), true},
      {"200 but loading", http_reply("HTTP/1.1 200 OK", R"({"status":"loading"})"), false},
      {"503 with an ok body", http_reply("HTTP/1.1 503 Service Unavailable", R"({"status":"ok"})"), false},
      {"HTTP/1.0 200", http_reply("HTTP/1.0 200 OK", R"({"status":"ok"})"), false},
      {"eleven bytes", "HTTP/1.1 20", false},
      {"spaced json", http_reply("HTTP/1.1 200 OK", R"({"status": "ok"})"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_healthy_reply(c.reply), c.want);
  }
}

TEST_F(ServerTest, WaitHealthyAgainstScriptedServers) {
  // Canned repeats one fixed reply for as long as it is asked. Standin spawns a real child process
  // whose behaviour is scripted through environment variables.
  enum class Kind { Canned, Standin };
  struct Case {
    const char* name;
    Kind kind;
    std::string canned;                                    // Canned: the one reply
    std::vector<std::pair<std::string, std::string>> env;  // Standin: its script
    uint64_t limit_secs;
    // Whether wait_healthy also gets the process to watch, which lets it stop early when the child
    // exits. It stays false for Canned cases, which have no child.
    bool give_child;
    bool want_ok;
    std::string want_error;  // with {port} standing for the port
    // The wait is never shorter than its cause; the ceiling only says it did
    // not hang, or (child exits) it ended before its 30 s limit.
    long min_ms, max_ms;
  };
  // Each case adds its own limit to this text, so the number there must agree with limit_secs: a
  // limit of 1 gives "within 1s".
  const std::string timeout = "engine server on port {port} did not become healthy within ";
  // In "503 then ok" the minimum of 1200 ms equals the scripted load time, so success any earlier
  // means a loading server was taken for a healthy one. In "child exits" the 20 s ceiling lies
  // below the 30 s limit, so a wait that ignored the exit would fail.
  const Case cases[] = {
      {"200 and ok",
       Kind::Canned,
       http_reply("HTTP/1.1 200 OK", R"({"status":"ok"})"),
       {},
       5,
       false,
       true,
       "",
       0,
       20000},
      {"200 while loading",
       Kind::Canned,
       http_reply("HTTP/1.1 200 OK", R"({"status":"loading"})"),
       {},
       1,
       false,
       false,
       timeout + "1s",
       1000,
       20000},
      {"eleven-byte reply", Kind::Canned, "HTTP/1.1 20", {}, 1, false, false, timeout + "1s", 1000, 20000},
      {"503 then ok", Kind::Standin, "", {{"LLAMA_STANDIN_LOAD_MS", "1200"}}, 30, true, true, "", 1200, 20000},
      {"never listens",
       Kind::Standin,
       "",
       {{"LLAMA_STANDIN_FAIL", "never-listen"}},
       1,
       true,
       false,
       timeout + "1s",
       1000,
       20000},
      {"child exits",
       Kind::Standin,
       "",
       {{"LLAMA_STANDIN_FAIL", "exit"}, {"LLAMA_STANDIN_EXIT_CODE", "3"}},
       30,
       true,
       false,
       "engine server on port {port} exited before it became healthy (exit code 3)",
       0,
       20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a case's server lives through its wait and is gone before
    // the next case begins.
    std::optional<CannedServer> canned;
    std::optional<SpawnedServer> server;
    uint16_t port;
    // Taken before the server starts, so the measured time covers the launch as well and cannot
    // fall below a load time that the child counts from its own start.
    auto start = Clock::now();
    if (c.kind == Kind::Canned) {
      canned.emplace(c.canned);
      port = canned->port();
    } else {
      // The child inherits its script at spawn, so the variables must be set before it. They are
      // removed right after, or one case's load time or failure mode would carry over into the
      // next.
      for (auto& [k, v] : c.env) env(k, v);
      auto p = pick_free_port();
      ASSERT_TRUE(p);
      port = *p;
      auto s = spawn_llama_server(standin("llama-server"), embed_args(port));
      ASSERT_TRUE(s) << s.error().text();
      server.emplace(std::move(*s));
      for (auto& [k, v] : c.env) ::unsetenv(k.c_str());
    }
    auto r = wait_healthy(port, c.limit_secs, c.give_child && server ? &server->process : nullptr);
    long ms = ms_since(start);
    EXPECT_EQ(r.ok(), c.want_ok);
    // error() is read only when there is one. An unexpected success has already been reported by
    // the check above.
    if (!c.want_ok && !r.ok()) {
      std::string want = c.want_error;
      // The 6 is the length of "{port}". Each case that expects an error must contain that mark,
      // because replace throws when find comes back with no position.
      want.replace(want.find("{port}"), 6, std::to_string(port));
      EXPECT_EQ(r.error().text(), want);
    }
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
  }
}

// The "missing" folder is never created, so the program cannot be started. The error has to come
// from the spawn call itself, with the full path and the system's reason, not from a later health
// wait.
TEST_F(ServerTest, SpawnFailureNamesTheProgram) {
  auto r = spawn_llama_server((dir_ / "missing" / "llama-server").string(), {"--port", "1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "spawn " + (dir_ / "missing" / "llama-server").string() + ": No such file or directory");
}

TEST_F(ServerTest, ReaderKeepsDrainingPastInvalidUtf8) {
  // The server writes a line of invalid UTF-8, then far more than a pipe holds,
  // before it listens: a reader that stopped would leave it blocked or killed.
  env("LLAMA_STANDIN_FAIL", "bad-utf8");
  // Four times the usual 64 KiB capacity of a Linux pipe, so the child cannot get past the flood
  // unless the reader keeps emptying it.
  env("LLAMA_STANDIN_STDERR_FLOOD_KIB", "256");
  SpawnedServer s = start_server(standin("llama-server"));
  ASSERT_TRUE(s.tail);
  // This line comes after the flood, so its arrival shows that the reader got through everything
  // before it.
  ASSERT_TRUE(eventually([&] { return s.tail->text().find("server is listening") != std::string::npos; }));
  std::string tail = s.tail->text();
  EXPECT_TRUE(is_valid_utf8(tail));
  EXPECT_EQ(tail.find("bad bytes"), std::string::npos);
  EXPECT_LE(tail.size(), TAIL_TRIM_BYTES);
}

TEST(StderrTail, CutsToTheNewestKeepBytesOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string line;
  };
  // One case for each character width of one, two and three bytes, so that a cut at a plain byte
  // offset can land inside a character.
  const Case cases[] = {
      {"ascii lines", "line of ten"},
      {"two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 caf\xC3\xA9"},
      {"three-byte characters", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC euro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrTail tail;
    size_t before = 0;
    int appended = 0;
    // Append until the tail shrinks: that append crossed TAIL_TRIM_BYTES.
    for (;; ++appended) {
      tail.append_line(c.line + " #" + std::to_string(appended));
      size_t now = tail.text().size();
      if (now < before) break;
      before = now;
      // Also ends the loop if the tail is never trimmed, since its size would then grow past this
      // bound.
      ASSERT_LE(now, TAIL_TRIM_BYTES);
    }
    std::string text = tail.text();
    EXPECT_LE(text.size(), TAIL_KEEP_BYTES);
    // Moving the cut to a character boundary may drop up to three continuation bytes. A cut that
    // lands on the second byte of the three-byte E2 82 AC, for example, drops 82 and AC and keeps
    // two bytes fewer.
    EXPECT_GE(text.size(), TAIL_KEEP_BYTES - 3);
    EXPECT_TRUE(is_valid_utf8(text));
    std::string last = c.line + " #" + std::to_string(appended) + "\n";
    // Without this a shorter text would make the subtraction below wrap around, and substr would
    // throw.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
  }
}

TEST(Diagnosis, FailureLinesThenTheLastOrTheLastFourOrTheNoOutputText) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
  };
  const Case cases[] = {
      {"six lines and two blank",
       {"one", "two", "", "three", "four", "   ", "five", "six"},
       "three | four | five | six"},
      {"fewer than four", {"load failed", "", "bye"}, "load failed | bye"},
      {"carriage returns dropped", {"alpha\r", "beta\r"}, "alpha | beta"},
      {"inner spaces kept", {"  indented line  "}, "  indented line  "},
      {"only blank lines", {"", " ", "\t"}, NO_OUTPUT_DIAGNOSIS},
      {"nothing at all", {}, NO_OUTPUT_DIAGNOSIS},
      // A truncated model: the cause stands six lines from the end, under the
      // server's generic closing lines.
      {"the cause well before the end",
       {"llama_model_loader: loaded meta data with 25 key-value pairs",
        "llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' data is not within the file bounds, "
        "model is corrupted or incomplete",
        "llama_model_load_from_file_impl: failed to load model",
        "common_init_from_params: failed to load model '/m/embed-v1.bin'",
        "srv    load_model: failed to load model, '/m/embed-v1.bin'",
        "srv    operator(): operator(): cleaning up before exit...",
        "main: exiting due to model loading error"},
       "llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' data is not within the file bounds, "
       "model is corrupted or incomplete | llama_model_load_from_file_impl: failed to load model | "
       "common_init_from_params: failed to load model '/m/embed-v1.bin' | srv    load_model: failed to load model, "
       "'/m/embed-v1.bin' | main: exiting due to model loading error"},
      {"level letters, time stamps and letter case",
       {"0.00.100.000 I loading", "0.00.200.000 E gguf_init: bad magic", "E plain level line", "ERROR: upper case",
        "W a warning", "Failed: capital", "bye"},
       "0.00.200.000 E gguf_init: bad magic | E plain level line | ERROR: upper case | Failed: capital | bye"},
      {"at most six failure lines, the newest",
       {"error 1", "error 2", "error 3", "error 4", "error 5", "error 6", "error 7", "error 8", "last"},
       "error 3 | error 4 | error 5 | error 6 | error 7 | error 8 | last"},
      {"the last line is quoted once", {"info", "error: first", "error: last"}, "error: first | error: last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrTail tail;
    for (auto& l : c.lines) tail.append_line(l);
    EXPECT_EQ(describe_start_failure(tail), c.want);
  }
  // The full message is "vision server: ", the caller's reason, " - " and then the same diagnosis
  // as above. The reason is passed through as plain text.
  StderrTail tail;
  tail.append_line("error: failed to open model file '/m.bin'");
  EXPECT_EQ(format_server_failure(tail, "engine server on port 9 did not become healthy within 120s"),
            "vision server: engine server on port 9 did not become healthy within 120s - error: failed to open model "
            "file '/m.bin'");
}

// One request's lines as the server writes them: the log keeps its start-up
// and failure lines and one timing line per request, which the speed figures
// of the status commands read.
TEST(EngineLogFilter, OneLinePerRequestAndEveryFailure) {
  const std::vector<std::string> lines = {
      "main: loading model",
      "llama_model_loader: loaded meta data with 25 key-value pairs",
      "srv    load_model: loading model '/m/vision.bin'",
      "main: server is listening on http://127.0.0.1:4000 - starting the main loop",
      "srv  update_slots: all slots are idle",
      "slot launch_slot_: id  0 | task 0 | processing task, is_child = 0",
      "slot update_slots: id  0 | task 0 | new prompt, n_ctx_slot = 4096, n_keep = 0, task.n_tokens = 120",
      "slot print_timing: id  0 | task 0 | prompt processing, n_tokens = 64, progress = 0.53, t = 3.10 s / 20.65 tokens "
      "per second",
      "slot print_timing: id  0 | task 0 | n_gen =     12, tg =   3.90 t/s, tg_3s =   3.90 t/s",
      "slot print_timing: id  0 | task 0 | prompt eval time =   31.61 ms /    13 tokens (    2.43 ms per token,   411.28 "
      "tokens per second)",
      "slot print_timing: id  0 | task 0 |        eval time =  950.00 ms /    24 tokens (   39.58 ms per token,    "
      "25.26 tokens per second)",
      "slot print_timing: id  0 | task 0 |       total time =  981.61 ms /    37 tokens",
      "slot print_timing: id  0 | task 0 |    graphs reused =         23",
      "slot      release: id  0 | task 0 | stop processing: n_tokens = 37, truncated = 0",
      "srv    send_error: task id = 1, error: the request exceeds the available context size",
      "0.01.002.003 E  something failed badly",
      // The stand-in's form: a heading, then the bare figures.
      "0.00.224.178 I slot print_timing: id 3 | task 1 | ",
      "prompt eval time =       4.00 ms /     1 tokens (    4.00 ms per token,   250.00 tokens per second)",
      "       eval time =      40.00 ms /     1 tokens (   40.00 ms per token,    25.00 tokens per second)",
      "      total time =      44.00 ms /     2 tokens",
  };
  // One filter has to see all lines in order, because a request's prompt figures and its
  // generation figures arrive on separate lines and come out joined as one. take() gives nothing
  // for a line that adds no log entry of its own.
  EngineLogFilter filter;
  std::vector<std::string> logged;
  for (const auto& l : lines)
    if (auto out = filter.take(l)) logged.push_back(*out);
  const std::vector<std::string> want = {
      "main: loading model",
      "llama_model_loader: loaded meta data with 25 key-value pairs",
      "main: server is listening on http://127.0.0.1:4000 - starting the main loop",
      "slot print_timing: id  0 | task 0 | prompt eval time =   31.61 ms /    13 tokens (    2.43 ms per token,   "
      "411.28 tokens per second) | eval time =  950.00 ms /    24 tokens (   39.58 ms per token,    25.26 tokens per "
      "second)",
      "srv    send_error: task id = 1, error: the request exceeds the available context size",
      "0.01.002.003 E  something failed badly",
      "prompt eval time =       4.00 ms /     1 tokens (    4.00 ms per token,   250.00 tokens per second) | eval time = "
      "     40.00 ms /     1 tokens (   40.00 ms per token,    25.00 tokens per second)",
  };
  EXPECT_EQ(logged, want);
  // The joined line gives both speeds.
  std::string log;
  // Gives each line the time stamp and "llama: " mark that the timing parser is to read from the
  // log.
  for (const auto& l : logged) log += "[1700000000] llama: " + l + "\n";
  auto speed = parse_llama_timing_text(log);
  ASSERT_TRUE(speed);
  // Both figures come from the second request, 1 token in 4 ms and 1 token in 40 ms. The first
  // request's 411.28 and 25.26 must not win over the newer ones.
  EXPECT_DOUBLE_EQ(speed->prompt_tps, 250.0);
  EXPECT_DOUBLE_EQ(speed->eval_tps, 25.0);
}

TEST_F(ServerTest, DiagnosisOfAServerThatFailedToLoad) {
  // The log is opened before the spawn so that the child's first lines already reach the file.
  applog::init(dir_ / "tessiva.log");
  env("LLAMA_STANDIN_STDERR", "ggml_vulkan: no device\nerror: out of memory\n");
  env("LLAMA_STANDIN_FAIL", "exit");
  auto port = pick_free_port();
  ASSERT_TRUE(port);
  auto s = spawn_llama_server(standin("llama-server"), embed_args(*port));
  ASSERT_TRUE(s);
  // Handing over the process ends the wait when the child exits instead of after the full 30 s.
  auto r = wait_healthy(*port, 30, &s->process);
  ASSERT_FALSE(r);
  // The reader may still be copying the last lines when the exit is noticed.
  ASSERT_TRUE(eventually([&] { return describe_start_failure(*s->tail).find("out of memory") != std::string::npos; }));
  EXPECT_EQ(describe_start_failure(*s->tail), "ggml_vulkan: no device | error: out of memory");
  // Read without a further wait, so this relies on a line having reached the log by the time the
  // tail shows it.
  std::string log = read_file(dir_ / "tessiva.log");
  EXPECT_NE(log.find("] llama: ggml_vulkan: no device\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] llama: error: out of memory\n"), std::string::npos) << log;
}

// The file holds the vision pid, the embed pid and an owner line with the writer's pid and start
// ticks, with no newline at the end. The start ticks tell the owner from a later process that was
// given the same pid. read_engine_pids returns the two server pids without the owner.
TEST_F(ServerTest, EnginePidsFileIsExact) {
  EXPECT_EQ(engine_pids_text(4120, 9316, platform::ProcessStamp{777, 12345}), "4120\n9316\nowner 777 12345");
  const platform::ProcessStamp me = platform::own_process_stamp();
  const std::string owner = "\nowner " + std::to_string(me.pid) + " " + std::to_string(me.start_ticks);
  {
    // The inner scope runs the destructor at its closing brace, so the deletion can be checked
    // straight after it.
    LocalEngine e;
    e.vision.pid = 4120;
    e.embed.pid = 9316;
    e.write_pids(dir_);
    ASSERT_TRUE(e.pids_path);
    EXPECT_EQ(*e.pids_path, dir_ / "engine.pids");
    EXPECT_EQ(read_file(dir_ / "engine.pids"), "4120\n9316" + owner);
    EXPECT_EQ(read_engine_pids(dir_), (std::vector<uint32_t>{4120, 9316}));
    // A shorter pid than 4120, so writing over the old text without cutting it would leave stray
    // bytes at the end.
    e.vision.pid = 7;
    e.write_pids(dir_);  // replaced whole
    EXPECT_EQ(read_file(dir_ / "engine.pids"), "7\n9316" + owner);
  }
  EXPECT_FALSE(fs::exists(dir_ / "engine.pids"));  // teardown deletes it

  // A failed write creates no folder, yet pids_path is still set. The destructor at the end of the
  // test then meets a path with no file behind it.
  LocalEngine missing;
  missing.write_pids(dir_ / "no-such-folder");
  ASSERT_TRUE(missing.pids_path);
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(ServerTest, TeardownEndsBothServersAndTheGroup) {
  auto engine = std::make_unique<LocalEngine>();
  // The embed server starts first with group 0 and leads a new process group. The vision server
  // then joins by the embed server's pid, which is also the group's id, so the order cannot be
  // swapped.
  SpawnedServer embed = start_server(standin("llama-server"), 0);
  SpawnedServer vision = start_server(standin("llama-server"), embed.process.pid);
  ASSERT_GT(embed.process.pid, 0);
  ASSERT_GT(vision.process.pid, 0);
  // Copied before the moves below, since the process objects are handed to the engine and the pids
  // are still needed after it is gone.
  pid_t embed_pid = embed.process.pid, vision_pid = vision.process.pid;
  engine->embed = std::move(embed.process);
  engine->vision = std::move(vision.process);
  engine->job = platform::ProcessGroup(platform::GroupKiller::pointer(embed_pid));
  EXPECT_EQ(::getpgid(vision_pid), embed_pid);
  engine->write_pids(dir_);
  // The checks that follow do not retry, so teardown itself has to wait until both servers have
  // ended.
  engine.reset();
  EXPECT_FALSE(alive(embed_pid));
  EXPECT_FALSE(alive(vision_pid));
  EXPECT_FALSE(fs::exists(dir_ / "engine.pids"));

  // Servers that already exited: teardown is quiet.
  auto again = std::make_unique<LocalEngine>();
  SpawnedServer gone = start_server(standin("llama-server"), 0);
  // Killed and waited for before the engine takes it over, so teardown meets a process and a group
  // that are already gone. Nothing is asserted after the reset; a crash or a hang would be the
  // failure.
  platform::kill_child(gone.process);
  ASSERT_TRUE(platform::wait_exit(gone.process, 10000));
  again->job = platform::ProcessGroup(platform::GroupKiller::pointer(gone.process.pid));
  again->embed = std::move(gone.process);
  again.reset();
}

// The holder is started with the server's path and arguments, launches it and prints the server's
// pid on its stdout. SIGKILL gives the holder no chance to clean up, so the server's end cannot
// depend on code run by its parent.
TEST_F(ServerTest, ServerDiesWhenItsParentIsKilled) {
  platform::SpawnOptions o;
  o.program = standin("engine-holder");
  o.args = {standin("llama-server")};
  for (auto& a : embed_args(*pick_free_port())) o.args.push_back(a);
  o.stdout_mode = platform::Stdio::Pipe;
  auto holder = platform::spawn_process(o);
  ASSERT_TRUE(holder) << holder.error().text();
  pollfd p{platform::raw_fd(holder->stdout_pipe), POLLIN, 0};
  // Bounds the wait to 10 s, as the read below would block on a holder that prints nothing. If the
  // holder dies first, poll still returns 1, and the read then gives 0 and fails its check.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[32] = {};
  // One byte less than the zeroed buffer, so the text stays terminated for atoi.
  ASSERT_GT(::read(p.fd, buf, sizeof buf - 1), 0);
  pid_t server = std::atoi(buf);
  // atoi gives 0 for text without a number, and kill with pid 0 would signal the test's own
  // process group.
  ASSERT_GT(server, 0);
  ASSERT_TRUE(alive(server));

  ::kill(holder->pid, SIGKILL);
  // The server ends some time after its parent does, so this polls instead of checking once.
  EXPECT_TRUE(eventually([&] { return !alive(server); })) << "server " << server << " outlived its parent";
  // After a failed check this keeps the surviving server from outliving the test run.
  if (alive(server)) ::kill(server, SIGKILL);
}
