// libcurl behind HttpClient: https only (plain http to loopback alone),
// redirects followed only to https, no signals (the client runs on worker
// threads), body capture with a cap, the final answer's header fields;
// streamed answers and streamed uploads driven through a multi handle, so a
// reader can wait for each piece with a limit and a stop request is seen even
// while the peer reads nothing.
#include "app/base/http_client.h"
#include "app/base/curl_handles.h"
#include "core/text.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace tessiva::app {

namespace {

struct BodySink {
  std::string* out;
  size_t cap;
  bool cut = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  const size_t room = sink->cap - std::min(sink->cap, sink->out->size());
  if (len > room) {
    sink->out->append(data, room);
    sink->cut = true;
    return 0;  // stops the transfer: the rest is not wanted
  }
  sink->out->append(data, len);
  return len;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Keeps the header fields of the last answer: a status line (a redirect, an
// interim 100 Continue, then the real answer) starts the list afresh.
size_t write_header(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    out->clear();
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  out->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// A streamed body as curl pulls it; a reader's error (or exception) is kept
// for the caller and abandons the transfer.
struct StreamSource {
  const BodyReader* read;
  std::optional<Error> error;
};

size_t read_stream(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<StreamSource*>(user);
  try {
    auto got = (*src->read)(buf, size * n);
    if (!got) {
      src->error = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, size * n);
  } catch (const std::exception& e) {
    src->error = Error::message(std::string("reading the request body failed: ") + e.what());
  } catch (...) {
    src->error = Error::message("reading the request body failed");
  }
  return CURL_READFUNC_ABORT;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return v;
  return std::nullopt;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The parts of an address that decide whether it may be used, as curl's own
// parser reads them: the same reading curl gives the address when it connects.
struct AddressParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address in brackets
  bool user_info = false;
};

std::optional<AddressParts> parse_address(const std::string& url) {
  curl_init_once();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  AddressParts out;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  out.scheme = ascii_lower(*scheme);
  out.host = ascii_lower(*host);
  out.user_info = part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS);
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool url_scheme_allowed(const std::string& url) {
  const auto parts = parse_address(url);
  if (!parts || parts->user_info) return false;
  return parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host));
}

HttpClient::HttpClient() { curl_init_once(); }

namespace {

// True when the host lies in the reserved ".example" domain, which never
// resolves: such placeholder addresses are answered here without any lookup.
bool placeholder_host(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "example" || host.ends_with(".example");
}

}  // namespace

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What every request shares: the address rules, the limits, the answer's body
// and header capture. Errors before any byte is sent.
struct Exchange {
  CurlHandle handle;
  SlistHandle headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpResponse resp;
  BodySink sink{&resp.body, 0};
};

}  // namespace

Result<void> check_outgoing_address(const std::string& url) {
  // Decided on the address as curl reads it, never on its text: a user name
  // before "@" would otherwise pass for the host.
  const auto parts = parse_address(url);
  if (!parts) return Error::message("not a web address: " + url);
  // The address itself is not repeated: its user-info part may hold a secret.
  if (parts->user_info) return Error::message(ADDRESS_WITH_USER_INFO);
  if (parts->scheme == "http") {
    if (!is_loopback_host(parts->host)) return Error::message("refused to use a plain http address: " + url);
  } else if (parts->scheme != "https") {
    return Error::message("not a web address: " + url);
  }
  if (placeholder_host(parts->host)) return Error::message("Could not resolve host: the address is a placeholder");
  return Ok();
}

namespace {

Result<void> setup(Exchange& x, const std::string& url, const HeaderList& headers, size_t max_body_bytes,
                   std::chrono::milliseconds connect_timeout, std::chrono::seconds stall_timeout) {
  if (auto ok = check_outgoing_address(url); !ok) return ok.error();
  x.handle.reset(curl_easy_init());
  if (!x.handle) return Error::message("cannot create an HTTP request");
  x.sink.cap = max_body_bytes;
  CURL* h = x.handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The protocols curl may speak are those the address check allowed: plain
  // http only for a loopback address, and a redirect only ever to https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, starts_with_ascii_nocase(url, "https://") ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Nor may a redirect carry a user name or password.
  curl_easy_setopt(h, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tessiva/1.1.0");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x.sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x.resp.headers);
  if (connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  if (stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_timeout.count()));
  }
  for (const auto& [k, v] : headers) {
    // "Name:" with nothing after it tells curl to leave that header out.
    const std::string line = v.empty() ? k + ":" : k + ": " + v;
    curl_slist* next = curl_slist_append(x.headers.get(), line.c_str());
    if (!next) return Error::message("cannot create an HTTP request");
    (void)x.headers.release();
    x.headers.reset(next);
  }
  if (x.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.headers.get());
  return Ok();
}

// The answer of a finished transfer, or the client's description of what failed.
Result<HttpResponse> finish(Exchange& x, CURLcode rc) {
  curl_easy_getinfo(x.handle.get(), CURLINFO_RESPONSE_CODE, &x.resp.status);
  x.resp.body_cut = x.sink.cut;
  // A transfer we stopped because the body reached its cap is a response.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.sink.cut)) {
    std::string text = x.errbuf[0] ? std::string(x.errbuf) : std::string(curl_easy_strerror(rc));
    // No connection, a broken one or a time-out: the caller may try again later.
    if (curl_failure_is_transient(rc)) return Error::transient(std::move(text));
    return Error::message(std::move(text));
  }
  return std::move(x.resp);
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// curl's progress callback: asks the request's stop check; non-zero aborts.
int stop_on_request(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::function<bool()>*>(user);
  try {
    return (*stop)() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& req) const {
  Exchange x;
  if (auto ok = setup(x, req.url, req.headers, req.max_body_bytes, req.connect_timeout, req.stall_timeout); !ok)
    return ok.error();
  CURL* h = x.handle.get();
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.should_stop) {
    // curl calls this whenever bytes move and about once a second while none
    // do, so a slow or dripping peer cannot hold a stop back.
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stop_on_request);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &req.should_stop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.should_stop) return Error::message(REQUEST_STOPPED);
  return finish(x, rc);
}

Result<HttpResponse> HttpClient::send_stream(const HttpStreamRequest& req) const {
  Exchange x;
  HeaderList headers = req.headers;
  // No "Expect: 100-continue" round trip: the body follows the head at once.
  headers.emplace_back("Expect", "");
  if (auto ok = setup(x, req.url, headers, req.max_body_bytes, req.connect_timeout, std::chrono::seconds(0)); !ok)
    return ok.error();
  CURL* h = x.handle.get();
  StreamSource source{&req.read, std::nullopt};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_stream);
  curl_easy_setopt(h, CURLOPT_READDATA, &source);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.content_length));

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return Error::message("cannot create an HTTP request");
  // Removed before the handles go, whatever way this function ends.
  struct Detach {
    CURLM* m;
    CURL* h;
    ~Detach() { curl_multi_remove_handle(m, h); }
  } detach{multi.get(), h};

  // The stall limit is kept here rather than by curl's speed check, which
  // averages over several seconds and so lets a stall after a fast start run on.
  using Clock = std::chrono::steady_clock;
  curl_off_t moved = -1;
  auto last_move = Clock::now();
  int running = 1;
  while (running > 0) {
    if (req.should_stop && req.should_stop()) return Error::message(REQUEST_STOPPED);
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return Error::message("the HTTP request failed");
    if (running == 0) break;
    if (req.stall_timeout.count() > 0) {
      curl_off_t up = 0;
      curl_off_t down = 0;
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
      curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
      const auto now = Clock::now();
      if (up + down != moved) {
        moved = up + down;
        last_move = now;
      } else if (now - last_move >= req.stall_timeout) {
        return Error::transient("no data moved for " + std::to_string(req.stall_timeout.count()) + " s");
      }
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(STREAM_STOP_POLL_MS), nullptr) != CURLM_OK)
      return Error::message("the HTTP request failed");
  }
  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }
  if (source.error) return *source.error;
  return finish(x, rc);
}

// ---- Streams: one easy handle driven through a multi handle, so a reader can
// wait for the next piece with a time limit of its own.

struct HttpStream::Impl {
  // Declared so that the handles go first: the easy handle points into the
  // request and the header list.
  HttpRequest req;
  SlistHandle headers;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  CurlHandle easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool attached = false;  // the easy handle sits in the multi handle
  bool head = false;
  bool head_reported = false;
  long status = 0;
  std::string pending;  // body bytes not yet handed out
  uint64_t body_bytes = 0;
  bool over_limit = false;
  bool finished = false;
  std::optional<std::string> failure;
  bool failure_transient = false;  // the failure was a lost connection or a time-out

  ~Impl() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    const std::string_view line(data, len);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // an interim 1xx head is followed by the real one
        self->status = code;
        self->head = true;
      }
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    if (self->body_bytes + len > self->req.max_body_bytes) {
      self->over_limit = true;
      return 0;  // stops the transfer
    }
    self->body_bytes += len;
    self->pending.append(data, len);
    return len;
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode rc = msg->data.result;
      if (rc == CURLE_OK) {
        finished = true;
      } else if (over_limit) {
        failure = "response body larger than " + std::to_string(req.max_body_bytes) + " bytes";
      } else {
        failure = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        failure_transient = curl_failure_is_transient(rc);
      }
    }
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

bool HttpStream::head_received() const { return impl_->head; }
long HttpStream::status() const { return impl_->status; }

Result<HttpStream::Step> HttpStream::next(std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (s.head && !s.head_reported) {
      s.head_reported = true;
      return Step{Step::Kind::Head, {}};
    }
    if (!s.pending.empty()) {
      Step step{Step::Kind::Body, std::move(s.pending)};
      s.pending.clear();
      return step;
    }
    if (s.failure) return s.failure_transient ? Error::transient(*s.failure) : Error::message(*s.failure);
    if (s.finished) return Step{Step::Kind::End, {}};
    int running = 0;
    const CURLMcode mc = curl_multi_perform(s.multi.get(), &running);
    if (mc != CURLM_OK) {
      s.failure = curl_multi_strerror(mc);
      continue;
    }
    s.collect_done();
    if ((s.head && !s.head_reported) || !s.pending.empty() || s.failure || s.finished) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Step{Step::Kind::Idle, {}};
    const CURLMcode pc = curl_multi_poll(s.multi.get(), nullptr, 0, static_cast<int>(left.count()), nullptr);
    if (pc != CURLM_OK) s.failure = curl_multi_strerror(pc);
  }
}

namespace {

// The options of a streamed answer's exchange: address, no signals, the
// protocols the address check allowed, no redirects (the local engine never
// sends one), user agent, error buffer, time limit, headers and the method
// with its body.
Result<void> apply_stream_request(CURL* h, const HttpRequest& req, char* errbuf, SlistHandle& headers) {
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, starts_with_ascii_nocase(req.url, "https://") ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tessiva/1.1.0");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  for (const auto& [k, v] : req.headers) {
    const std::string line = k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Error::message("cannot create an HTTP request");
    (void)headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return Ok();
}

}  // namespace

Result<HttpStream> HttpClient::open_stream(const HttpRequest& req) const {
  if (auto ok = check_outgoing_address(req.url); !ok) return ok.error();
  auto impl = std::make_unique<HttpStream::Impl>();
  impl->req = req;
  impl->multi.reset(curl_multi_init());
  impl->easy.reset(curl_easy_init());
  if (!impl->multi || !impl->easy) return Error::message("cannot create an HTTP request");
  CURL* h = impl->easy.get();
  if (auto ok = apply_stream_request(h, impl->req, impl->errbuf, impl->headers); !ok) return ok.error();
  // A large body must go at once, not after a "100 Continue" round trip.
  curl_slist* next = curl_slist_append(impl->headers.get(), "Expect:");
  if (!next) return Error::message("cannot create an HTTP request");
  (void)impl->headers.release();
  impl->headers.reset(next);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl->headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpStream::Impl::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpStream::Impl::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, impl.get());
  if (curl_multi_add_handle(impl->multi.get(), h) != CURLM_OK) return Error::message("cannot create an HTTP request");
  impl->attached = true;
  return HttpStream(std::move(impl));
}

std::string http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace tessiva::app
