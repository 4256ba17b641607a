// The model file server: GET and HEAD of /engine/<name>, with byte ranges.
// File sizes come from the environment and every byte is generated from the
// file name (model_content.h), so tests can check what arrived.
//
// Environment (all optional):
//   WEB_MODEL_SIZES         "name=bytes,name=bytes,..." the files the server has;
//                           any other name is 404
//   WEB_MODEL_404           "name,name,..." answered 404 although listed
//   WEB_MODEL_CUT           "name=bytes,..." the first GET of that name sends only this
//                           many body bytes (of the full announced length) and drops the
//                           connection; later GETs are whole
//   WEB_MODEL_IGNORE_RANGE  "name,..." a Range header is ignored: always 200 and the whole file
//   WEB_MODEL_CHUNK_DELAY_MS  pause after each 256 KiB piece of a body (default 0)
//   WEB_MODEL_CHUNKED       "name,..." the file is sent chunked, with no length announced
//   WEB_MODEL_CHUNKED_TEXT  the body of those chunked replies instead of the file
//                           (a proxy's error page, say)
//   WEB_MODEL_SILENT        "name,..." a GET is accepted and answered with nothing at
//                           all for WEB_MODEL_SILENT_MS (default 60000, at most 120000)
// A Range "bytes=N-" with N below the size gives 206 with Content-Range
// "bytes N-(size-1)/size"; N at or past the size gives 416 with "bytes */size".
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "model_content.h"
#include "web.h"

namespace webstandin {
namespace {

constexpr size_t PIECE_BYTES = 256 * 1024;

std::map<std::string, uint64_t> parse_sizes(const std::string& text) {
  std::map<std::string, uint64_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(pos, end - pos);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = std::stoull(item.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

std::set<std::string> parse_names(const std::string& text) {
  std::set<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.insert(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

struct ModelServer {
  std::map<std::string, uint64_t> sizes = parse_sizes(env_or("WEB_MODEL_SIZES", ""));
  std::set<std::string> missing = parse_names(env_or("WEB_MODEL_404", ""));
  std::set<std::string> ignore_range = parse_names(env_or("WEB_MODEL_IGNORE_RANGE", ""));
  long delay_ms = env_long("WEB_MODEL_CHUNK_DELAY_MS", 0);
  std::set<std::string> chunked = parse_names(env_or("WEB_MODEL_CHUNKED", ""));
  std::set<std::string> silent = parse_names(env_or("WEB_MODEL_SILENT", ""));
  long silent_ms = std::min(env_long("WEB_MODEL_SILENT_MS", 60000), 120000L);
  std::mutex mu;  // guards cuts
  std::map<std::string, uint64_t> cuts = parse_sizes(env_or("WEB_MODEL_CUT", ""));

  // The cut of the first GET of `name`, taken once.
  std::optional<uint64_t> take_cut(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = cuts.find(name);
    if (it == cuts.end()) return std::nullopt;
    const uint64_t n = it->second;
    cuts.erase(it);
    return n;
  }
};

// "bytes=N-" → N; anything else → none.
std::optional<uint64_t> range_start(const std::string& value) {
  const std::string prefix = "bytes=";
  if (value.rfind(prefix, 0) != 0 || value.empty() || value.back() != '-') return std::nullopt;
  const std::string digits = value.substr(prefix.size(), value.size() - prefix.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

void serve(ModelServer& ms, const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  auto it = ms.sizes.find(name);
  if (it == ms.sizes.end() || ms.missing.count(name)) {
    res.status = 404;
    res.set_content("no such model file\n", "text/plain");
    return;
  }
  const uint64_t size = it->second;
  if (req.method == "GET" && ms.silent.count(name)) {
    // A server that accepted the request and then says nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms.silent_ms));
    res.status = 503;
    return;
  }
  const long delay_ms = ms.delay_ms;
  const bool ignore_range = ms.ignore_range.count(name) > 0;
  uint64_t start = 0;
  if (req.has_header("Range") && !ignore_range) {
    auto n = range_start(req.get_header_value("Range"));
    if (n && *n >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    if (n) start = *n;
  }
  std::optional<uint64_t> cut;
  if (req.method == "GET") cut = ms.take_cut(name);
  auto piece = [name, start, cut, delay_ms](size_t offset, size_t len, httplib::DataSink& sink) {
    // offset counts from the first byte of the file; the library picks the range.
    if (cut && offset >= start + *cut) return false;  // drop the connection mid-body
    size_t n = std::min(len, PIECE_BYTES);
    if (cut) n = std::min<size_t>(n, start + *cut - offset);
    std::string buf(n, '\0');
    model_bytes(name, offset, n, buf.data());
    if (!sink.write(buf.data(), n)) return false;
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return true;
  };
  if (ms.chunked.count(name) && req.method == "GET") {
    // No length announced: the body simply ends.
    res.status = 200;
    if (const char* text = std::getenv("WEB_MODEL_CHUNKED_TEXT")) {
      std::string body = text;
      res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
        if (!body.empty() && !sink.write(body.data(), body.size())) return false;
        sink.done();
        return true;
      });
      return;
    }
  }
  if ((ignore_range && req.has_header("Range")) || (ms.chunked.count(name) && req.method == "GET")) {
    // A server that ignores Range: the whole file as 200, sent chunked so the
    // library does not cut it to the asked range.
    res.status = 200;
    uint64_t sent = 0;
    res.set_chunked_content_provider("application/octet-stream",
                                     [name, size, sent, delay_ms](size_t, httplib::DataSink& sink) mutable {
                                       if (sent >= size) {
                                         sink.done();
                                         return true;
                                       }
                                       const size_t n = std::min<uint64_t>(PIECE_BYTES, size - sent);
                                       std::string buf(n, '\0');
                                       model_bytes(name, sent, n, buf.data());
                                       if (!sink.write(buf.data(), n)) return false;
                                       sent += n;
                                       if (delay_ms > 0)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                                       return true;
                                     });
    return;
  }
  if (size == 0) {
    res.set_content("", "application/octet-stream");  // the library reads a 0-length provider as "no length"
    return;
  }
  res.set_content_provider(static_cast<size_t>(size), "application/octet-stream", piece);
}

}  // namespace

void add_model_routes(httplib::Server& srv) {
  // A HEAD reaches the GET handler; the library sends the headers only.
  auto ms = std::make_shared<ModelServer>();
  srv.Get(R"(/engine/([^/]+))", [ms](const httplib::Request& req, httplib::Response& res) { serve(*ms, req, res); });
}

}  // namespace webstandin
