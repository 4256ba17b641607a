// The shared HTTP client of AppState: one small blocking wrapper over libcurl
// for the requests the shell makes to outside sites (version file, feedback)
// and to the local engine, plus streamed exchanges read piece by piece. Each
// request is independent, so one client serves any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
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
};

struct HttpResponse {
  long status = 0;
  std::string body;      // at most max_body_bytes
  bool body_cut = false;  // the server sent more than was kept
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

class HttpClient {
 public:
  HttpClient();
  // Sends `req` and waits for the answer. Plain http is refused unless the host
  // is a loopback address. Any status is a response; the error is the client's
  // description of what failed (no connection, TLS, time-out). Any thread.
  Result<HttpResponse> send(const HttpRequest& req) const;

  // Prepares `req` for reading as a stream; nothing is sent before the first
  // HttpStream::next. The same address rules as send; redirects are not
  // followed (a 3xx is the response); `timeout` covers the whole exchange and
  // max_body_bytes caps the body. Errors: the address refusals of send,
  // "cannot create an HTTP request". Any thread.
  Result<HttpStream> open_stream(const HttpRequest& req) const;
};

// True when `url` is https, or http to 127.0.0.1 / localhost / [::1].
bool url_scheme_allowed(const std::string& url);

// The standard reason phrase of an HTTP status ("Not Found"), or empty when the
// code has none.
std::string http_reason_phrase(long status);

}  // namespace tessiva::app
