// libcurl behind HttpClient: redirects followed only to https, no signals (the
// client runs on worker threads), body capture with a cap.
#include "app/base/http_client.h"
#include "app/base/curl_handles.h"
#include "core/text.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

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

}  // namespace

bool url_scheme_allowed(const std::string& url) {
  if (starts_with_ascii_nocase(url, "https://")) return true;
  if (!starts_with_ascii_nocase(url, "http://")) return false;
  const std::string rest = url.substr(7);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.compare(0, host.size(), host) == 0) {
      if (rest.size() == host.size()) return true;
      const char next = rest[host.size()];
      if (next == ':' || next == '/' || next == '?') return true;
    }
  }
  return false;
}

HttpClient::HttpClient() { curl_init_once(); }

namespace {

// True when the URL's host lies in the reserved ".example" domain, which never
// resolves: such placeholder addresses are answered here without any lookup.
bool placeholder_host(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const size_t start = scheme + 3;
  size_t end = url.find_first_of(":/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string host = url.substr(start, end - start);
  for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "example" || host.ends_with(".example");
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& req) const {
  if (!url_scheme_allowed(req.url)) return Error::message("refused to use a plain http address: " + req.url);
  if (placeholder_host(req.url)) return Error::message("Could not resolve host: the address is a placeholder");
  CurlHandle c(curl_easy_init());
  if (!c) return Error::message("cannot create an HTTP request");
  HttpResponse resp;
  BodySink sink{&resp.body, req.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tessiva/1.1.0");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  SlistHandle headers;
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
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body_cut = sink.cut;
  // A transfer we stopped because the body reached its cap is a response.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    return Error::message(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  return resp;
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
