// Model files: sets, missing files, announced sizes, and the resumable download
// through libcurl. A file is fetched into its ".part" file and renamed into
// place only when its size equals the size the server announced.
#include "app/engine/models.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "app/base/curl_handles.h"
#include "app/base/http_client.h"
#include "app/platform/child.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"
#include "app/runtime/dispatch.h"
#include "app/runtime/events.h"
#include "app/base/json_writer.h"
#include "app/runtime/runtime.h"
#include "app/engine/engine.h"
#include "app/engine/sysperf_probe.h"
#include "core/text.h"

namespace tessiva::app {
namespace fs = std::filesystem;

namespace {

// Finds which model files the machine's tier lacks and fetches them one after another. A command
// probes free graphics memory, lists the missing names and hands them to download_missing_models,
// which takes each file's lock and calls fetch_into_part. That runs get_once, where one Transfer
// is shared by the libcurl callbacks: on_header notes the range, on_body has decide choose between
// appending, starting over and dropping the body, and on_progress watches for stops and stalls. A
// callback cannot return a message through libcurl, so it leaves the text in the Transfer for
// get_once to read.
constexpr const char* DEFAULT_MODELS_URL = "https://models.quarrow.example";
constexpr const char* MODELS_PATH = "/engine";

// A handle set up for one request to `url`: redirects only to https, no
// signals (threads), a connect limit so an unreachable server fails promptly.
CurlHandle new_request(const std::string& url) {
  curl_init_once();
  CurlHandle c(curl_easy_init());
  if (!c) return c;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  // url_allowed sees only the first address, so this option is what holds redirect targets to
  // https.
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "tessiva/1.1.0");
  return c;
}

// libcurl's own buffer text is more specific than the general phrase for the code, but it is not
// filled for every failure.
std::string curl_cause(CURLcode rc, const char* errbuf) {
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(rc);
}

std::string errno_text(int e) { return std::strerror(e); }

bool is_model_file(const fs::path& p) {
  return platform::is_regular_file(p);  // follows links; errors count as absent
}

// State of one GET while its body streams in.
struct Transfer {
  // Borrowed from the caller, like the label, listener and options, so they must outlive the
  // transfer. The path and label are used without a null check; the listener and options may be
  // null.
  const fs::path* part_path = nullptr;
  const std::string* label = nullptr;
  const PartListener* listener = nullptr;
  uint64_t offset = 0;  // part file size when the request was sent
  // True when a Range header was sent; only then does a 416 mean that the part file cannot be
  // continued.
  bool ranged = false;
  // Headers of the latest reply block (a redirect starts a new one).
  std::optional<std::string> content_range;
  // Decided on the first body piece (or after the transfer for an empty body).
  bool decided = false;
  long status = 0;
  // Opened by decide; -1 whenever there is nothing to close.
  int fd = -1;
  PartFetch result;
  std::optional<std::string> error;  // set by the callbacks to stop the transfer
  bool error_transient = false;      // that error was a stall
  bool discard = false;              // a non-2xx body is read and dropped
  const DownloadOptions* opts = nullptr;
  // The stall watch: bytes received when they last moved, and when.
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
};

// The space check before a body is written: the bytes still to come plus the
// margin must fit on the part file's disk. A figure that cannot be read skips it.
std::optional<std::string> space_shortfall(const Transfer& t, uint64_t to_come) {
  // A bare file name has no parent path, so the current folder's disk is measured instead.
  const fs::path dir = t.part_path->has_parent_path() ? t.part_path->parent_path() : fs::path(".");
  auto free_bytes = t.opts && t.opts->free_bytes ? t.opts->free_bytes(dir) : platform::free_disk_bytes(dir);
  if (!free_bytes) return std::nullopt;
  // With 1000 MiB still to come, 1064 MiB must be free; exactly that much is enough.
  const uint64_t need = to_come + FREE_SPACE_MARGIN_BYTES;
  if (*free_bytes >= need) return std::nullopt;
  return "not enough free space for the models: need " + readable_bytes(need) + ", have " +
         readable_bytes(*free_bytes);
}



// libcurl hands over one header line per call, without a terminating zero. Any return value other
// than the full length would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  // A status line opens a new reply block, so a Content-Range from a redirect reply cannot be
  // taken for the final one's.
  if (line.rfind("HTTP/", 0) == 0) t->content_range.reset();
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    if (ascii_iequal(line.substr(0, colon), "content-range")) {
      // The line ending has to go, because content_range_total refuses values with control
      // characters other than tab.
      std::string value(line.substr(colon + 1));
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      t->content_range = value;
    }
  }
  return size * n;
}

// Decides what the reply means for the part file, once its headers are in.
void decide(Transfer& t, CURL* c) {
  t.decided = true;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  // libcurl reports -1 for an unknown length, which keeps "not announced" apart from an announced
  // length of 0.
  curl_off_t len = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  const uint64_t content_length = len > 0 ? static_cast<uint64_t>(len) : 0;
  if (t.status == 206) {
    auto total = t.content_range ? content_range_total(*t.content_range) : std::nullopt;
    // Content-Length of a 206 covers only the rest of the file. With 400 bytes on disk and 600 to
    // come, a reply without a usable total still gives 1000.
    t.result.total = total ? *total : t.offset + content_length;
    t.result.announced = total.has_value() || len >= 0;
    // Guards the unsigned subtraction below, which would wrap round if the total were smaller than
    // the offset.
    if (t.result.total > t.offset) {
      if (auto short_of = space_shortfall(t, t.result.total - t.offset)) {
        t.error = std::move(*short_of);
        return;
      }
    }
    // Appends to what is there. Without O_CREAT a part file that has vanished is an error rather
    // than a file lacking its beginning, and O_NOFOLLOW refuses a symbolic link in its place.
    t.fd = ::open(t.part_path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (t.fd < 0) {
      t.error = "open " + t.part_path->string() + ": " + errno_text(errno);
      return;
    }
    t.result.start = t.offset;
  } else if (t.status == 416 && t.ranged) {
    t.discard = true;  // the caller deletes the part file and asks again
    return;
  } else if (t.status >= 200 && t.status <= 299) {
    // The body is the whole file here, also when a Range was sent and the server ignored it, so
    // the length is the total.
    t.result.total = content_length;
    t.result.announced = len >= 0;
    // Checked before the part file is emptied, so a refusal loses nothing.
    if (auto short_of = space_shortfall(t, content_length)) {
      t.error = std::move(*short_of);
      return;
    }
    t.fd = ::open(t.part_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (t.fd < 0) {
      t.error = "create " + t.part_path->string() + ": " + errno_text(errno);
      return;
    }
    t.result.start = 0;
  } else {
    // An error page must not end up in the part file, which stays untouched for a later attempt.
    t.discard = true;
    return;
  }
  // Counting starts at the resumed bytes, so on_body's sum is the size of the part file. Refused
  // and discarded replies return earlier and never reach on_start.
  t.result.bytes = t.result.start;
  if (t.listener && t.listener->on_start) t.listener->on_start(t.result.start, t.result.total);
}

// The write callback gets a single user pointer, but decide needs the curl handle as well to ask
// for the status and length.
struct BodyCtx {
  Transfer* t;
  CURL* c;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<BodyCtx*>(user);
  Transfer& t = *ctx->t;
  const size_t len = size * n;
  // The first body piece is the earliest point here at which the final reply's headers are known
  // to be complete.
  if (!t.decided) decide(t, ctx->c);
  // Makes curl_easy_perform fail; get_once then reports t.error instead of curl's general write
  // error.
  if (t.error) return CURL_WRITEFUNC_ERROR;
  if (t.discard) return len;
  size_t done = 0;
  // write may accept less than asked: of 16384 bytes it may take 10000, and the next round offers
  // the remaining 6384.
  while (done < len) {
    const ssize_t w = ::write(t.fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Saved at once, since the string work below may change errno.
      const int err = errno;
      const std::string cause = w == 0 ? "failed to write whole buffer" : errno_text(err);
      t.error = "write " + *t.label + ": " + cause;
      // Only a full disk or an exhausted quota deletes the part file; after other write errors it
      // stays and can be resumed.
      if (w < 0 && (err == ENOSPC || err == EDQUOT)) {
        // A full disk: the part file goes, so the disk is not left full.
        ::close(t.fd);
        // Keeps get_once from closing the same descriptor a second time.
        t.fd = -1;
        std::error_code ec;
        fs::remove(*t.part_path, ec);
      }
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(w);
  }
  t.result.bytes += len;
  if (t.listener && t.listener->on_bytes) t.listener->on_bytes(t.result.bytes);
  return len;
}

// Between pieces and while nothing moves: the caller's stop request and the
// stall limit end the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->opts) return 0;
  if (t->opts->should_stop && t->opts->should_stop()) {
    // A non-zero return aborts the transfer, and this text becomes its error in get_once.
    t->error = platform::CANCELLED_BY_OPERATOR;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // dlnow counts this transfer only, without the resumed bytes. Any change of it restarts the
  // stall clock.
  if (dlnow != t->moved) {
    t->moved = dlnow;
    t->last_move = now;
  } else if (now - t->last_move >= t->opts->stall_limit) {
    // Whole seconds, rounded down: a limit of 1500 ms reads as "1 s" in the message.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->opts->stall_limit).count();
    t->error = "download " + *t->label + ": no data received for " + std::to_string(secs) + " s";
    // Lets get_once return a transient error, unlike a stop request or a disk error.
    t->error_transient = true;
    return 1;
  }
  return 0;
}

// One GET into the part file. Returns the error text, or the transfer's status
// and result in `t`.
Result<void> get_once(const std::string& url, Transfer& t) {
  std::error_code ec;
  const auto size = fs::file_size(*t.part_path, ec);
  // A missing or unreadable part file counts as empty, which leads to a plain request for the
  // whole file.
  t.offset = ec ? 0 : static_cast<uint64_t>(size);
  t.ranged = t.offset > 0;
  CurlHandle c = new_request(url);
  if (!c) return Error::message("download " + *t.label + ": cannot create an HTTP request");
  // Zeroed so that curl_cause can tell when libcurl wrote nothing into it.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  SlistHandle headers;
  if (t.ranged) {
    // A part file of 400 bytes asks for "bytes=400-", from the first missing byte to the end.
    // libcurl does not copy the list, so `headers` must live until the transfer is over.
    headers.reset(curl_slist_append(nullptr, ("Range: bytes=" + std::to_string(t.offset) + "-").c_str()));
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  }
  BodyCtx ctx{&t, c.get()};
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &ctx);
  // Starts the stall clock now, so the time since the Transfer was built does not count.
  t.last_move = std::chrono::steady_clock::now();
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this line neither stop requests nor stalls would be
  // noticed.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c.get());
  // on_body never ran, so the status is still unread and the part file not yet opened.
  if (!t.decided && rc == CURLE_OK) decide(t, c.get());  // empty body
  if (t.fd >= 0) {
    ::close(t.fd);
    t.fd = -1;
  }
  // Comes before the check of rc: when a callback stops the transfer, rc only says that it was
  // stopped, not why.
  if (t.error) return t.error_transient ? Error::transient(*t.error) : Error::message(*t.error);
  if (rc == CURLE_PARTIAL_FILE && !t.discard && t.decided) {
    // The connection closed before the announced length: what arrived stays in
    // the part file, and the size check reports the shortfall.
    t.result.cut = true;
    return {};
  }
  if (rc != CURLE_OK) {
    // The text is built before the handle and its error buffer go out of scope.
    std::string text = "download " + *t.label + ": " + curl_cause(rc, errbuf);
    // No connection, a broken one or a time-out: worth another try later.
    if (curl_failure_is_transient(rc)) return Error::transient(std::move(text));
    return Error::message(std::move(text));
  }
  // Success means only that the exchange ended. The status may still be 404 or 416, so the caller
  // has to check t.status.
  return {};
}

// A file whose size nobody announced is kept only when it looks like the model
// it claims to be; otherwise it is deleted.
Result<void> check_unannounced(const fs::path& part, std::string_view file_name, const std::string& label) {
  // More than model_header_ok looks at, which is at most the first four bytes.
  std::string head(16, '\0');
  size_t got = 0;
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, head.data(), head.size());
    got = n > 0 ? static_cast<size_t>(n) : 0;
    ::close(fd);
  }
  head.resize(got);
  // A file that cannot be opened or read leaves `head` empty, which fails the check like a wrong
  // header does.
  if (model_header_ok(file_name, head)) return {};
  std::error_code ec;
  fs::remove(part, ec);
  const bool onnx = file_name.size() >= 5 && file_name.substr(file_name.size() - 5) == ".onnx";
  return Error::message("download " + label + ": the server announced no size and the file is not " +
                        (onnx ? "an ONNX" : "a GGUF") + " model");
}

}  // namespace

std::mutex& download_file_lock(const fs::path& dest) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  // Guards only the lookup. The file's own mutex is returned unlocked, and the caller locks it.
  std::lock_guard lock(map_mu);
  // Different spellings of one path, such as "models/../models/a" and "models/a", give the same
  // key; symbolic links are not resolved.
  auto key = fs::absolute(dest).lexically_normal().string();
  auto& slot = locks[key];
  // Entries are never erased, so the returned reference stays valid while the process runs.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string model_download_base() {
  const char* env = std::getenv("TESSIVA_MODELS_URL");
  // A variable that is set but empty counts as unset. Trailing slashes are stripped below, so the
  // joined address has just one before "engine".
  std::string base = env && *env ? env : DEFAULT_MODELS_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + MODELS_PATH;
}

bool url_allowed(std::string_view url) { return url_scheme_allowed(std::string(url)); }

// Tests presence only, not size or content. That relies on a download getting its final name only
// after its size or header check.
std::vector<std::string> missing_model_files(const fs::path& models_dir, bool high) {
  std::vector<std::string> out;
  auto check = [&](const char* name) {
    if (!is_model_file(models_dir / name)) out.emplace_back(name);
  };
  for (const char* n : MODEL_FILES_COMMON) check(n);
  if (high) {
    for (const char* n : MODEL_FILES_HIGH) check(n);
  } else {
    for (const char* n : MODEL_FILES_LOW) check(n);
  }
  return out;
}

// Names that give no length are skipped silently, so the sum can be lower than what is later
// downloaded. Both commands use it only as the overall figure they show.
uint64_t remote_total_bytes(const std::string& base, const std::vector<std::string>& names) {
  uint64_t sum = 0;
  for (const auto& name : names) {
    const std::string url = base + "/" + name;
    if (!url_allowed(url)) continue;
    CurlHandle c = new_request(url);
    if (!c) continue;
    // Turns the request into a HEAD, so no model data is transferred.
    curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
    if (curl_easy_perform(c.get()) != CURLE_OK) continue;
    curl_off_t len = -1;
    if (curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      sum += static_cast<uint64_t>(len);
  }
  return sum;
}

std::optional<uint64_t> content_range_total(std::string_view value) {
  for (unsigned char ch : value)
    if (ch != '\t' && (ch < 0x20 || ch > 0x7e)) return std::nullopt;
  const auto slash = value.rfind('/');
  std::string t(trim_ascii(slash == std::string_view::npos ? value : value.substr(slash + 1), " \t\r\n"));
  return parse_u64(t);
}

std::string status_text(long code) {
  static const std::map<long, const char*> phrases = {{100, "Continue"},
                                                      {101, "Switching Protocols"},
                                                      {200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {203, "Non Authoritative Information"},
                                                      {204, "No Content"},
                                                      {205, "Reset Content"},
                                                      {206, "Partial Content"},
                                                      {300, "Multiple Choices"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {303, "See Other"},
                                                      {304, "Not Modified"},
                                                      {307, "Temporary Redirect"},
                                                      {308, "Permanent Redirect"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {402, "Payment Required"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {406, "Not Acceptable"},
                                                      {407, "Proxy Authentication Required"},
                                                      {408, "Request Timeout"},
                                                      {409, "Conflict"},
                                                      {410, "Gone"},
                                                      {411, "Length Required"},
                                                      {412, "Precondition Failed"},
                                                      {413, "Payload Too Large"},
                                                      {414, "URI Too Long"},
                                                      {415, "Unsupported Media Type"},
                                                      {416, "Range Not Satisfiable"},
                                                      {417, "Expectation Failed"},
                                                      {418, "I'm a teapot"},
                                                      {421, "Misdirected Request"},
                                                      {422, "Unprocessable Entity"},
                                                      {423, "Locked"},
                                                      {424, "Failed Dependency"},
                                                      {426, "Upgrade Required"},
                                                      {428, "Precondition Required"},
                                                      {429, "Too Many Requests"},
                                                      {431, "Request Header Fields Too Large"},
                                                      {451, "Unavailable For Legal Reasons"},
                                                      {500, "Internal Server Error"},
                                                      {501, "Not Implemented"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"},
                                                      {505, "HTTP Version Not Supported"},
                                                      {506, "Variant Also Negotiates"},
                                                      {507, "Insufficient Storage"},
                                                      {508, "Loop Detected"},
                                                      {510, "Not Extended"},
                                                      {511, "Network Authentication Required"}};
  // 404 gives "404 Not Found"; a code outside the table, such as 299, keeps its number and gets
  // the placeholder phrase.
  auto it = phrases.find(code);
  return std::to_string(code) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

std::string readable_bytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  // 1536 bytes become 1.5 here and print as "1.5 KiB".
  double v = static_cast<double>(n) / 1024.0;
  size_t unit = 0;
  // Stops at the last unit, so very large sizes stay in TiB instead of reading past the table.
  while (v >= 1024.0 && unit + 1 < std::size(UNITS)) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, UNITS[unit]);
  return buf;
}

bool model_header_ok(std::string_view file_name, std::string_view head) {
  auto ends_with = [&](std::string_view suffix) {
    return file_name.size() >= suffix.size() && file_name.substr(file_name.size() - suffix.size()) == suffix;
  };
  if (ends_with(".bin")) {
    // GGUF, or the older ggml container (its magic 0x67676d6c written little-endian).
    return head.substr(0, 4) == "GGUF" || head.substr(0, 4) == "lmgg";
  }
  if (ends_with(".onnx")) {
    // A ModelProto opens with its IR version (field 1, a one-byte varint in
    // every released version), followed by another of its fields: a varint
    // (wire type 0) or a length-delimited one (wire type 2) numbered 2 to 20.
    if (head.size() < 3) return false;
    // The byte must be below 0x80 in the check below, because a set top bit would mean that the
    // varint goes on.
    const auto version = static_cast<unsigned char>(head[1]);
    const auto next = static_cast<unsigned char>(head[2]);
    // A protobuf tag holds the field number above its three wire type bits. The bytes 08 07 12
    // pass: version 7, then 0x12, which is field 2 with wire type 2.
    const unsigned field = next >> 3;
    const unsigned wire = next & 7;
    return static_cast<unsigned char>(head[0]) == 0x08 && version >= 1 && version < 0x80 && field >= 2 &&
           field <= 20 && (wire == 0 || wire == 2);
  }
  // Other endings have no known header, so such a file is refused when its size was not announced.
  return false;
}

Result<PartFetch> fetch_into_part(const std::string& url, const fs::path& part_path, const std::string& label,
                                  const PartListener& listener, const DownloadOptions& opts,
                                  std::string_view file_name) {
  if (!url_allowed(url))
    return Error::message("download " + label + ": plain http is allowed only for loopback addresses");
  // The stem drops only the last ending: "face-embed-v1.onnx.part" gives "face-embed-v1.onnx",
  // whose ending selects the header check.
  const std::string name = file_name.empty() ? part_path.stem().string() : std::string(file_name);
  auto checked = [&](const PartFetch& got) -> Result<PartFetch> {
    // With an announced size the caller can compare lengths, so only unannounced files need the
    // header check. A cut transfer is left out, because check_unannounced might delete a part file
    // that can still be resumed.
    if (!got.announced && !got.cut) {
      if (auto ok = check_unannounced(part_path, name, label); !ok) return ok.error();
    }
    return got;
  };
  Transfer t;
  t.part_path = &part_path;
  t.label = &label;
  t.listener = &listener;
  t.opts = &opts;
  if (auto r = get_once(url, t); !r) return r.error();
  if (t.ranged && t.status == 416) {
    // The part file cannot be continued (it may already hold the whole file):
    // start over from the first byte.
    std::error_code ec;
    // With the part file gone, get_once finds offset 0 and sends no Range.
    fs::remove(part_path, ec);
    // A fresh Transfer is needed: the first one is already marked as decided and discarding, so
    // its callbacks would drop the new body.
    Transfer again;
    again.part_path = &part_path;
    again.label = &label;
    again.listener = &listener;
    again.opts = &opts;
    if (auto r = get_once(url, again); !r) return r.error();
    // There is no third attempt; a 416 at this point is reported like any other bad status.
    if (again.status < 200 || again.status > 299)
      return Error::message("download " + label + ": HTTP " + status_text(again.status));
    return checked(again.result);
  }
  if (t.status < 200 || t.status > 299) return Error::message("download " + label + ": HTTP " + status_text(t.status));
  return checked(t.result);
}

Result<void> download_missing_models(const std::string& base, const fs::path& models_dir,
                                     const std::vector<std::string>& names, const ProgressFn& progress,
                                     const DownloadOptions& opts) {
  std::error_code ec;
  // A folder that already exists is not an error.
  fs::create_directories(models_dir, ec);
  if (ec) return Error::message("create model dir: " + ec.message());
  const uint64_t n = names.size();
  for (uint64_t i = 0; i < n; ++i) {
    const std::string& name = names[i];
    const fs::path dest = models_dir / name;
    const fs::path part = models_dir / (name + PART_SUFFIX);
    auto report = [&](uint64_t bytes, uint64_t total) {
      if (progress) progress(FileProgress{name, i + 1, n, bytes, total});
    };
    // Held until the end of this round, so the presence check, the fetch and the rename form one
    // step for other callers using this lock.
    std::lock_guard lock(download_file_lock(dest));
    if (is_model_file(dest)) {
      // Another download finished this file while we waited for its lock.
      const uint64_t size = fs::file_size(dest, ec);
      // If the size cannot be read the file still counts as present, reported with zeros.
      report(ec ? 0 : size, ec ? 0 : size);
      continue;
    }
    uint64_t total = 0;
    uint64_t since_report = 0;
    uint64_t last_bytes = 0;
    PartListener listener;
    listener.on_start = [&](uint64_t start, uint64_t t) {
      total = t;
      // Resumed bytes are not counted as newly received; without this the first piece would add
      // the whole earlier part to since_report.
      last_bytes = start;
      if (start > 0) report(start, total);
    };
    listener.on_bytes = [&](uint64_t bytes) {
      // on_bytes gets a running size, so the difference is the new piece. In pieces of 16384
      // bytes, a report follows every 256th.
      since_report += bytes - last_bytes;
      last_bytes = bytes;
      if (since_report >= DOWNLOAD_REPORT_STEP) {
        since_report = 0;
        report(bytes, total);
      }
    };
    auto got = fetch_into_part(base + "/" + name, part, name, listener, opts, name);
    // Files finished earlier in the list keep their final names, so a later call only fetches the
    // rest.
    if (!got) return got.error();
    const PartFetch& fetched = *got;
    // Complete only when the size equals the announced size; an early end of
    // the transfer keeps the part file for the next call to resume.
    if ((fetched.total != 0 || fetched.cut) && fetched.bytes != fetched.total)
      return Error::message("download " + name + ": got " + std::to_string(fetched.bytes) + " bytes, expected " +
                            std::to_string(fetched.total));
    // Both names are in the same folder, so the rename copies no data and readers never see a
    // half-written file under the final name.
    fs::rename(part, dest, ec);
    if (ec) return Error::message("finalise " + dest.string() + ": " + ec.message());
    // Sent whatever since_report holds, so files smaller than the report step are reported too.
    report(fetched.bytes, fetched.total);
  }
  return {};
}

// For files of 100 and 200 bytes, a report of 50 bytes in the second gives 150: the change of
// index adds the first file's 100 to completed_, then the 50 is added.
std::string ModelsProgressTracker::payload(const FileProgress& p) {
  // Indexes start at 1, so 0 means that no file has been reported yet and there is nothing to add.
  if (last_index_ != 0 && p.index != last_index_) completed_ += last_total_;
  last_index_ = p.index;
  // Kept from the latest report, because the file's size is needed only once the next file begins.
  last_total_ = p.total;
  JsonWriter w;
  w.begin_object()
      .key("file")
      .str(p.file)
      .key("index")
      .u64(p.index)
      .key("total_files")
      .u64(p.total_files)
      .key("bytes")
      .u64(completed_ + p.bytes)
      .key("total_bytes")
      .u64(overall_total_)
      .end_object();
  return w.text();
}

// ---- Commands

namespace {

// The tier flag from a fresh graphics probe on the blocking pool.
Result<bool> probe_high(AppState& st) {
  // A copy of the path, which the task captures by value.
  const std::string exe = st.tools.llama_server.string();
  ProbeSources probes;
  probes.listing = &st.device_listing;
  TRY_ASSIGN(probe, run_blocking(*st.runtime, "graphics probe", [exe, probes] { return probe_gpu(exe, probes); }));
  // Exactly 5000 MiB is already high. The figure is the memory free at the moment, so two calls
  // can choose different tiers.
  return probe->free_mib >= VRAM_HIGH_TIER_MIB;
}

Result<JsonText> models_status_command(AppState& st, const Args&) {
  // The setup dialog asks this when it opens: what it leads to (files put in
  // place, a download) deserves a fresh start attempt.
  forget_engine_refusal(st);
  auto high = probe_high(st);
  if (!high) return high.error();
  auto missing = missing_model_files(st.tools.models_dir, *high);
  // The server is asked only when something is missing, so a complete set needs no network.
  const uint64_t total = missing.empty() ? 0 : remote_total_bytes(model_download_base(), missing);
  JsonWriter w;
  w.begin_object()
      .key("missing")
      .str_list(missing)
      .key("total_bytes")
      .u64(total)
      .key("tier")
      .str(*high ? "high" : "low")
      .end_object();
  return w.take();
}

Result<JsonText> download_models_command(AppState& st, const Args&) {
  // Probes again instead of taking the tier from an earlier status call, so the list matches the
  // memory free now.
  auto high = probe_high(st);
  if (!high) return high.error();
  auto missing = missing_model_files(st.tools.models_dir, *high);
  // Nothing to fetch: returns at once and sends neither progress nor done events.
  if (missing.empty()) return json_null();
  const std::string base = model_download_base();
  // Must live as long as the download, since the callback below uses it by reference and it
  // carries the sum from file to file.
  ModelsProgressTracker tracker(remote_total_bytes(base, missing));
  auto bus = st.app.events;
  auto done = download_missing_models(base, st.tools.models_dir, missing, [&](const FileProgress& p) {
    (void)emit_event(*bus, EVENT_MODELS_PROGRESS, tracker.payload(p));
  });
  // A failure goes back as the command's error; no done event is sent and an engine refusal stays
  // remembered.
  if (!done) return done.error();
  forget_engine_refusal(st);
  (void)emit_event(*bus, EVENT_MODELS_DONE, "null");
  return json_null();
}

}  // namespace

// Must run before the page can call either command by name.
void register_models_commands(CommandRegistry& r) {
  r.add(CMD_MODELS_STATUS, &models_status_command);
  r.add(CMD_DOWNLOAD_MODELS, &download_models_command);
}

}  // namespace tessiva::app
