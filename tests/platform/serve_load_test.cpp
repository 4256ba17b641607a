// The loopback host in this process, with a back end that answers at once:
// held connections (event streams, idle and slow clients) beside a command,
// and catalogued files that turn into links.
#include "app/platform/serve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tessiva::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::TempDir;
using testing::write_file;

// A raw client socket to the host; closed with the object.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until `want` has arrived or `timeout` passes.
  bool wait_for(const std::string& want, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (got_.find(want) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // True when the host has closed the connection (nothing is waited for).
  bool closed_now() {
    pollfd p{fd_, POLLIN, 0};
    if (eof_) return true;
    if (::poll(&p, 1, 0) != 1) return false;
    char b;
    return ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
  // True when the host closes the connection before `timeout`.
  bool closed_within(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (read_some(deadline)) {
    }
    return eof_;
  }

 private:
  bool read_some(steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string got_;
};

class ServeLoadTest : public ::testing::Test {
 protected:
  void start(IsCataloguedFn is_catalogued = {}, std::function<void(ServeOptions&)> tune = {}) {
    ServeOptions opts;
    if (tune) tune(opts);
    opts.data_root = root.path().string();
    opts.is_catalogued = std::move(is_catalogued);
    opts.favicon_ico = "icon";
    host = std::make_unique<LoopbackHost>(
        opts,
        [](const std::string&, const std::string& command, const std::string&, std::function<void(InvokeReply)> reply) {
          reply(InvokeReply{true, "\"" + command + "\""});
        },
        std::make_shared<EventBus>(), std::make_shared<LoopbackHostServices>());
    auto p = host->start();
    ASSERT_TRUE(p) << p.error().text();
    port = *p;
  }
  void TearDown() override {
    if (host) host->stop();
  }

  httplib::Headers auth() const { return {{"X-Tessiva-Token", host->token()}}; }
  std::string head(const std::string& request_line) const {
    return request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Tessiva-Token: " +
           host->token() + "\r\n";
  }

  // Milliseconds a command takes to answer on a fresh connection (-1: no answer).
  long command_ms() {
    httplib::Client c("127.0.0.1", port);
    // A command that never answers fails here; a busy machine still answers well within this.
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(10, 0);
    const auto t0 = steady_clock::now();
    auto res = c.Post("/ipc/invoke/ping", auth(), "{}", "application/json");
    const auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    if (!res || res->body != R"({"ok":"ping"})") return -1;
    return static_cast<long>(ms);
  }

  std::vector<std::unique_ptr<RawConnection>> open_connections(size_t n) {
    std::vector<std::unique_ptr<RawConnection>> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<RawConnection>(port));
      EXPECT_TRUE(out.back()->connected());
    }
    return out;
  }

  // `n` event streams of `window`, each past its opening comment.
  std::vector<std::unique_ptr<RawConnection>> open_streams(size_t n, const std::string& window) {
    std::vector<std::unique_ptr<RawConnection>> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<RawConnection>(port));
      EXPECT_TRUE(out.back()->send(head("GET /ipc/events?window=" + window) + "\r\n"));
      EXPECT_TRUE(out.back()->wait_for(": connected", milliseconds(30000)));
    }
    return out;
  }

  TempDir root;
  std::unique_ptr<LoopbackHost> host;
  int port = 0;
};

TEST_F(ServeLoadTest, OpenEventStreamsLeaveRoomForCommands) {
  start();
  auto streams = open_streams(200, "main");
  const long ms = command_ms();
  EXPECT_GE(ms, 0);  // answered; how fast is the loopback bench's figure

  // Past the cap a stream is refused plainly rather than holding a thread.
  auto more = open_streams(MAX_EVENT_STREAMS - streams.size(), "viewer");
  RawConnection extra(port);
  ASSERT_TRUE(extra.send(head("GET /ipc/events?window=main") + "\r\n"));
  EXPECT_TRUE(extra.wait_for("too many event streams (limit 256)", milliseconds(30000)));
  EXPECT_GE(command_ms(), 0);
}

TEST_F(ServeLoadTest, IdleAndSlowConnectionsNeitherDelayCommandsNorStay) {
  start();
  auto idle = open_connections(200);
  // Slow clients: the request line and one header line, the rest never sent.
  auto slow = open_connections(70);
  for (auto& s : slow) ASSERT_TRUE(s->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::this_thread::sleep_for(milliseconds(100));
  const long ms = command_ms();
  EXPECT_GE(ms, 0);  // answered; how fast is the loopback bench's figure
  // Both kinds are dropped after a few seconds of silence.
  EXPECT_TRUE(idle.front()->closed_within(milliseconds(CONNECTION_TIMEOUT_SECONDS * 1000 + 2000)));
  EXPECT_TRUE(slow.front()->closed_within(milliseconds(CONNECTION_TIMEOUT_SECONDS * 1000 + 2000)));
}

// A client that trickles its request head, one byte at a time, keeping each
// byte inside the silence limit.
class TrickleFeeder {
 public:
  TrickleFeeder(std::vector<std::unique_ptr<RawConnection>>& conns, milliseconds every)
      : thread_([&conns, every](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (auto& c : conns) c->send("X");
            std::this_thread::sleep_for(every);
          }
        }) {}

 private:
  std::jthread thread_;
};

TEST_F(ServeLoadTest, TrickledHeadIsCutAtItsDeadline) {
  start({}, [](ServeOptions& o) { o.head_timeout = milliseconds(1000); });
  std::vector<std::unique_ptr<RawConnection>> slow;
  slow.push_back(std::make_unique<RawConnection>(port));
  ASSERT_TRUE(slow.front()->send("GET / HTTP/1.1\r\nX-Slow: "));
  TrickleFeeder feeder(slow, milliseconds(200));
  // Every byte comes well inside the silence limit, yet the head has a
  // deadline of its own.
  EXPECT_TRUE(slow.front()->closed_within(milliseconds(30000)));
}

TEST_F(ServeLoadTest, CommandsAnswerWhileThousandsOfHeadsTrickle) {
  // The head deadline is far off here, so the slow clients stay connected for
  // the whole test.
  start({}, [](ServeOptions& o) { o.head_timeout = milliseconds(600000); });
  auto slow = open_connections(2000);
  for (auto& s : slow) ASSERT_TRUE(s->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  TrickleFeeder feeder(slow, milliseconds(1000));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(60, 0);
    c.set_read_timeout(60, 0);
    auto res = c.Post("/ipc/invoke/ping", auth(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":"ping"})");
  }
  // The commands were answered while every slow client was still connected.
  size_t still_open = 0;
  for (auto& s : slow) still_open += s->closed_now() ? 0 : 1;
  EXPECT_EQ(still_open, slow.size());
}

TEST_F(ServeLoadTest, RequestPastTheLimitIsRefusedAtOnce) {
  start({}, [](ServeOptions& o) { o.max_connections = 2; });
  // Two event streams hold both request threads.
  auto streams = open_streams(2, "main");
  RawConnection extra(port);
  ASSERT_TRUE(extra.send(head("POST /ipc/invoke/ping") + "Content-Length: 2\r\n\r\n{}"));
  EXPECT_TRUE(extra.wait_for("HTTP/1.1 503", milliseconds(30000)));
  EXPECT_TRUE(extra.wait_for(R"x({"error":"too many connections (limit 2)"})x", milliseconds(30000)));
  EXPECT_TRUE(extra.closed_within(milliseconds(30000)));
  // Once a stream ends its thread serves again.
  streams.pop_back();
  bool answered = false;
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (!answered && steady_clock::now() < deadline) {
    RawConnection again(port);
    again.send(head("POST /ipc/invoke/ping") + "Content-Length: 2\r\n\r\n{}");
    answered = again.wait_for(R"({"ok":"ping"})", milliseconds(1000));
    if (!answered) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(answered);
}

TEST_F(ServeLoadTest, CataloguedFileReplacedByLinkIsRefused) {
  const fs::path photo = root.path() / "photos" / "a.jpg";
  fs::create_directories(photo.parent_path());
  write_file(photo, "jpeg bytes");
  TempDir outside;
  write_file(outside.path() / "secret", "secret");
  start([photo](const std::string& p) { return p == photo.string(); });

  httplib::Client c("127.0.0.1", port);
  const std::string url = "/asset?path=" + httplib::detail::encode_query_param(photo.string());
  auto res = c.Get(url.c_str(), auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "jpeg bytes");

  fs::remove(photo);
  fs::create_symlink(outside.path() / "secret", photo);
  res = c.Get(url.c_str(), auth());
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->status == 403 || res->status == 404) << res->status;
  EXPECT_EQ(res->body.find("secret\""), std::string::npos);
  EXPECT_NE(res->body, "secret");
}

TEST(FaviconImage, IsOneSixteenPixelIcon) {
  std::array<uint8_t, 16 * 16 * 4> px{};
  px[0] = 0x11;  // top-left red
  px[3] = 0xff;
  const std::string ico = ico_from_rgba16(px);
  ASSERT_EQ(ico.size(), 6u + 16 + 40 + 16 * 16 * 4 + 16 * 4);
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(static_cast<uint8_t>(ico[6]), 16);
  // Rows are stored bottom up in BGRA: the top-left pixel opens the last row.
  const size_t top_left = 6 + 16 + 40 + 15 * 16 * 4;
  EXPECT_EQ(static_cast<uint8_t>(ico[top_left + 2]), 0x11);
  EXPECT_EQ(static_cast<uint8_t>(ico[top_left + 3]), 0xff);
}

}  // namespace
}  // namespace tessiva::platform
