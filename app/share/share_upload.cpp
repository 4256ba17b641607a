// The share upload run. Each file is streamed from disk in chunks of at most
// SHARE_CHUNK_BYTES straight into the HTTP client's own buffer, so no file is
// ever held whole in memory; the cancel flag is read at every chunk and,
// through the client's stop poll, while a stalled peer reads nothing.
#include "app/share/share_upload.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/base/http_client.h"
#include "app/base/json_writer.h"
#include "app/platform/files.h"
#include "app/runtime/events.h"
#include "core/text.h"

namespace tessiva::app::share {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The body of one upload: the opened file, read chunk by chunk. It hands over
// at most `length` bytes (the Content-Length sent), counts what it hands over
// into the share's `sent` and emits progress at most every interval, counted
// from the share's last event: a share of many small files, each handed over
// faster than the interval, still reports as it goes.
class ProgressBody {
 public:
  ProgressBody(int fd, uint64_t length, std::string path, CancelFlag cancel, std::atomic<uint64_t>& sent,
               Clock::time_point& last_event, platform::EventBus* events, uint64_t total)
      : fd_(fd),
        left_(length),
        path_(std::move(path)),
        cancel_(std::move(cancel)),
        sent_(sent),
        events_(events),
        total_(total),
        last_event_(last_event) {}

  // Fills as much of the client's buffer as it asks for with one read, then
  // takes what was read chunk by chunk (at most SHARE_CHUNK_BYTES each): each
  // chunk is checked against the cancel flag and counted by itself. Handing the
  // client one chunk per call instead costs a round through its event loop per
  // 4 KiB, which halves the upload speed.
  Result<size_t> next(char* buf, size_t cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(cap, left_));
    if (want == 0) return size_t{0};
    ssize_t n;
    do {
      n = ::read(fd_, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      if (cancel_->load()) return Error::message(SHARE_CANCELLED);
      return Error::message("could not read " + path_ + ": " + std::strerror(err));
    }
    const auto got = static_cast<uint64_t>(n);  // 0 at the end: the cancel flag is not looked at then
    for (uint64_t done = 0; done < got;) {
      const uint64_t len = std::min<uint64_t>(SHARE_CHUNK_BYTES, got - done);
      if (cancel_->load()) return Error::message(SHARE_CANCELLED);
      const uint64_t before = sent_.fetch_add(len);
      done += len;
      const auto now = Clock::now();
      // A clock reading before the last event counts as no time passed.
      if (now > last_event_ && now - last_event_ >= SHARE_PROGRESS_INTERVAL) {
        last_event_ = Clock::now();
        emit_share_progress(events_, before + len, total_);
      }
    }
    left_ -= got;
    return static_cast<size_t>(got);
  }

 private:
  int fd_;
  uint64_t left_;
  std::string path_;
  CancelFlag cancel_;
  std::atomic<uint64_t>& sent_;
  platform::EventBus* events_;
  uint64_t total_;
  Clock::time_point& last_event_;  // the share's, shared by its files' bodies
};

// Uploads the file at `path` to `url`: open, size, stream, judge the answer.
Result<void> upload_one(const HttpClient& http, const ShareRequest& req, const std::string& path,
                        const std::string& url, std::atomic<uint64_t>& sent, Clock::time_point& last_event,
                        uint64_t total) {
  // Only the regular file at the catalogued path is sent, never what a link put
  // in its place points to; the length and the bytes come from that descriptor.
  auto opened = platform::open_catalogued_file(path);
  if (!opened) return Error::message("could not read " + path + ": " + opened.error().text());
  const int fd = platform::raw_fd(opened->fd);
  const uint64_t length = opened->size_bytes;

  auto body =
      std::make_shared<ProgressBody>(fd, length, path, req.cancel, sent, last_event, req.events.get(), total);
  HttpStreamRequest put;
  put.method = "PUT";
  put.url = url;
  put.content_length = length;
  put.read = [body](char* buf, size_t cap) { return body->next(buf, cap); };
  put.should_stop = [cancel = req.cancel] { return cancel->load(); };
  put.max_body_bytes = 0;  // the answer's body is never read
  put.connect_timeout = req.timeouts.connect;
  put.stall_timeout = req.timeouts.stall;
  auto resp = http.send_stream(put);
  if (!resp) {
    if (req.cancel->load()) return Error::message(SHARE_CANCELLED);
    return Error::message("upload failed: " + resp.error().text());
  }
  if (req.cancel->load()) return Error::message(SHARE_CANCELLED);
  return judge_upload(*resp, path);
}

HttpRequest json_post(const ShareRequest& req, const char* path, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = req.service_base + path;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  r.max_body_bytes = ANSWER_MAX_BYTES;
  r.connect_timeout = req.timeouts.connect;
  r.stall_timeout = req.timeouts.stall;
  // A cancel reaches the presign and finalize exchanges too, however slowly
  // the service answers.
  r.should_stop = [cancel = req.cancel] { return cancel->load(); };
  return r;
}

}  // namespace

void emit_share_progress(platform::EventBus* events, uint64_t sent, uint64_t total) {
  if (!events) return;
  JsonWriter w;
  w.begin_object().key("sent").u64(sent).key("total").u64(total).end_object();
  (void)emit_event(*events, EVENT_SHARE_PROGRESS, w.take().text);
}

std::vector<ShareFile> list_share_files(const std::vector<std::string>& paths, uint64_t* total_bytes) {
  std::vector<ShareFile> files;
  files.reserve(paths.size());
  uint64_t total = 0;
  for (const auto& p : paths) {
    // Only a regular file is sized: a link put at the path lists as 0, so the
    // size of what it points to never reaches the service.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    const uintmax_t size = !ec && fs::is_regular_file(st) ? fs::file_size(p, ec) : 0;
    ShareFile f{final_component(p).value_or("file"), ec ? 0 : static_cast<uint64_t>(size), mime_for_path(p)};
    total += f.size;
    files.push_back(std::move(f));
  }
  if (total_bytes) *total_bytes = total;
  return files;
}

std::optional<std::string> over_limit_text(size_t files, uint64_t bytes, bool with_key) {
  const uint64_t max_files = with_key ? SHARE_KEY_MAX_FILES : SHARE_MAX_FILES;
  const uint64_t max_bytes = with_key ? SHARE_KEY_MAX_BYTES : SHARE_MAX_BYTES;
  if (files <= max_files && bytes <= max_bytes) return std::nullopt;
  return "share over limit|" + std::to_string(files) + "|" + std::to_string(max_files) + "|" + std::to_string(bytes) +
         "|" + std::to_string(max_bytes);
}

Result<ShareOutcome> upload_bundle(ShareRequest req) {
  if (!req.cancel) req.cancel = new_cancel_flag();
  uint64_t total = 0;
  const std::vector<ShareFile> files = list_share_files(req.paths, &total);
  if (files.empty()) return Error::message(NOTHING_SELECTED);
  const bool with_key = req.api_key && !trim_unicode(*req.api_key).empty();
  if (auto over = over_limit_text(files.size(), total, with_key)) return Error::message(*over);

  // A client for this run alone.
  const HttpClient http;
  auto answer = http.send(json_post(req, PRESIGN_PATH, presign_body(files, req.password, req.api_key, req.note)));
  if (!answer && req.cancel->load()) return Error::message(SHARE_CANCELLED);
  if (!answer) return Error::message("could not reach the share service: " + answer.error().text());
  TRY_ASSIGN(presign, judge_presign(*answer, files.size()));

  std::atomic<uint64_t> sent{0};
  Clock::time_point last_event = Clock::now();
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto ok = upload_one(http, req, req.paths[i], presign->uploads[i].presigned_url, sent, last_event, total);
        !ok)
      return ok.error();
  }
  // Everything was sent, whatever the counter says (a file may have changed).
  emit_share_progress(req.events.get(), total, total);

  auto fin = http.send(json_post(req, FINALIZE_PATH, finalize_body(*presign->upload_token)));
  if (!fin && req.cancel->load()) return Error::message(SHARE_CANCELLED);
  if (!fin) return Error::message("could not finish the upload: " + fin.error().text());
  return judge_finalize(*fin, *presign, req.service_base);
}

}  // namespace tessiva::app::share
