// The loopback host on cpp-httplib: access checks, command invocation, event
// streams, scoped file serving, test hooks and the embedded front end.
#include "app/platform/serve.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <list>
#include <thread>

#include "app/base/event_name.h"
#include "app/base/json_writer.h"
#include "app/config/assets.h"
#include "app/config/context.h"
#include "app/platform/asset_scope.h"
#include "app/platform/host_calls.h"

namespace tessiva::platform {

namespace {

using json = nlohmann::json;

constexpr const char* TOKEN_HEADER = "X-Tessiva-Token";
constexpr const char* WINDOW_HEADER = "X-Tessiva-Window";
constexpr const char* TOKEN_COOKIE = "tessiva_token";
constexpr auto SSE_KEEPALIVE = std::chrono::seconds(15);
// Events queued for a client that stopped reading; past this it is dropped.
constexpr size_t MAX_QUEUED_EVENTS = 10000;
constexpr size_t SERVER_THREADS = 64;

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

// Compares without an early exit, so timing tells nothing about the token.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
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
  bool closed = false;
};

std::string sse_record(const std::string& name, const std::string& payload) {
  std::string out = "event: " + name + "\n";
  // A payload never holds a raw line break (JSON strings escape them), but a
  // record is split per line all the same so it can never end early.
  size_t pos = 0;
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
  out += "\n";
  return out;
}

}  // namespace

// ---- Command line

Result<ServeOptions> parse_serve_args(int argc, char** argv) {
  ServeOptions opts;
  bool serve = false;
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
        v = argv[++i];
      } else {
        v = a.substr(9);
      }
      const std::string prefix = "127.0.0.1:";
      if (v.rfind(prefix, 0) != 0) return Error::message("--listen accepts only 127.0.0.1:PORT, not " + v);
      const std::string port = v.substr(prefix.size());
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return Error::message("--listen: bad port: " + port);
      }
      const int p = std::stoi(port);
      if (p > 65535) return Error::message("--listen: bad port: " + port);
      opts.port = p;
    } else {
      return Error::message("unknown option: " + a);
    }
  }
  if (!serve) return Error::message("--serve missing");
  return opts;
}

// ---- Host services of the loopback host

void LoopbackHostServices::pick_folder(std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    if (!picks_.empty()) {
      answer = std::move(picks_.front());
      picks_.pop_front();
    }
  }
  done(std::move(answer));
}

Result<void> LoopbackHostServices::open(const std::string& target) {
  {
    std::lock_guard lock(mu_);
    opened_.emplace_back("open", target);
  }
  std::fprintf(stderr, "open: %s\n", target.c_str());
  return Ok();
}

Result<void> LoopbackHostServices::reveal(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) {
    opened_.emplace_back("reveal", p);
    std::fprintf(stderr, "reveal: %s\n", p.c_str());
  }
  return Ok();
}

void LoopbackHostServices::queue_pick_answer(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  picks_.push_back(std::move(path));
}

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
  int port = 0;
  httplib::Server server;
  uint64_t bus_subscription = 0;
  std::thread listener;

  std::mutex clients_mu;  // guards clients, stopping
  std::list<std::shared_ptr<SseClient>> clients;
  bool stopping = false;

  Impl(ServeOptions o, InvokeFn fn, std::shared_ptr<EventBus> b, std::shared_ptr<LoopbackHostServices> s)
      : opts(std::move(o)), invoke(std::move(fn)), bus(std::move(b)), services(std::move(s)) {}

  // Queues one record for every stream of `window` (all windows when empty).
  void broadcast(const std::string& record, const std::string& window = {}) {
    std::lock_guard lock(clients_mu);
    for (auto& c : clients) {
      if (!window.empty() && c->window != window) continue;
      std::lock_guard cl(c->mu);
      if (c->closed) continue;
      if (c->queue.size() >= MAX_QUEUED_EVENTS) {
        c->closed = true;  // a reader this far behind is gone; end its stream
      } else {
        c->queue.push_back(record);
      }
      c->cv.notify_one();
    }
  }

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
    if (req.has_header(TOKEN_HEADER) && same_token(req.get_header_value(TOKEN_HEADER), token)) return true;
    if (same_token(cookie_value(req.get_header_value("Cookie"), TOKEN_COOKIE), token)) return true;
    // The page itself is opened with the token in its address once.
    if (req.method == "GET" && (req.path == "/" || req.path == "/index.html") && req.has_param("token") &&
        same_token(req.get_param_value("token"), token)) {
      return true;
    }
    res.status = 401;
    res.set_content(error_body("missing or wrong token"), "application/json");
    return false;
  }

  void handle_invoke(const httplib::Request& req, httplib::Response& res) {
    const std::string command = req.matches[1];
    std::string window = req.has_header(WINDOW_HEADER) ? req.get_header_value(WINDOW_HEADER) : "main";
    if (window != "main" && window != "viewer") {
      res.status = 400;
      res.set_content(error_body("unknown window: " + window), "application/json");
      return;
    }
    auto promise = std::make_shared<std::promise<InvokeReply>>();
    auto fut = promise->get_future();
    auto once = std::make_shared<std::atomic<bool>>(false);
    invoke(window, command, req.body, [promise, once](InvokeReply r) {
      if (!once->exchange(true)) promise->set_value(std::move(r));
    });
    InvokeReply r = fut.get();
    res.set_header("Cache-Control", "no-store");
    res.set_content(r.ok ? ok_body(r.body) : error_body(r.body), "application/json");
  }

  void handle_host(const httplib::Request& req, httplib::Response& res) {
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

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    auto client = std::make_shared<SseClient>();
    client->window = req.has_param("window") ? req.get_param_value("window") : "main";
    {
      std::lock_guard lock(clients_mu);
      if (stopping) {
        res.status = 503;
        return;
      }
      clients.push_back(client);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::deque<std::string> batch;
          {
            std::unique_lock lock(client->mu);
            client->cv.wait_for(lock, SSE_KEEPALIVE, [&] { return client->closed || !client->queue.empty(); });
            if (client->closed) {
              sink.done();
              return true;
            }
            batch.swap(client->queue);
          }
          if (batch.empty()) {
            const std::string ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          for (const auto& rec : batch) {
            if (!sink.write(rec.data(), rec.size())) return false;
          }
          return true;
        },
        [this, client](bool) {
          std::lock_guard lock(clients_mu);
          clients.remove(client);
        });
  }

  void handle_emit(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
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
    const int fd = ::open(d.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      res.set_content(error_body("file not found: " + requested), "application/json");
      return;
    }
    auto fd_holder = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-cache");
    // cpp-httplib answers a Range request from this provider with 206 and the
    // requested slice.
    res.set_content_provider(static_cast<size_t>(st.st_size), std::string(media_type_for(d.path)),
                             [fd_holder](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[64 * 1024];
                               while (length > 0) {
                                 const size_t want = std::min(length, sizeof buf);
                                 const ssize_t n = ::pread(*fd_holder, buf, want, static_cast<off_t>(offset));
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
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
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
    auto body = json::parse(req.body, nullptr, false);
    if (hook == "pick-folder") {
      if (body.is_null()) {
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
      if (!body.is_array() || !std::all_of(body.begin(), body.end(), [](const json& v) { return v.is_string(); })) {
        res.status = 400;
        res.set_content(error_body("body must be a list of paths"), "application/json");
        return;
      }
      app::JsonWriter w;
      w.begin_object().key("kind").str("drop").key("paths").begin_array();
      for (const auto& v : body) w.str(v.get<std::string>());
      w.end_array().end_object();
      broadcast(sse_record(DRAG_DROP_EVENT, w.take().text), "main");
      res.set_content(ok_body("null"), "application/json");
      return;
    }
    res.status = 404;
    res.set_content(error_body("not found"), "application/json");
  }

  void install_routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server.set_payload_max_length(MAX_REQUEST_BODY_BYTES);
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(5);
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Nothing is compressed on the way to a page on the same machine:
      // compressing a page of cards or the script costs hundreds of
      // milliseconds and saves nothing on loopback, and an event stream must
      // not wait in a compressor.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                : httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      std::string text;
      switch (res.status) {
        case 413: text = "request body too large (limit " + std::to_string(MAX_REQUEST_BODY_BYTES) + " bytes)"; break;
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
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = std::string("internal error: ") + e.what();
      } catch (...) {
      }
      std::fprintf(stderr, "serve: %s\n", what.c_str());
      res.status = 500;
      res.set_content(error_body(what), "application/json");
    });

    server.Post(R"(/ipc/invoke/(.+))", [this](const httplib::Request& q, httplib::Response& r) { handle_invoke(q, r); });
    server.Get("/ipc/events", [this](const httplib::Request& q, httplib::Response& r) { handle_events(q, r); });
    server.Post(R"(/ipc/host/([a-z_]+))", [this](const httplib::Request& q, httplib::Response& r) {
      handle_host(q, r);
    });
    server.Post(R"(/ipc/emit/(.+))", [this](const httplib::Request& q, httplib::Response& r) { handle_emit(q, r); });
    server.Get("/asset", [this](const httplib::Request& q, httplib::Response& r) { handle_asset(q, r); });
    if (opts.test_hooks) {
      server.Post("/test/pick-folder",
                  [this](const httplib::Request& q, httplib::Response& r) { handle_test_hook(q, r, "pick-folder"); });
      server.Post("/test/drop", [this](const httplib::Request& q, httplib::Response& r) { handle_test_hook(q, r, "drop"); });
      server.Get("/test/opened", [this](const httplib::Request& q, httplib::Response& r) { handle_test_hook(q, r, "opened"); });
    }
    // Every other GET is the front end (hook paths without the flag are 404).
    server.Get(R"(/.*)", [this](const httplib::Request& q, httplib::Response& r) {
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
  Impl* impl = impl_.get();
  impl_->bus_subscription = impl_->bus->subscribe([impl](const Event& ev) {
    impl->broadcast(sse_record(ev.name, ev.payload_json));
  });
  impl_->install_routes();
}

LoopbackHost::~LoopbackHost() {
  impl_->bus->unsubscribe(impl_->bus_subscription);
  stop();
  wait();
}

Result<int> LoopbackHost::start() {
  int port;
  if (impl_->opts.port == 0) {
    port = impl_->server.bind_to_any_port("127.0.0.1");
  } else {
    port = impl_->server.bind_to_port("127.0.0.1", impl_->opts.port) ? impl_->opts.port : -1;
  }
  if (port <= 0) {
    return Error::io("cannot listen on 127.0.0.1:" + std::to_string(impl_->opts.port));
  }
  impl_->port = port;
  impl_->listener = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  // stop() only takes effect once the server runs, so wait for that before
  // anyone learns the address.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl_->server.is_running()) return Error::io("the loopback host did not start");
  return port;
}

const std::string& LoopbackHost::token() const { return impl_->token; }

void LoopbackHost::wait() {
  if (impl_->listener.joinable()) impl_->listener.join();
}

void LoopbackHost::stop() {
  impl_->close_all();
  impl_->server.stop();
}

}  // namespace tessiva::platform
