// The pieces one local language-model server is made of: starting it with a
// reader that keeps the tail of its standard error, a free loopback port, the
// raw health check, the one-line diagnosis of a failed start, and the running
// engine record with its engine.pids file and teardown. Choosing the tier and
// the argument lists, and the start sequence itself, belong to the engine start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/process.h"
#include "core/result.h"

namespace tessiva::app {

// ---- Limits
inline constexpr size_t TAIL_TRIM_BYTES = 8192;  // a tail longer than this after an append...
inline constexpr size_t TAIL_KEEP_BYTES = 4096;  // ...is cut to its last this many bytes
inline constexpr int HEALTH_SOCKET_LIMIT_MS = 500;
inline constexpr int HEALTH_RETRY_PAUSE_MS = 300;
inline constexpr const char* ENGINE_PIDS_FILE = "engine.pids";
// The line of engine.pids that names the process that started the servers.
inline constexpr const char* ENGINE_PIDS_OWNER_PREFIX = "owner ";
inline constexpr const char* NO_OUTPUT_DIAGNOSIS =
    "it produced no output at all, which usually means a required system library is missing";

// ---- Device tier: "high", "low" or "cpu", chosen from the graphics card.
enum class DeviceTier : uint8_t { High = 0, Low = 1, Cpu = 2 };
const char* to_text(DeviceTier t);

// ---- Standard-error tail of one server, shared by its reader thread and the
// holder of the SpawnedServer. Any thread.
class StderrTail {
 public:
  // Appends the line and a "\n"; past TAIL_TRIM_BYTES keeps only the last
  // TAIL_KEEP_BYTES (the cut moves forward to a UTF-8 character boundary).
  void append_line(std::string_view line);
  std::string text() const;

 private:
  mutable std::mutex mu_;  // guards text_
  std::string text_;
};

struct SpawnedServer {
  platform::ChildProcess process;  // dropping it kills and reaps the server
  std::shared_ptr<StderrTail> tail;
};

// Starts `exe` with `args`: stdin and stdout to the null device, stderr to a
// pipe drained by a detached reader thread (tail_engine_stderr). The server
// joins process group `process_group` (0: it leads a new one, <0: ours), and
// dies with the application. Error: "spawn {exe}: {strerror}". Any thread.
Result<SpawnedServer> spawn_llama_server(const std::string& exe, const std::vector<std::string>& args,
                                         pid_t process_group = -1);

// What of a server's standard error reaches the application log. The tail
// keeps every line; the log gets what the server says while it starts, every
// line that reports a failure (is_failure_line), and for each request one line
// with its timings: the "prompt eval time" line and the "eval time" part of
// the next, joined by " | ". The server's per-request chatter (its "slot ",
// "srv " and "que " lines, the progress figures it prints every few seconds of
// a long request, the other timing lines) stays out. One per server; used by
// its reader thread only.
class EngineLogFilter {
 public:
  // The text to log for one line (without the "llama: " prefix), or none.
  std::optional<std::string> take(std::string_view line);

 private:
  std::string pending_prompt_;  // the request's "prompt eval time" line, until its "eval time" line
};

// Body of a server's reader thread: logs the lines EngineLogFilter passes as
// "llama: {line}" and keeps every line in the tail, until the stream ends. A line that is not valid UTF-8 is
// neither logged nor kept, but reading goes on: a reader that stopped would
// leave the server blocked (or killed) on its next write to stderr.
void tail_engine_stderr(std::shared_ptr<StderrTail> tail, platform::UniqueFd fd);

// A TCP port on 127.0.0.1 that was free a moment ago. Errors: "pick a free port:
// {strerror}", "read bound port: {strerror}". Any thread.
Result<uint16_t> pick_free_port();

// Polls GET /health on 127.0.0.1:port every 300 ms until a reply is healthy
// (is_healthy_reply) or limit_secs pass: "engine server on port {port} did not
// become healthy within {limit}s". When `child` is given, a server that has
// exited ends the wait at once: "engine server on port {port} exited before it
// became healthy ({exit code N | signal N})". When `stop` is given and set,
// the wait ends at its next look with "cancelled by operator". Blocks; engine
// start thread.
Result<void> wait_healthy(uint16_t port, uint64_t limit_secs, const platform::ChildProcess* child = nullptr,
                          const std::atomic<bool>* stop = nullptr);

// A health reply counts when it holds at least 12 bytes, begins "HTTP/1.1 200"
// and contains "\"status\":\"ok\"". Pure.
bool is_healthy_reply(std::string_view reply);

inline constexpr size_t DIAGNOSIS_FAILURE_LINES = 6;
inline constexpr size_t DIAGNOSIS_LAST_LINES = 4;
// Whether a server's log line reports an error or a failure: an "E" level line
// ("E ..." or "{time stamp} E ...") or one that holds "error" or "failed" in
// any letter case. Pure.
bool is_failure_line(std::string_view line);
// One line that says why a server failed, from its non-blank stderr lines: the
// last DIAGNOSIS_FAILURE_LINES of the lines before the last that report a
// failure (is_failure_line), then the last line; without any such line, the
// last DIAGNOSIS_LAST_LINES lines. Oldest first, joined by " | ". A server that
// wrote nothing: NO_OUTPUT_DIAGNOSIS. Any thread.
std::string describe_start_failure(const StderrTail& tail);
// "vision server: {error} - {diagnosis}".
std::string format_server_failure(const StderrTail& tail, const std::string& error);

// ---- Text helpers shared by the engine modules (pure)
bool is_valid_utf8(std::string_view s);
std::string utf8_lossy(std::string_view s);  // invalid sequences become U+FFFD

// ---- The running engine. Owned by the engine slot through a unique_ptr and
// destroyed exactly once; never copied or moved.
//
// Job: start the embedding server with process_group 0 (it leads a new group)
// and the vision server with the embedding server's pid, then set `job` to
// ProcessGroup(GroupKiller::pointer(embed pid)).
struct LocalEngine {
  std::string vision_url;  // "http://127.0.0.1:{port}", no trailing slash
  std::string embed_url;
  std::optional<std::string> device;
  platform::ChildProcess vision;
  platform::ChildProcess embed;
  std::optional<std::filesystem::path> pids_path;
  uint64_t gpu_total_mib = 0;
  uint64_t vision_vram_mib = 0;
  uint64_t vision_spill_mib = 0;
  platform::ProcessGroup job;  // declared after the servers: killed before they are reaped
  DeviceTier tier = DeviceTier::Cpu;

  LocalEngine() = default;
  LocalEngine(const LocalEngine&) = delete;
  LocalEngine& operator=(const LocalEngine&) = delete;
  // Teardown: delete engine.pids, end the vision server, then the embedding
  // server, then the whole group; no error is reported.
  ~LocalEngine();

  // Writes engine.pids into `folder` (engine_pids_text with this process as
  // the owner) and sets pids_path even when the write fails. Any thread.
  void write_pids(const std::filesystem::path& folder);

  // The key both servers were started with: from now until the teardown every
  // request to vision_url or embed_url carries it (remember_engine_key). Set
  // once, after the URLs. Never logged.
  void set_api_key(const std::string& key);

 private:
  bool keyed_ = false;  // the URLs' keys are remembered and are forgotten at teardown
};

// The exact content of engine.pids: the vision server's pid, "\n", the
// embedding server's pid, "\n", then "owner {pid} {start ticks}" naming the
// process that started them; no final line break. The pid readers skip the
// owner line. Pure.
std::string engine_pids_text(uint32_t vision_pid, uint32_t embed_pid, const platform::ProcessStamp& owner);

}  // namespace tessiva::app
