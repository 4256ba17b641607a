// The tessiva:// scheme of the native views: tessiva://app/ serves the
// embedded front end (with the content security policy on its pages) and
// tessiva://asset/?path= serves local files within the asset scope, with Range
// support. What the scope admits is asset_scope.h's; the catalogue check is
// the application's.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "app/config/assets.h"
#include "app/platform/asset_scope.h"
#include "app/platform/files.h"
#include "app/platform/process.h"
#include "app/platform/window_view.h"

namespace tessiva::platform {

using namespace gtk_host;

namespace {

// A bounded Range request is answered from memory up to this size; longer
// ones are shortened (the reply's Content-Range says what was sent).
constexpr uint64_t MAX_BOUNDED_RANGE_BYTES = 16ull * 1024 * 1024;

// Answers with `stream` of `length` bytes; the headers, when given, replace
// all of the response's headers, the content type included.
void finish_stream(WebKitURISchemeRequest* req, int status, const std::string& mime, GInputStream* stream,
                   uint64_t length, SoupHeadersPtr headers) {
  auto resp = take_ref(webkit_uri_scheme_response_new(stream, static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp.get(), mime.c_str());
  if (headers) {
    soup_message_headers_replace(headers.get(), "Content-Type", mime.c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(resp.get(), headers.release());
  }
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

void finish_bytes(WebKitURISchemeRequest* req, int status, const std::string& mime, const std::string& body,
                  SoupHeadersPtr headers) {
  BytesPtr bytes(g_bytes_new(body.data(), body.size()));
  auto stream = take_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
  finish_stream(req, status, mime, stream.get(), body.size(), std::move(headers));
}

void finish_status(WebKitURISchemeRequest* req, int status, const char* text) {
  finish_bytes(req, status, "text/plain", text, nullptr);
}

// Headers of every asset answer; the page's origin may read them.
SoupHeadersPtr asset_headers() {
  SoupHeadersPtr h(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(h.get(), "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h.get(), "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
  soup_message_headers_append(h.get(), "X-Content-Type-Options", "nosniff");
  return h;
}

void finish_asset_status(WebKitURISchemeRequest* req, int status, const char* text) {
  finish_bytes(req, status, "text/plain", text, asset_headers());
}

std::string query_value(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    auto part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) {
      std::string raw(part.substr(eq + 1));
      for (auto& c : raw)
        if (c == '+') c = ' ';
      CharPtr dec(g_uri_unescape_string(raw.c_str(), nullptr));
      return dec ? dec.get() : "";
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return {};
}

// Ends a request whose handler threw, so the page sees a failure instead of
// waiting forever.
void fail_request(WebKitURISchemeRequest* req, const char* cause) noexcept {
  ErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, cause));
  webkit_uri_scheme_request_finish_error(req, err.get());
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  try {
    static_cast<WindowHost::Impl*>(data)->serve(req);
  } catch (const std::exception& e) {
    report_failure("a tessiva:// request", e.what());
    fail_request(req, e.what());
  } catch (...) {
    report_failure("a tessiva:// request", "unknown exception");
    fail_request(req, "the host failed");
  }
}

}  // namespace

void WindowHost::Impl::register_scheme() {
  // The scheme handler lives as long as the web context, which this host owns.
  webkit_web_context_register_uri_scheme(web_context.get(), SCHEME, on_scheme_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(sm, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, SCHEME);
}

void WindowHost::Impl::serve(WebKitURISchemeRequest* req) {
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    finish_status(req, 405, "method not allowed");
    return;
  }
  std::string_view rest(uri);
  rest.remove_prefix(std::string_view("tessiva://").size());
  auto slash = rest.find('/');
  std::string host(rest.substr(0, slash));
  std::string_view tail = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto cut = tail.find_first_of("?#");
  std::string path(tail.substr(0, cut));
  std::string query;
  if (cut != std::string_view::npos && tail[cut] == '?') {
    auto q = tail.substr(cut + 1);
    query = std::string(q.substr(0, q.find('#')));
  }
  if (host == "app") return serve_app(req, path);
  if (host == "asset") return serve_asset(req, query);
  finish_status(req, 404, "not found");
}

void WindowHost::Impl::serve_app(WebKitURISchemeRequest* req, const std::string& path) {
  auto asset = config::load_asset(path);
  if (!asset) {
    finish_status(req, 404, "not found");
    return;
  }
  SoupHeadersPtr h(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(h.get(), "Cache-Control", "no-cache");
  soup_message_headers_append(h.get(), "X-Content-Type-Options", "nosniff");
  std::string body = std::move(asset->bytes);
  if (asset->mime == "text/html") {
    soup_message_headers_append(h.get(), "Content-Security-Policy", csp.c_str());
    body = config::page_with_settings(body, tile_template, csp);
  }
  finish_bytes(req, 200, asset->mime, body, std::move(h));
}

void WindowHost::Impl::serve_asset(WebKitURISchemeRequest* req, const std::string& query) {
  std::string requested = query_value(query, "path");
  auto decision = check_asset_path(opt.data_root, opt.is_catalogued, requested);
  if (decision.access == AssetAccess::Forbidden) return finish_asset_status(req, 403, "forbidden");
  if (decision.access == AssetAccess::NotFound) return finish_asset_status(req, 404, "not found");
  // Only a regular file, never through a link put in its place since the check.
  auto opened = open_catalogued_file(decision.path);
  if (!opened) return finish_asset_status(req, 404, "not found");
  UniqueFd fd = std::move(opened->fd);
  uint64_t size = opened->size_bytes;
  std::string mime(media_type_for(decision.path));
  const char* range_header = nullptr;
  if (SoupMessageHeaders* rh = webkit_uri_scheme_request_get_http_headers(req))
    range_header = soup_message_headers_get_one(rh, "Range");
  ByteRange range = parse_byte_range(range_header ? range_header : "", size);

  SoupHeadersPtr h = asset_headers();
  soup_message_headers_append(h.get(), "Accept-Ranges", "bytes");

  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    soup_message_headers_append(h.get(), "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    return finish_bytes(req, 416, "text/plain", "range not satisfiable", std::move(h));
  }
  int status = 200;
  uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  if (range.kind == ByteRange::Kind::Partial) {
    status = 206;
    first = range.first;
    last = range.last;
    if (last < size - 1 && last - first + 1 > MAX_BOUNDED_RANGE_BYTES) last = first + MAX_BOUNDED_RANGE_BYTES - 1;
    soup_message_headers_append(
        h.get(), "Content-Range",
        ("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)).c_str());
  }
  uint64_t length = size == 0 ? 0 : last - first + 1;
  if (status == 206 && last < size - 1) {
    // A bounded slice: read it now so the stream ends where the range does.
    std::string buf(length, '\0');
    ssize_t got = pread(raw_fd(fd), buf.data(), length, static_cast<off_t>(first));
    if (got < 0) return finish_asset_status(req, 500, "read failed");
    buf.resize(static_cast<size_t>(got));
    return finish_bytes(req, status, mime, buf, std::move(h));
  }
  if (first > 0 && lseek(raw_fd(fd), static_cast<off_t>(first), SEEK_SET) < 0)
    return finish_asset_status(req, 500, "seek failed");
  // The stream takes the descriptor over and closes it.
  auto stream = take_ref(g_unix_input_stream_new(fd.release().fd, TRUE));
  finish_stream(req, status, mime, stream.get(), length, std::move(h));
}

}  // namespace tessiva::platform
