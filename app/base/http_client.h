// The shared HTTP client of AppState: one small blocking wrapper over libcurl
// for the requests the shell makes to outside sites (version file, feedback).
// Each request is independent, so one client serves any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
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

class HttpClient {
 public:
  HttpClient();
  // Sends `req` and waits for the answer. Plain http is refused unless the host
  // is a loopback address. Any status is a response; the error is the client's
  // description of what failed (no connection, TLS, time-out). Any thread.
  Result<HttpResponse> send(const HttpRequest& req) const;
};

// True when `url` is https, or http to 127.0.0.1 / localhost / [::1].
bool url_scheme_allowed(const std::string& url);

// The standard reason phrase of an HTTP status ("Not Found"), or empty when the
// code has none.
std::string http_reason_phrase(long status);

}  // namespace tessiva::app
