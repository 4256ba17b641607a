// Model files of the local AI engine: which files each tier needs, which are
// missing from the model folder, their sizes on the file server, and the
// resumable download of one file (a ".part" file continued with ranged
// requests) and of a list of files with progress reports. The two model
// commands and the engine start use these; the graphics probe is elsewhere.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tessiva::app {

class CommandRegistry;

// ---- Model sets, in checking and download order
inline constexpr std::array<const char*, 5> MODEL_FILES_COMMON = {
    "embed-v1.bin", "face-detect-v1.onnx", "face-embed-v1.onnx", "subject-embed-v1.onnx", "object-detect-v1.onnx"};
inline constexpr std::array<const char*, 2> MODEL_FILES_HIGH = {"vision-hi-v1.bin", "vision-hi-proj-v1.bin"};
inline constexpr std::array<const char*, 2> MODEL_FILES_LOW = {"vision-lo-v1.bin", "vision-lo-proj-v1.bin"};

// Free graphics memory from which the high tier (and its files) is chosen.
inline constexpr uint64_t VRAM_HIGH_TIER_MIB = 5000;
// A long download reports at most about once per this many bytes received.
inline constexpr uint64_t DOWNLOAD_REPORT_STEP = 4'194'304;
inline constexpr const char* PART_SUFFIX = ".part";
// A download during which not one byte arrives for this long is abandoned
// (its part file stays for the next attempt).
inline constexpr std::chrono::seconds DOWNLOAD_STALL_LIMIT{30};
// A download starts only when the disk keeps at least this much free after it.
inline constexpr uint64_t FREE_SPACE_MARGIN_BYTES = 64ull << 20;
// Wire names.
inline constexpr const char* EVENT_MODELS_PROGRESS = "models:progress";
inline constexpr const char* EVENT_MODELS_DONE = "models:done";
inline constexpr const char* CMD_MODELS_STATUS = "models_status";
inline constexpr const char* CMD_DOWNLOAD_MODELS = "download_models";

// Where model files are fetched from: TESSIVA_MODELS_URL (the file server,
// default https://models.quarrow.example) followed by "/engine", without a
// trailing slash. Any thread.
std::string model_download_base();

// Whether `url` may be fetched: https, or plain http to a loopback host
// (127.0.0.1, localhost, [::1]), never with a user-info part; the address is
// read with curl's own parser (url_scheme_allowed). Pure.
bool url_allowed(std::string_view url);

// ---- Files of one tier
// Names of the common set, then the high (or low) set, whose file is not a
// regular file in `models_dir` (links followed), in table order. Never fails.
std::vector<std::string> missing_model_files(const std::filesystem::path& models_dir, bool high);

// Sum of the Content-Length the server announces to a HEAD of each name, in
// order; a request without a reply or without an exact length adds nothing.
// Blocks; never fails.
uint64_t remote_total_bytes(const std::string& base, const std::vector<std::string>& names);

// ---- One file
// The process-wide lock of one downloaded file (by its absolute path): whoever
// writes its part file or renames it into place holds it. Any thread.
std::mutex& download_file_lock(const std::filesystem::path& dest);
// The total of a Content-Range value ("bytes 100-199/1000" → 1000), or none
// (missing, non-printable, "*", unreadable). Pure.
std::optional<uint64_t> content_range_total(std::string_view value);
// "404 Not Found"; a code without a standard phrase gets "<unknown status code>". Pure.
std::string status_text(long code);

// How a download may be stopped, and where it learns the free space.
struct DownloadOptions {
  // No byte for this long ends the download with "download {label}: no data
  // received for {n} s" (a transient error).
  std::chrono::milliseconds stall_limit = DOWNLOAD_STALL_LIMIT;
  // Asked while the transfer runs, also when no byte moves; true ends it at
  // once with platform::CANCELLED_BY_OPERATOR.
  std::function<bool()> should_stop;
  // Free bytes on the disk of a folder; empty: platform::free_disk_bytes. A
  // figure that cannot be read skips the space check.
  std::function<Result<uint64_t>(const std::filesystem::path&)> free_bytes;
};

// "512 B", "1.5 KiB", "64.0 MiB", "2.3 GiB". Pure.
std::string readable_bytes(uint64_t n);
// Whether the first bytes of a model file fit its kind: the GGUF magic (or the
// older ggml one) for ".bin", an ONNX protobuf header (field 1, the IR
// version, then another field of the model) for ".onnx". Pure.
bool model_header_ok(std::string_view file_name, std::string_view head);

// What one fetch of a file into its part file ended with.
struct PartFetch {
  uint64_t start = 0;  // bytes already in the part file that the body continued
  uint64_t total = 0;  // the announced size of the whole file, 0 when unknown
  uint64_t bytes = 0;  // bytes in the part file at the end (start + body)
  bool cut = false;    // the connection closed before the announced length arrived
  bool announced = false;  // the server said how long the file is (0 included)
};
// Callbacks of one fetch: `on_start(start, total)` once the body begins,
// `on_bytes(bytes_so_far)` after each piece written.
struct PartListener {
  std::function<void(uint64_t start, uint64_t total)> on_start;
  std::function<void(uint64_t bytes)> on_bytes;
};
// Starts or resumes the download of `url` into `part_path`: a Range
// "bytes={size}-" when the part file has bytes; 206 appends, another 2xx
// empties the part file and starts from byte 0, a 416 deletes the part file and
// asks once more without a Range. Errors: "download {label}: {cause}",
// "download {label}: HTTP {status}", "open {part}: {cause}", "create {part}: {cause}",
// "write {label}: {cause}". A write that fails for lack of space deletes the
// part file. Before the body is written the announced size still to come plus
// FREE_SPACE_MARGIN_BYTES is compared with the free space: "not enough free
// space for the models: need {X}, have {Y}". The stall and stop rules of
// `opts` hold throughout; a lost connection, a stall or a time-out is a
// transient error. When no size was announced, the file must pass
// model_header_ok for `file_name`, else it is deleted: "download {label}: the
// server announced no size and the file is not a {GGUF|ONNX} model". Blocks;
// the caller holds the file's lock.
Result<PartFetch> fetch_into_part(const std::string& url, const std::filesystem::path& part_path,
                                  const std::string& label, const PartListener& listener = {},
                                  const DownloadOptions& opts = {}, std::string_view file_name = {});

// ---- A list of files
struct FileProgress {
  std::string file;
  uint64_t index = 0;  // 1-based position in the list
  uint64_t total_files = 0;
  uint64_t bytes = 0;  // bytes of this file present so far, resumed ones included
  uint64_t total = 0;  // expected size of this file, 0 when unknown
};
using ProgressFn = std::function<void(const FileProgress&)>;

// Fetches every name into `models_dir` in order, each under its own
// process-wide lock, so two callers never write one file at once (a file
// another caller finished meanwhile is not fetched again). Reports: once at the
// start of a resumed file, after every DOWNLOAD_REPORT_STEP bytes or more, once
// after the rename. A file counts as complete only when its size equals the
// announced size: "download {name}: got {bytes} bytes, expected {total}"; a
// transfer that ends early reads the same way and its part file is kept for
// the next call. Other errors: "create model dir: {cause}", those of
// fetch_into_part, "finalise {path}: {cause}". Stops at the first failure.
// Blocks; any thread but the GTK thread.
Result<void> download_missing_models(const std::string& base, const std::filesystem::path& models_dir,
                                     const std::vector<std::string>& names, const ProgressFn& progress,
                                     const DownloadOptions& opts = {});

// The "models:progress" payload: {"file","index","total_files","bytes","total_bytes"}
// where bytes counts the finished files of the list before this one plus this
// file's bytes. Keeps that sum across calls; one per download_models call.
class ModelsProgressTracker {
 public:
  explicit ModelsProgressTracker(uint64_t overall_total) : overall_total_(overall_total) {}
  std::string payload(const FileProgress& p);

 private:
  uint64_t overall_total_;
  uint64_t completed_ = 0;
  uint64_t last_index_ = 0;
  uint64_t last_total_ = 0;
};

// Registers models_status and download_models.
void register_models_commands(CommandRegistry& r);

}  // namespace tessiva::app
