// The shared HTTP client of AppState: one small blocking wrapper over libcurl
// for the requests the app makes to outside sites (version file, feedback, the
// share service) and to the local engine, plus streamed exchanges read piece by
// piece and streamed uploads that can be stopped at any moment. Each request
// is independent, so one client serves any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tessiva::app {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit for the whole exchange (connect, send, receive); zero means none.
  std::chrono::milliseconds timeout{0};
  // At most this many body bytes are kept; the transfer stops once they are
  // in (zero keeps nothing and stops at the first body byte).
  size_t max_body_bytes = 1 << 20;
  // Limit for making the connection; zero means curl's default.
  std::chrono::milliseconds connect_timeout{0};
  // A request during which not one byte moves for this long is abandoned
  // (sending, or waiting for the answer); zero means never.
  std::chrono::seconds stall_timeout{0};
  // Asked by send() while the request runs, at least about once a second and
  // whenever bytes move, even from a peer that answers a byte at a time; true
  // abandons the request with REQUEST_STOPPED. Empty: never stopped.
  std::function<bool()> should_stop;
};

struct HttpResponse {
  long status = 0;
  std::string body;       // at most max_body_bytes
  bool body_cut = false;  // the server sent more than was kept
  // The final answer's header fields in arrival order, names as sent, values
  // without the blanks around them.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first field called `name` (compared without ASCII case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// One exchange whose response body is read piece by piece as it arrives, so
// the reader can look at a flag between pieces (a model's streamed answer).
// Made by HttpClient::open_stream; dropping it closes the connection. Used by
// one thread at a time.
class HttpStream {
 public:
  struct Step {
    enum class Kind {
      Idle,  // the wait ran out with nothing new
      Head,  // the response head is in: status() holds the final status
      Body,  // `bytes` holds the body bytes that came since the last step
      End,   // the body is complete
    };
    Kind kind = Kind::Idle;
    std::string bytes;
  };

  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  // Waits at most `wait` for the exchange to move on. Steps come in order: one
  // Head, then Body pieces, then End. An error is the client's description of
  // the failure (no connection, the request's time limit, a dropped
  // connection, or "response body larger than N bytes" past max_body_bytes);
  // bytes that came before it are handed out first. After End or an error,
  // every later call gives the same again.
  Result<Step> next(std::chrono::milliseconds wait);
  // Whether the response head has come (so an error happened while reading the
  // body), and its status (0 before).
  bool head_received() const;
  long status() const;

 private:
  friend class HttpClient;
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fills `buf` with up to `cap` bytes of a streamed request body and returns how
// many it wrote; 0 ends the body. An error abandons the request and becomes
// the request's error text. Called on the thread that sends the request.
using BodyReader = std::function<Result<size_t>(char* buf, size_t cap)>;

// A request whose body is streamed from `read` (an upload of a file, say).
struct HttpStreamRequest {
  std::string method = "PUT";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as Content-Length; the body must hand over exactly this many bytes.
  uint64_t content_length = 0;
  BodyReader read;
  // Asked at least every STREAM_STOP_POLL_MS while the request runs, even when
  // no byte moves (a stalled peer); true abandons the request.
  std::function<bool()> should_stop;
  size_t max_body_bytes = 1 << 16;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::seconds stall_timeout{0};
};

// How often a streamed request asks should_stop while nothing else happens.
inline constexpr long STREAM_STOP_POLL_MS = 50;
// The error text of a streamed request that should_stop abandoned.
inline constexpr const char* REQUEST_STOPPED = "the request was stopped";

class HttpClient {
 public:
  HttpClient();
  // Sends `req` and waits for the answer. Plain http is refused unless the host
  // is a loopback address. Any status is a response; the error is the client's
  // description of what failed (no connection, TLS, time-out), or
  // REQUEST_STOPPED when should_stop said so. Any thread.
  Result<HttpResponse> send(const HttpRequest& req) const;

  // Prepares `req` for reading as a stream; nothing is sent before the first
  // HttpStream::next. The same address rules as send; redirects are not
  // followed (a 3xx is the response); `timeout` covers the whole exchange and
  // max_body_bytes caps the body. Errors: the address refusals of send,
  // "cannot create an HTTP request". Any thread.
  Result<HttpStream> open_stream(const HttpRequest& req) const;
  // Sends a request with a streamed body under the same address rules. The
  // error is the body reader's own error, REQUEST_STOPPED, or the client's
  // description of what failed. Any thread; blocks until the answer is in.
  Result<HttpResponse> send_stream(const HttpStreamRequest& req) const;
};

// ---- Outgoing addresses, read with curl's own URL parser
// The refusal of an address with a user name, password or login options
// before its host ("https://name:secret@host/"); the address is not repeated.
inline constexpr const char* ADDRESS_WITH_USER_INFO = "refused an address with a user name or password in it";
// Whether a request may go to `url`: https, or plain http to 127.0.0.1,
// localhost or [::1] (the host as curl reads it), never with a user-info part.
// Errors: "not a web address: <url>", ADDRESS_WITH_USER_INFO, "refused to use
// a plain http address: <url>", and for the reserved ".example" domain "Could
// not resolve host: the address is a placeholder". Every request of this
// client is checked so. Any thread.
Result<void> check_outgoing_address(const std::string& url);
// True when `url` is https, or http to a loopback host, with no user-info
// part (check_outgoing_address without the placeholder rule). Any thread.
bool url_scheme_allowed(const std::string& url);
// True for the host part of an address that names this machine: "127.0.0.1",
// "localhost" or "[::1]" (lower case, as an address's host is compared). Pure.
bool is_loopback_host(std::string_view host);

// The standard reason phrase of an HTTP status ("Not Found"), or empty when the
// code has none.
std::string http_reason_phrase(long status);

}  // namespace tessiva::app
