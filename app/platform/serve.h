// The loopback host of `tessiva --serve`: the page and the back end over HTTP
// on 127.0.0.1, for end-to-end tests and for machines without a display.
// Routes (every request needs the launch token, a loopback Host header and, when
// it sends one, the host's own Origin):
//   GET  /?token=<token>          the page; sets the token cookie (HttpOnly, SameSite=Strict)
//   POST /ipc/invoke/<command>    body: JSON arguments; X-Tessiva-Window: main|viewer
//                                 → {"ok": <reply>} or {"error": "<text>"}
//   GET  /ipc/events?window=<w>   Server-Sent Events: a comment at once, then
//                                 "event: <name>" / "data: <payload>" per event
//   POST /ipc/emit/<event>        body: JSON payload, sent to every window
//   POST /ipc/host/<operation>    the host's own operations (host_calls.h):
//                                 pick_folder, open_url, reveal → {"ok"|"error"}
//   GET  /asset?path=<abs path>   a catalogued file or a cache file, with Range
//   GET  /favicon.ico             the application's icon
//   POST /test/pick-folder, POST /test/drop, GET /test/opened   (--test-hooks only)
//   GET  anything else            the embedded front end
// The back end is reached only through the InvokeFn and the EventBus.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/asset_scope.h"
#include "app/platform/host.h"
#include "core/result.h"

namespace tessiva::platform {

// Largest request body the host reads.
inline constexpr size_t MAX_REQUEST_BODY_BYTES = 8 * 1024 * 1024;
// Largest form-encoded body: the HTTP library's own, lower limit for that type.
inline constexpr size_t MAX_FORM_BODY_BYTES = 8192;
// Event streams open at once; one more is refused with 503 and
// "too many event streams (limit 256)".
inline constexpr size_t MAX_EVENT_STREAMS = 256;
// Requests served at once, each on a thread of its own; a connection whose
// request comes past that is refused at once with 503 and
// "too many connections (limit 1024)".
inline constexpr size_t MAX_CONNECTIONS = 1024;
// Connections waiting for their request head hold no thread; past this many
// the one that has waited longest is closed to make room.
inline constexpr size_t MAX_WAITING_CONNECTIONS = 4096;
// A client that sends nothing for this long before a request, or while a
// request body is read, is disconnected.
inline constexpr int CONNECTION_TIMEOUT_SECONDS = 3;
// A whole request head must arrive within this long of its first byte.
inline constexpr int REQUEST_HEAD_TIMEOUT_SECONDS = 10;
// Longest request head (request line and headers); a longer one gets 431.
inline constexpr size_t MAX_REQUEST_HEAD_BYTES = 64 * 1024;
// A reply the client does not take for this long ends its connection.
inline constexpr int CONNECTION_WRITE_TIMEOUT_SECONDS = 5;

struct ServeOptions {
  int port = 0;  // 0: any free port
  bool test_hooks = false;
  std::string tile_url;          // map tile template passed to the page
  std::string data_root;         // holds thumbs/: the asset scope
  IsCataloguedFn is_catalogued;  // the asset scope's catalogued items
  std::string favicon_ico;       // served as /favicon.ico (404 when empty)
  size_t max_connections = MAX_CONNECTIONS;  // requests served at once
  std::chrono::milliseconds head_timeout{REQUEST_HEAD_TIMEOUT_SECONDS * 1000};
};

// A one-image ICO file of a 16×16 RGBA icon (rows top to bottom). Any thread.
std::string ico_from_rgba16(std::span<const uint8_t, 16 * 16 * 4> rgba);

// Reads "--serve [--listen 127.0.0.1:PORT] [--test-hooks]" (argv[0] skipped).
// Refuses unknown flags and any listen address but 127.0.0.1.
Result<ServeOptions> parse_serve_args(int argc, char** argv);

// The host services of the loopback host: the folder picker answers what the
// test hooks queued (NO_FOLDER_PICKER when nothing is queued: there is no
// display to show one on, so the page asks for a path instead); the opener and reveal
// record what they were asked and print it on stderr; reveal admits only what
// check_reveal_paths admits within the scope given (nothing before one is set).
// Any thread.
class LoopbackHostServices : public HostServices {
 public:
  void pick_folder(std::function<void(FolderAnswer)> done) override;
  Result<void> open(const std::string& target) override;
  Result<void> reveal(const std::vector<std::string>& paths) override;

  void set_reveal_scope(std::string data_root, IsCataloguedFn is_catalogued);
  void queue_pick_answer(std::optional<std::string> path);
  // ("open" | "reveal", target) in the order asked.
  std::vector<std::pair<std::string, std::string>> opened() const;

 private:
  mutable std::mutex mu_;  // guards picks_, opened_, reveal_root_, reveal_catalogued_
  std::deque<std::optional<std::string>> picks_;
  std::vector<std::pair<std::string, std::string>> opened_;
  std::string reveal_root_;
  IsCataloguedFn reveal_catalogued_;
};

class LoopbackHost {
 public:
  LoopbackHost(ServeOptions opts, InvokeFn invoke, std::shared_ptr<EventBus> bus,
               std::shared_ptr<LoopbackHostServices> services);
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // Binds 127.0.0.1 on the chosen port and starts serving on a thread of its
  // own; returns once requests are being accepted, with the bound port.
  Result<int> start();
  // The per-launch token: 32 lower-case hex digits.
  const std::string& token() const;
  // Blocks until the host has stopped.
  void wait();
  // Ends every event stream and stops serving. Any thread, any time after start().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessiva::platform
