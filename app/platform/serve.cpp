// The loopback host on cpp-httplib: access checks, command invocation, event
// streams, scoped file serving, test hooks and the embedded front end.
#include "app/platform/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <system_error>
#include <thread>

#include "app/base/event_name.h"
#include "app/base/json_writer.h"
#include "app/config/assets.h"
#include "app/config/context.h"
#include "app/platform/asset_scope.h"
#include "app/platform/files.h"
#include "app/platform/host_calls.h"
#include "app/platform/serve_door.h"

namespace tessiva::platform {

namespace {

using json = nlohmann::json;

// Runs the application's HTTP interface on 127.0.0.1. An accepted socket goes to the connection
// door, whose workers call back into the server for one request at a time; each request passes the
// Host, Origin and token checks before a route sees it. Commands and host calls block their worker
// on a future until the reply arrives, while bus events are turned into text records and queued
// for the event streams. The stream list has one lock and each stream another, taken in that
// order. Construction installs the routes, start() binds and begins accepting, and stopping must
// end the streams before the server, because the door waits for requests in progress.
constexpr const char* TOKEN_HEADER = "X-Tessiva-Token";
constexpr const char* WINDOW_HEADER = "X-Tessiva-Window";
// Set by handle_page once the page was opened with the token in its address, so later requests
// from that page need no token in theirs.
constexpr const char* TOKEN_COOKIE = "tessiva_token";
// The answer to the bare address without its token.
constexpr const char* TOKEN_PAGE_HTML =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quarrow Tessiva</title></head>\n"
    "<body><h1>Open Tessiva with its address</h1>\n"
    "<p>This address needs the token of this launch. Open the full address that <code>tessiva --serve</code> "
    "printed when it started, the one that ends in <code>?token=</code> followed by 32 letters and digits.</p>\n"
    "</body></html>\n";
// An idle stream is written to this often; the write is also what reveals a client that has gone
// away.
constexpr auto SSE_KEEPALIVE = std::chrono::seconds(15);
// Events queued for a client that stopped reading; past this it is dropped.
constexpr size_t MAX_QUEUED_EVENTS = 10000;
// Connections the system holds for the host before it accepts them; the
// library's own backlog of 5 makes a burst of clients wait seconds to connect.
constexpr int LISTEN_BACKLOG = 1024;

// One request on a connection the door handed over: the bytes the door
// already read come first, then the socket (non-blocking) under the read and
// write timeouts.
class DoorStream : public httplib::Stream {
 public:
  // Keeps a reference to the connection, which must outlive the stream.
  DoorStream(DoorConnection& c, int read_timeout_ms, int write_timeout_ms)
      : c_(c), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  // Bytes the door already read count as readable. Polling the socket alone would wait for data
  // that has long arrived.
  bool is_readable() const override { return pos_ < c_.buffered.size() || wait(POLLIN, read_timeout_ms_); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_) && peer_alive(); }

  ssize_t read(char* ptr, size_t size) override {
    // With 100 buffered bytes and a caller asking for 64, the first call returns 64 and the next
    // 36; only then is the socket read. A short count is normal here.
    if (pos_ < c_.buffered.size()) {
      const size_t n = std::min(size, c_.buffered.size() - pos_);
      std::memcpy(ptr, c_.buffered.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const ssize_t n = ::recv(fd(), ptr, size, 0);
      // Zero is passed on as the end of the peer's data.
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      // The socket is tried first and polled only when it has nothing, so waiting data costs no
      // extra call. Any other error and an elapsed timeout both give -1.
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, read_timeout_ms_)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
      // process. A partial write returns its short count.
      const ssize_t n = ::send(fd(), ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT, write_timeout_ms_)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd(); }

  // What the request left unread goes back with the connection.
  void keep_rest() { c_.buffered.erase(0, pos_); }

 private:
  int fd() const { return raw_fd(c_.fd); }

  bool wait(short events, int timeout_ms) const {
    pollfd p{fd(), events, 0};
    int r;
    while ((r = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    // Poll can also return for a hang-up or an error alone. That is not the event asked for, so it
    // counts as failure just like a timeout.
    return r == 1 && (p.revents & events) != 0;
  }

  // A peer that closed its side shows end of file on a peek.
  bool peer_alive() const {
    // Nothing to read means that the peer is merely quiet, not gone.
    if (!wait(POLLIN, 0)) return true;
    char b;
    // Peeking leaves the byte for the next read. Zero is end of file and a negative value an
    // error; both mean that the peer is gone.
    return ::recv(fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    // On failure, or for anything but IPv4, ip and port keep the caller's values. The host itself
    // binds only to 127.0.0.1.
    if ((remote ? ::getpeername(fd(), sa, &len) : ::getsockname(fd(), sa, &len)) != 0 || ss.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  DoorConnection& c_;
  // How much of the buffered bytes this request has consumed; keep_rest cuts exactly that much
  // off.
  size_t pos_ = 0;
  const int read_timeout_ms_;
  const int write_timeout_ms_;
};

// The HTTP server with the door in front: an accepted socket goes to the door
// instead of a thread, and requests are served from the door's workers.
class DoorServer : public httplib::Server {
 public:
  // Must be set before the server listens, since it is called for each accepted socket without a
  // check.
  std::function<void(int)> on_accepted;

  // One request; false when the connection must close.
  bool serve_one(DoorConnection& c) {
    // The limits are in seconds, but poll takes milliseconds.
    DoorStream strm(c, CONNECTION_TIMEOUT_SECONDS * 1000, CONNECTION_WRITE_TIMEOUT_SECONDS * 1000);
    bool closed = false;
    const bool ok = process_request(strm, false, closed, nullptr);
    // Puts bytes beyond this request back on the connection, so a second request that arrived
    // together with the first is not lost.
    strm.keep_rest();
    return ok && !closed;
  }

 private:
  // Replaces the library's serve-then-close step: the socket is passed on open and its further
  // life belongs to the door. Returning true only reports that the hand-over happened.
  bool process_and_close_socket(socket_t sock) override {
    on_accepted(sock);
    return true;
  }
};

// The accepting thread hands each socket to the door at once; shutting the
// queue down stops the door and waits for the requests being served.
class DoorQueue : public httplib::TaskQueue {
 public:
  explicit DoorQueue(ConnectionDoor& door) : door_(door) {}
  // Runs the job on the accepting thread itself. That is acceptable only because the job ends in
  // on_accepted and serves no request.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { door_.stop(); }

 private:
  ConnectionDoor& door_;
};

// Turns 16 random bytes into 32 lowercase hex digits, which matches the "32 letters and digits"
// promised by the token page.
std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // getrandom may return fewer bytes or be interrupted; the loop asks again for what is still
    // missing.
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half comes first: a byte of 0xA7 becomes "a7".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

// Compares without an early exit, so timing tells nothing about the token.
bool same_token(std::string_view a, std::string_view b) {
  // Tokens have a fixed length, so leaving early here gives away nothing about their content. It
  // also refuses the empty text that a missing cookie yields.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff, so the loop takes the same path wherever the first difference
  // lies.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Splits the header at ';' and returns the value of the first cookie with this exact name, or an
// empty string. From "a=1; tessiva_token=xyz" the name "tessiva_token" gives "xyz".
std::string cookie_value(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The '=' must follow directly, so a longer name with the same beginning does not match. The
    // size test comes first because it makes that index valid.
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return {};
}

std::string error_body(std::string_view text) {
  app::JsonWriter w;
  w.begin_object().key("error").str(text).end_object();
  return w.take().text;
}

// Inserts the reply as it stands, so it must already be JSON: "null" becomes {"ok":null}. An empty
// reply would give malformed output.
std::string ok_body(std::string_view reply_json) {
  std::string out = "{\"ok\":";
  out.append(reply_json);
  out.push_back('}');
  return out;
}

// One event stream: what it still has to send, for one window.
struct SseClient {
  std::string window;
  std::mutex mu;  // guards queue, closed
  std::condition_variable cv;
  std::deque<std::string> queue;  // formatted SSE records
  // Set when the client fell too far behind or the host stops. The stream then ends without
  // sending what is still queued.
  bool closed = false;
};

// Formats one event as an event line, one or more data lines and a closing blank line. The result
// is complete, so broadcast can queue the same text for many clients.
std::string sse_record(const std::string& name, const std::string& payload) {
  std::string out = "event: " + name + "\n";
  // A payload never holds a raw line break (JSON strings escape them), but a
  // record is split per line all the same so it can never end early.
  size_t pos = 0;
  // The body runs at least once, so an empty payload still gets a data line; browsers do not
  // dispatch an event that has none.
  do {
    size_t nl = payload.find('\n', pos);
    if (nl == std::string::npos) nl = payload.size();
    std::string_view line(payload.data() + pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out.append(line);
    out += "\n";
    pos = nl + 1;
  } while (pos < payload.size());
  // The blank line is what ends a record and lets the client deliver it.
  out += "\n";
  return out;
}

}  // namespace

// Wraps a 16×16 RGBA picture, rows from top to bottom, in a one-image ICO file. With 1024 bytes of
// colour, 64 of mask and 40 of header the image takes 1128 bytes; it starts at offset 22, after
// the directory and its single entry, so the file has 1150 bytes.
std::string ico_from_rgba16(std::span<const uint8_t, 16 * 16 * 4> rgba) {
  std::string out;
  // The format is little-endian, so the wider writers send the low part first whatever the
  // machine's own byte order.
  auto u8 = [&](unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); };
  auto u16 = [&](unsigned v) { u8(v); u8(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  constexpr uint32_t pixels = 16 * 16 * 4;
  // A mask row is 16 bits, or 2 bytes, padded to 4; 16 rows make 64 bytes.
  constexpr uint32_t mask = 16 * 4;  // 1 bit a pixel, rows padded to 4 bytes
  constexpr uint32_t image = 40 + pixels + mask;
  // Directory: reserved, type 1 (icon), one image.
  u16(0); u16(1); u16(1);
  // Entry: 16×16, no palette, 1 plane, 32 bits, size, offset.
  u8(16); u8(16); u8(0); u8(0); u16(1); u16(32); u32(image); u32(6 + 16);
  // The bitmap header: height counts the colour rows and the mask rows.
  u32(40); u32(16); u32(32); u16(1); u16(32); u32(0); u32(pixels + mask); u32(0); u32(0); u32(0); u32(0);
  // Colour rows bottom to top, BGRA.
  for (int y = 15; y >= 0; --y) {
    for (int x = 0; x < 16; ++x) {
      // The input starts at the top while the file starts at the bottom: the first pixel written
      // is y 15, x 0, at input byte 960.
      const uint8_t* p = &rgba[static_cast<size_t>((y * 16 + x) * 4)];
      u8(p[2]); u8(p[1]); u8(p[0]); u8(p[3]);
    }
  }
  // The mask is unused with an alpha channel: all opaque bits clear.
  out.append(mask, '\0');
  return out;
}

// ---- Command line

Result<ServeOptions> parse_serve_args(int argc, char** argv) {
  ServeOptions opts;
  bool serve = false;
  // Starts at 1 to pass over the program name. When --listen is given twice, the last one counts.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      serve = true;
    } else if (a == "--test-hooks") {
      opts.test_hooks = true;
    } else if (a == "--listen" || a.rfind("--listen=", 0) == 0) {
      std::string v;
      if (a == "--listen") {
        if (i + 1 >= argc) return Error::message("--listen needs 127.0.0.1:PORT");
        // Takes the next argument as the value and moves i past it, so that it is not read as an
        // option of its own.
        v = argv[++i];
      } else {
        // Nine is the length of "--listen=".
        v = a.substr(9);
      }
      const std::string prefix = "127.0.0.1:";
      // Only the literal loopback address is accepted; even "localhost" is refused.
      if (v.rfind(prefix, 0) != 0) return Error::message("--listen accepts only 127.0.0.1:PORT, not " + v);
      const std::string port = v.substr(prefix.size());
      // At most five digits get through, so stoi below cannot overflow or throw. Port 0 is allowed
      // and makes start() choose a free port.
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return Error::message("--listen: bad port: " + port);
      }
      const int p = std::stoi(port);
      // Five digits can still be too large, for example 99999.
      if (p > 65535) return Error::message("--listen: bad port: " + port);
      opts.port = p;
    } else {
      return Error::message("unknown option: " + a);
    }
  }
  // Checked at the end, so the position of --serve among the options does not matter.
  if (!serve) return Error::message("--serve missing");
  return opts;
}

// ---- Host services of the loopback host

void LoopbackHostServices::pick_folder(std::function<void(FolderAnswer)> done) {
  // The outer optional tells whether a test queued an answer at all; the inner one is that answer,
  // where empty stands for a pick without a folder. Answers are used up in the order they were
  // queued.
  std::optional<std::optional<std::string>> queued;
  {
    std::lock_guard lock(mu_);
    if (!picks_.empty()) {
      queued = std::move(picks_.front());
      picks_.pop_front();
    }
  }
  // No display, so no picker unless a test queued its answer: the page then
  // asks for the folder's path itself.
  if (!queued) {
    done(Error::message(NO_FOLDER_PICKER));
    return;
  }
  // Called after the lock is released, so the callback may use this object again without a
  // deadlock.
  done(FolderAnswer(std::move(*queued)));
}

Result<void> LoopbackHostServices::open(const std::string& target) {
  {
    std::lock_guard lock(mu_);
    // The request is only recorded and printed; no other program is started. The list feeds the
    // "opened" test hook.
    opened_.emplace_back("open", target);
  }
  std::fprintf(stderr, "open: %s\n", target.c_str());
  return Ok();
}

Result<void> LoopbackHostServices::reveal(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  // The paths are checked together before the first is recorded, so a refused list leaves no
  // trace. The catalogue callback is handed over while mu_ is held and must not call back into
  // this object.
  if (auto r = check_reveal_paths(reveal_root_, reveal_catalogued_, paths); !r) return r;
  for (const auto& p : paths) {
    opened_.emplace_back("reveal", p);
    std::fprintf(stderr, "reveal: %s\n", p.c_str());
  }
  return Ok();
}

// The LoopbackHost constructor calls this, so the scope is in place before requests are served.
void LoopbackHostServices::set_reveal_scope(std::string data_root, IsCataloguedFn is_catalogued) {
  std::lock_guard lock(mu_);
  reveal_root_ = std::move(data_root);
  reveal_catalogued_ = std::move(is_catalogued);
}

void LoopbackHostServices::queue_pick_answer(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  picks_.push_back(std::move(path));
}

// Returns a copy, because the list may grow as soon as the lock is gone.
std::vector<std::pair<std::string, std::string>> LoopbackHostServices::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

// ---- The host

struct LoopbackHost::Impl {
  ServeOptions opts;
  InvokeFn invoke;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<LoopbackHostServices> services;
  std::string token = random_token();
  // Stays 0 until start() has bound the socket; admitted() compares the Host header with it.
  int port = 0;
  DoorServer server;
  // Declared after server and therefore destroyed before it, which matters because the door's
  // callback calls into the server.
  std::unique_ptr<ConnectionDoor> door;
  uint64_t bus_subscription = 0;
  std::thread listener;
  // Filled by the socket options callback while binding, then read by start() to raise the
  // backlog.
  std::atomic<int> listen_fd{-1};  // the listening socket, once bound

  std::mutex clients_mu;  // guards clients, stopping
  // Each entry is shared with the response that serves it, so removing one from the list does not
  // pull it away from a running provider.
  std::list<std::shared_ptr<SseClient>> clients;
  // Once set it stays set, and handle_events refuses new streams from then on.
  bool stopping = false;

  Impl(ServeOptions o, InvokeFn fn, std::shared_ptr<EventBus> b, std::shared_ptr<LoopbackHostServices> s)
      : opts(std::move(o)), invoke(std::move(fn)), bus(std::move(b)), services(std::move(s)) {}

  // Queues one record for every stream of `window` (all windows when empty).
  void broadcast(const std::string& record, const std::string& window = {}) {
    // Locks the list first and then one client at a time. Providers hold only their client's lock
    // and release it before writing, so a slow connection cannot hold up a broadcast.
    std::lock_guard lock(clients_mu);
    for (auto& c : clients) {
      if (!window.empty() && c->window != window) continue;
      std::lock_guard cl(c->mu);
      if (c->closed) continue;
      // A client with 9999 waiting records still gets one more; at 10000 the next record closes
      // its stream instead.
      if (c->queue.size() >= MAX_QUEUED_EVENTS) {
        c->closed = true;  // a reader this far behind is gone; end its stream
      } else {
        c->queue.push_back(record);
      }
      c->cv.notify_one();
    }
  }

  // Wakes the streams so that their providers return. It has to run before the server stops, since
  // the door waits for running requests and an event stream does not end by itself. Setting
  // stopping under the same lock lets no new stream slip in between.
  void close_all() {
    std::lock_guard lock(clients_mu);
    stopping = true;
    for (auto& c : clients) {
      std::lock_guard cl(c->mu);
      c->closed = true;
      c->cv.notify_one();
    }
  }

  // Host, Origin and token, in that order. Writes the refusal into `res`.
  bool admitted(const httplib::Request& req, httplib::Response& res) const {
    const std::string host = req.get_header_value("Host");
    const std::string p = std::to_string(port);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
      res.status = 403;
      res.set_content(error_body("forbidden host"), "application/json");
      return false;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
      res.status = 403;
      res.set_content(error_body("forbidden origin"), "application/json");
      return false;
    }
    // A wrong header does not refuse the request; the cookie still gets its turn.
    if (req.has_header(TOKEN_HEADER) && same_token(req.get_header_value(TOKEN_HEADER), token)) return true;
    // Event streams and images opened by a page cannot carry a custom header, so they rely on the
    // cookie.
    if (same_token(cookie_value(req.get_header_value("Cookie"), TOKEN_COOKIE), token)) return true;
    // The page itself is opened with the token in its address once.
    if (req.method == "GET" && (req.path == "/" || req.path == "/index.html") && req.has_param("token") &&
        same_token(req.get_param_value("token"), token)) {
      return true;
    }
    res.status = 401;
    // A person who opened the bare address in a browser gets told what to
    // open instead; programs keep their JSON refusal.
    if (req.method == "GET" && (req.path == "/" || req.path == "/index.html")) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("Content-Security-Policy", "default-src 'none'");
      res.set_content(TOKEN_PAGE_HTML, "text/html; charset=utf-8");
      return false;
    }
    res.set_content(error_body("missing or wrong token"), "application/json");
    return false;
  }

  // Passes one front-end command to the application and waits for its reply. The callback may run
  // on any thread, but this worker stays occupied until it does, so the application has to answer
  // each command eventually.
  void handle_invoke(const httplib::Request& req, httplib::Response& res) {
    const std::string command = req.matches[1];
    std::string window = req.has_header(WINDOW_HEADER) ? req.get_header_value(WINDOW_HEADER) : "main";
    if (window != "main" && window != "viewer") {
      res.status = 400;
      res.set_content(error_body("unknown window: " + window), "application/json");
      return;
    }
    // Shared with the callback, which may still exist after this function has returned.
    auto promise = std::make_shared<std::promise<InvokeReply>>();
    auto fut = promise->get_future();
    auto once = std::make_shared<std::atomic<bool>>(false);
    invoke(window, command, req.body, [promise, once](InvokeReply r) {
      // Setting a promise twice throws. exchange returns the old value, so only the first reply
      // gets through and later ones are dropped.
      if (!once->exchange(true)) promise->set_value(std::move(r));
    });
    InvokeReply r = fut.get();
    res.set_header("Cache-Control", "no-store");
    // A failed command still answers with status 200; the page tells the cases apart by the "ok"
    // or "error" key.
    res.set_content(r.ok ? ok_body(r.body) : error_body(r.body), "application/json");
  }

  void handle_host(const httplib::Request& req, httplib::Response& res) {
    // The route gives only the part after the slash; the prefix makes it the full name
    // handle_host_call expects.
    const std::string name = std::string(HOST_CALL_PREFIX) + std::string(req.matches[1]);
    auto promise = std::make_shared<std::promise<InvokeReply>>();
    auto fut = promise->get_future();
    auto once = std::make_shared<std::atomic<bool>>(false);
    handle_host_call(*services, bus.get(), name, req.body, [promise, once](InvokeReply r) {
      if (!once->exchange(true)) promise->set_value(std::move(r));
    });
    InvokeReply r = fut.get();
    res.set_header("Cache-Control", "no-store");
    res.set_content(r.ok ? ok_body(r.body) : error_body(r.body), "application/json");
  }

  // Opens an endless response fed from this client's queue. The library calls the provider again
  // and again, and each call sends one greeting, one batch or one keep-alive; the last callback
  // takes the client off the list.
  void handle_events(const httplib::Request& req, httplib::Response& res) {
    auto client = std::make_shared<SseClient>();
    // The name is not checked: an unknown window only receives the records meant for all windows.
    client->window = req.has_param("window") ? req.get_param_value("window") : "main";
    {
      // The checks and the insertion share one lock, so simultaneous requests cannot exceed the
      // limit and close_all cannot miss a client.
      std::lock_guard lock(clients_mu);
      if (stopping) {
        res.status = 503;
        // The empty body is filled in by the error handler set in install_routes.
        return;
      }
      // Each stream keeps its worker busy for as long as it is open, hence a limit of its own.
      if (clients.size() >= MAX_EVENT_STREAMS) {
        res.status = 503;
        res.set_content(error_body("too many event streams (limit " + std::to_string(MAX_EVENT_STREAMS) + ")"),
                        "application/json");
        return;
      }
      clients.push_back(client);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    // Lives on the heap because the provider is a copied callable that must remember this between
    // calls.
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            // A line that begins with a colon is a comment in an event stream. Sending it at once
            // gives the client its first bytes before any event occurs.
            const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::deque<std::string> batch;
          {
            std::unique_lock lock(client->mu);
            // Wakes for a record, for closing, or after the keep-alive interval with neither. In
            // the last case batch stays empty and a ping is sent.
            client->cv.wait_for(lock, SSE_KEEPALIVE, [&] { return client->closed || !client->queue.empty(); });
            if (client->closed) {
              // done() ends the chunked body properly; returning true alone would only get the
              // provider called again.
              sink.done();
              return true;
            }
            // Takes the whole queue in one step, so the writes below run without the lock and the
            // backlog count starts again from zero.
            batch.swap(client->queue);
          }
          if (batch.empty()) {
            const std::string ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          for (const auto& rec : batch) {
            // The client is gone, so the rest of the batch is dropped and the library ends the
            // response.
            if (!sink.write(rec.data(), rec.size())) return false;
          }
          return true;
        },
        [this, client](bool) {
          // Runs when the response is over, whether it succeeded or not, and frees the slot
          // counted against the stream limit.
          std::lock_guard lock(clients_mu);
          clients.remove(client);
        });
  }

  // Puts an event sent by a page on the bus. The constructor's subscription then carries it to the
  // open streams, the sender's own included. Refusals are answered with an "error" body and no
  // error status.
  void handle_emit(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    // The final false turns off exceptions, so bad text gives a discarded value instead. An empty
    // body stands for null.
    auto payload = json::parse(req.body.empty() ? std::string("null") : req.body, nullptr, false);
    if (payload.is_discarded()) {
      res.set_content(error_body("malformed JSON payload"), "application/json");
      return;
    }
    if (!app::valid_event_name(name)) {
      res.set_content(error_body("invalid event name: " + name), "application/json");
      return;
    }
    // Line breaks in a JSON text are only white space between tokens.
    std::string text = req.body.empty() ? std::string("null") : req.body;
    // The parse above proved that no string holds a raw line break, so replacing them cannot
    // change the value. The text is sent on as written rather than rebuilt from the parsed form,
    // which keeps key order and number spelling.
    for (auto& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    bus->emit(name, text);
    res.set_content(ok_body("null"), "application/json");
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    const std::string requested = req.get_param_value("path");
    // Only catalogued items and cache files, resolved to their canonical path.
    const AssetDecision d = check_asset_path(opts.data_root, opts.is_catalogued, requested);
    // A missing file gives 404, while one outside the permitted set gives 403.
    if (d.access == AssetAccess::NotFound) {
      res.status = 404;
      res.set_content(error_body("file not found: " + requested), "application/json");
      return;
    }
    if (d.access != AssetAccess::Allowed) {
      res.status = 403;
      res.set_content(error_body("not in the library: " + requested), "application/json");
      return;
    }
    // Only a regular file, never through a link put in its place since the check.
    auto opened = open_catalogued_file(d.path);
    if (!opened) {
      res.status = 404;
      res.set_content(error_body("file not found: " + requested), "application/json");
      return;
    }
    // The provider must be copyable and outlives this handler, while a UniqueFd can only be moved.
    // The shared holder closes the file when the last copy is gone.
    auto fd_holder = std::make_shared<UniqueFd>(std::move(opened->fd));
    const uint64_t size = opened->size_bytes;
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-cache");
    if (req.has_header("Range") &&
        parse_byte_range(req.get_header_value("Range"), size).kind == ByteRange::Kind::Unsatisfiable) {
      // The library would answer 206 with nothing; the range is simply not there.
      auto& q = const_cast<httplib::Request&>(req);
      q.ranges.clear();
      q.headers.erase("Range");
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content(error_body("range not satisfiable"), "application/json");
      return;
    }
    // cpp-httplib answers a Range request from this provider with 206 and the
    // requested slice.
    res.set_content_provider(static_cast<size_t>(size), std::string(media_type_for(d.path)),
                             [fd_holder](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[64 * 1024];
                               while (length > 0) {
                                 // A slice of 150000 bytes goes out as 65536, 65536 and 18928.
                                 const size_t want = std::min(length, sizeof buf);
                                 // pread takes the offset explicitly, so the descriptor's own
                                 // position plays no part and a range can start anywhere.
                                 const ssize_t n = ::pread(raw_fd(*fd_holder), buf, want, static_cast<off_t>(offset));
                                 // Zero means that the file became shorter after its size was
                                 // announced. The promised length cannot be met any more, so the
                                 // response is aborted.
                                 if (n <= 0) return false;
                                 if (!sink.write(buf, static_cast<size_t>(n))) return false;
                                 offset += static_cast<size_t>(n);
                                 length -= static_cast<size_t>(n);
                               }
                               return true;
                             });
  }

  void handle_page(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    // A path whose last segment has no dot is a route inside the front end and gets the index
    // page: "/items/42" and "/v1.2/list" do, "/app.js" does not.
    const bool page_route = path == "/" || path == "/index.html" || path.find('.', path.rfind('/')) == std::string::npos;
    auto asset = config::load_asset(page_route ? "/index.html" : path);
    if (!asset) {
      res.status = 404;
      res.set_content(error_body("not found: " + path), "application/json");
      return;
    }
    // /asset is same-origin here, so the policy names no asset origin.
    res.set_header("Content-Security-Policy",
                   config::content_security_policy({}, config::url_origin(opts.tile_url)));
    // Makes browsers keep to the declared type instead of guessing one from the content.
    res.set_header("X-Content-Type-Options", "nosniff");
    // The first address carries the token, and this keeps the browser from passing it on in a
    // Referer header.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
    // The cookie is set only when the address itself carried the right token; a page admitted by
    // its cookie gets no new one. HttpOnly hides it from scripts, and SameSite=Strict keeps it off
    // requests started by other sites.
    if (req.has_param("token") && same_token(req.get_param_value("token"), token)) {
      res.set_header("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    if (page_route) {
      res.set_content(config::page_with_settings(asset->bytes, opts.tile_url), "text/html; charset=utf-8");
    } else {
      res.set_content(asset->bytes, asset->mime);
    }
  }

  void handle_test_hook(const httplib::Request& req, httplib::Response& res, const std::string& hook) {
    // Handled before the body is parsed, because this hook is a GET.
    if (hook == "opened") {
      app::JsonWriter w;
      w.begin_array();
      for (const auto& [op, target] : services->opened()) {
        w.begin_object().key("op").str(op).key("path").str(target).end_object();
      }
      w.end_array();
      res.set_content(w.take().text, "application/json");
      return;
    }
    // Empty or malformed text yields a discarded value, which is neither null, string nor array,
    // so the hooks below answer it with 400.
    auto body = json::parse(req.body, nullptr, false);
    if (hook == "pick-folder") {
      if (body.is_null()) {
        // A null body queues an answer without a folder, which differs from an empty queue:
        // pick_folder reports an error for the latter.
        services->queue_pick_answer(std::nullopt);
      } else if (body.is_string()) {
        services->queue_pick_answer(body.get<std::string>());
      } else {
        res.status = 400;
        res.set_content(error_body("body must be a path or null"), "application/json");
        return;
      }
      res.set_content(ok_body("null"), "application/json");
      return;
    }
    if (hook == "drop") {
      // An empty list passes and produces a drop event with no paths.
      if (!body.is_array() || !std::all_of(body.begin(), body.end(), [](const json& v) { return v.is_string(); })) {
        res.status = 400;
        res.set_content(error_body("body must be a list of paths"), "application/json");
        return;
      }
      app::JsonWriter w;
      w.begin_object().key("kind").str("drop").key("paths").begin_array();
      for (const auto& v : body) w.str(v.get<std::string>());
      w.end_array().end_object();
      // Sent straight to the main window's streams, not over the bus, so other subscribers do not
      // see it.
      broadcast(sse_record(DRAG_DROP_EVENT, w.take().text), "main");
      res.set_content(ok_body("null"), "application/json");
      return;
    }
    res.status = 404;
    res.set_content(error_body("not found"), "application/json");
  }

  // Wires the door, the server's callbacks and the routes together. The constructor calls it once,
  // before start(), because the door and on_accepted must exist when the first socket arrives.
  void install_routes() {
    DoorLimits limits;
    limits.max_busy = opts.max_connections;
    limits.idle_timeout = std::chrono::seconds(CONNECTION_TIMEOUT_SECONDS);
    limits.head_timeout = opts.head_timeout;
    limits.max_waiting = MAX_WAITING_CONNECTIONS;
    limits.max_head_bytes = MAX_REQUEST_HEAD_BYTES;
    // The refusal is built once as a complete HTTP response, because the door sends it without the
    // server. Content-Length is taken from the same text, so the two cannot disagree.
    const std::string busy_body = error_body("too many connections (limit " + std::to_string(opts.max_connections) + ")");
    door = std::make_unique<ConnectionDoor>(
        limits, [this](DoorConnection& c) { return server.serve_one(c); },
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(busy_body.size()) + "\r\nConnection: close\r\n\r\n" + busy_body);
    server.on_accepted = [this](int fd) { door->admit(fd); };
    // The library takes ownership of the raw pointer and deletes the queue when it stops
    // listening.
    server.new_task_queue = [this] { return new DoorQueue(*door); };
    server.set_payload_max_length(MAX_REQUEST_BODY_BYTES);
    server.set_read_timeout(CONNECTION_TIMEOUT_SECONDS, 0);
    server.set_tcp_nodelay(true);
    server.set_socket_options([this](socket_t sock) {
      // Setting a callback replaces the library's own options, so these have to be applied by
      // hand.
      httplib::default_socket_options(sock);
      listen_fd = sock;
    });
    // Runs ahead of every route, so the token also guards the icon and the test hooks. "Handled"
    // ends the request with the refusal that admitted() has written.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Nothing is compressed on the way to a page on the same machine:
      // compressing a page of cards or the script costs hundreds of
      // milliseconds and saves nothing on loopback, and an event stream must
      // not wait in a compressor.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                : httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
      // Handlers that wrote their own error text keep it; only bare statuses are filled in below.
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      std::string text;
      // The library has a separate limit for form bodies, so the message must name the one that
      // applied. Matching only the beginning allows for a charset after the type.
      const bool form = req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
      switch (res.status) {
        case 413:
          text = "request body too large (limit " +
                 std::to_string(form ? MAX_FORM_BODY_BYTES : MAX_REQUEST_BODY_BYTES) + " bytes)";
          break;
        case 404: text = "not found"; break;
        case 416: text = "range not satisfiable"; break;
        default: text = "request failed with status " + std::to_string(res.status);
      }
      res.set_content(error_body(text), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "internal error";
      try {
        // Rethrowing is the way to reach the message inside an exception_ptr. Something not
        // derived from std::exception keeps the general text.
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = std::string("internal error: ") + e.what();
      } catch (...) {
      }
      std::fprintf(stderr, "serve: %s\n", what.c_str());
      res.status = 500;
      res.set_content(error_body(what), "application/json");
    });

    // Routes are tried in the order they are added, so specific ones must come before the
    // catch-all at the end.
    server.Post(R"(/ipc/invoke/(.+))", [this](const httplib::Request& q, httplib::Response& r) { handle_invoke(q, r); });
    server.Get("/ipc/events", [this](const httplib::Request& q, httplib::Response& r) { handle_events(q, r); });
    server.Post(R"(/ipc/host/([a-z_]+))", [this](const httplib::Request& q, httplib::Response& r) {
      handle_host(q, r);
    });
    server.Post(R"(/ipc/emit/(.+))", [this](const httplib::Request& q, httplib::Response& r) { handle_emit(q, r); });
    server.Get("/asset", [this](const httplib::Request& q, httplib::Response& r) { handle_asset(q, r); });
    server.Get("/favicon.ico", [this](const httplib::Request&, httplib::Response& r) {
      // The 404 leaves its body empty and the error handler supplies the text.
      if (opts.favicon_ico.empty()) {
        r.status = 404;
        return;
      }
      // 86400 seconds, one day.
      r.set_header("Cache-Control", "max-age=86400");
      r.set_content(opts.favicon_ico, "image/x-icon");
    });
    // Without the flag these routes do not exist: a POST finds no match, and a GET ends in the
    // refusal of the catch-all below.
    if (opts.test_hooks) {
      server.Post("/test/pick-folder",
                  [this](const httplib::Request& q, httplib::Response& r) { handle_test_hook(q, r, "pick-folder"); });
      server.Post("/test/drop", [this](const httplib::Request& q, httplib::Response& r) { handle_test_hook(q, r, "drop"); });
      server.Get("/test/opened", [this](const httplib::Request& q, httplib::Response& r) { handle_test_hook(q, r, "opened"); });
    }
    // Every other GET is the front end (hook paths without the flag are 404).
    server.Get(R"(/.*)", [this](const httplib::Request& q, httplib::Response& r) {
      // Paths such as "/ipc/foo" have no dot, so handle_page would answer them with the index page
      // and status 200, and a mistyped call would look like a success.
      if (q.path.rfind("/test/", 0) == 0 || q.path.rfind("/ipc/", 0) == 0) {
        r.status = 404;
        return;
      }
      handle_page(q, r);
    });
  }
};

LoopbackHost::LoopbackHost(ServeOptions opts, InvokeFn invoke, std::shared_ptr<EventBus> bus,
                           std::shared_ptr<LoopbackHostServices> services)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(invoke), std::move(bus), std::move(services))) {
  impl_->services->set_reveal_scope(impl_->opts.data_root, impl_->opts.is_catalogued);
  // The subscription holds a plain pointer, which stays valid because the destructor unsubscribes
  // before Impl goes away.
  Impl* impl = impl_.get();
  impl_->bus_subscription = impl_->bus->subscribe([impl](const Event& ev) {
    // The record is formatted once and, with no window named, goes to the streams of all windows.
    impl->broadcast(sse_record(ev.name, ev.payload_json));
  });
  impl_->install_routes();
}

// The order matters: first no new events, then streams and server stop, and finally the listener
// thread is joined, since destroying a thread that is still joinable ends the program.
LoopbackHost::~LoopbackHost() {
  impl_->bus->unsubscribe(impl_->bus_subscription);
  stop();
  wait();
}

// Binds, starts the door, starts accepting, and returns the real port once the server runs. Any
// failure before the listener thread exists leaves nothing to join.
Result<int> LoopbackHost::start() {
  int port;
  if (impl_->opts.port == 0) {
    port = impl_->server.bind_to_any_port("127.0.0.1");
  } else {
    // Brings both ways of binding to one failure value, so a single test below covers them.
    port = impl_->server.bind_to_port("127.0.0.1", impl_->opts.port) ? impl_->opts.port : -1;
  }
  if (port <= 0) {
    return Error::io("cannot listen on 127.0.0.1:" + std::to_string(impl_->opts.port));
  }
  // Set before accepting begins, because admitted() compares each Host header with it.
  impl_->port = port;
  // The door must run first, as accepted sockets are handed to it at once. The bound socket
  // already lets early clients queue in the system.
  if (auto d = impl_->door->start(); !d) return d.error();
  // Listening again on a bound socket only raises its backlog.
  if (const int fd = impl_->listen_fd.load(); fd >= 0) ::listen(fd, LISTEN_BACKLOG);
  // The thread uses Impl through a plain pointer; the destructor joins it before Impl is
  // destroyed.
  impl_->listener = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  // stop() only takes effect once the server runs, so wait for that before
  // anyone learns the address.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every millisecond for at most ten seconds, so a listener that fails to come up gives an
  // error instead of a hang.
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl_->server.is_running()) return Error::io("the loopback host did not start");
  return port;
}

const std::string& LoopbackHost::token() const { return impl_->token; }

void LoopbackHost::wait() {
  // The test allows a call when start() failed early or the thread was already joined, so the
  // destructor can follow an explicit wait().
  if (impl_->listener.joinable()) impl_->listener.join();
}

void LoopbackHost::stop() {
  // Streams first: the server's shutdown makes the door wait for its workers, and an open stream
  // would keep one of them busy.
  impl_->close_all();
  impl_->server.stop();
}

}  // namespace tessiva::platform
