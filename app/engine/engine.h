// The local AI engine on demand: the engine start (reclaim, tier, model files,
// the two servers, health waits, placement check and retries) and the engine
// slot's one entry point, ensure_engine, with the reload command. The server
// processes, probes and process listing it builds on live in engine_server,
// sysperf_probe and engine_procs; the status commands in sysperf.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/server.h"
#include "app/engine/sysperf_probe.h"
#include "app/engine/thread_split.h"
#include "core/result.h"

namespace tessiva::app {

struct AppState;
class CommandRegistry;

inline constexpr uint64_t EMBED_HEALTH_LIMIT_SECS = 60;
inline constexpr uint64_t VISION_HEALTH_LIMIT_SECS = 120;
inline constexpr int ENGINE_START_ATTEMPTS = 3;
inline constexpr int SETTLE_POLL_MS = 250;
inline constexpr int SETTLE_CAP_MS = 6000;

// Wire names.
inline constexpr const char* EVENT_ENGINE_DEVICE = "engine:device";
inline constexpr const char* CMD_RELOAD_ENGINE = "reload_engine";

// Stage labels shown to the user.
inline constexpr const char* STAGE_MAKING_ROOM = "Making room on your graphics card";
inline constexpr const char* STAGE_LOOKING = "Looking at your graphics card";
inline constexpr const char* STAGE_SEARCH_ENGINE = "Starting the search engine";
inline constexpr const char* STAGE_READY = "Ready";
inline constexpr const char* STAGE_RETRY = "Not all of the AI model fitted - trying again";
// "Loading the vision model onto {device} - this is the slow part".
std::string loading_stage(const std::optional<std::string>& device);

// Receives each stage label of a start, in order.
using StageReporter = std::function<void(const std::string& label)>;

// ---- Pure rules
// "high" from VRAM_HIGH_TIER_MIB free, else "low" with a device, else "cpu".
DeviceTier choose_tier(const GpuProbe& probe);
// Vision model and projector file names of a tier.
const char* vision_model_file(DeviceTier t);
const char* vision_projector_file(DeviceTier t);
// What both servers' argument lists end with: "-t" and the server's thread
// count, "--api-key" and the start's key.
struct ServerExtras {
  unsigned threads = 1;
  std::string api_key;
};
// The two servers' argument lists.
std::vector<std::string> embed_server_args(const std::filesystem::path& model, uint16_t port,
                                           const ServerExtras& extras);
std::vector<std::string> vision_server_args(const std::filesystem::path& model, const std::filesystem::path& projector,
                                            uint16_t port, DeviceTier tier, const ServerExtras& extras);

// One free-memory reading of the settle wait (nothing: no figure), and the
// pause between readings; seams so the rule can be checked without a card.
struct SettleClock {
  std::function<std::optional<uint64_t>()> reading;
  std::function<void(int ms)> sleep;
  std::function<int64_t()> now_ms;
};
// Waits until three readings in a row are not above the highest seen, at most
// SETTLE_CAP_MS; logs how it ended. Returns the highest reading.
uint64_t settle_graphics_memory(uint64_t total_mib, const SettleClock& clock);

// ---- The start. Blocks for up to minutes; one blocking-pool thread.
struct EngineStartOptions {
  ProbeSources probes;             // where the graphics probes look
  std::optional<DeviceTier> tier;  // the tier whose files were fetched; none: chosen by the probe
  ThreadSplit threads = machine_thread_split();  // the servers' thread counts
  uint64_t embed_health_limit_secs = EMBED_HEALTH_LIMIT_SECS;
  uint64_t vision_health_limit_secs = VISION_HEALTH_LIMIT_SECS;
  // Set while the servers are still waited for: the start ends them and fails
  // with "cancelled by operator".
  std::shared_ptr<std::atomic<bool>> stop;
};
// Reclaims abandoned servers, probes, checks the model files, starts the
// embedding and the vision server in one process group, waits for both to be
// healthy and checks where the vision model landed (three attempts at most
// when it spilled). Errors: "{what} not found: {path}", the port, spawn and
// health texts ("embedding server: ..." / "vision server: ..." with the
// diagnosis), "cancelled by operator" on opts.stop; every server started is
// ended before an error returns.
Result<std::unique_ptr<LocalEngine>> start_engine_servers(const std::string& llama_server_path,
                                                          const std::filesystem::path& models_dir,
                                                          const StageReporter& report,
                                                          const EngineStartOptions& opts = {});

// ---- The engine slot
struct EngineUrls {
  std::string vision_url;
  std::string embed_url;
  // The running engine's tier is "cpu": whoever sends it work sizes that work
  // for the processor alone (smaller pictures and answers, longer waits).
  bool on_cpu = false;
};
// What a caller of ensure_engine is ready to wait for.
struct EngineNeed {
  // Missing model files are downloaded first (true), or the call fails at once
  // with ENGINE_MODELS_MISSING and nothing is fetched (false).
  bool may_download = true;
  // How long to wait for a start under way, its own included (the start then
  // goes on in the background); none: until it ends. Past it the call fails
  // with ENGINE_STILL_STARTING (a transient error).
  std::optional<std::chrono::milliseconds> start_wait;
  // Set: the wait ends, and a download or server start this call runs stops;
  // the error is "cancelled by operator".
  std::shared_ptr<std::atomic<bool>> stop;
};
// What a search is ready to wait for: never a download, a few seconds of a start.
inline constexpr std::chrono::seconds SEARCH_ENGINE_WAIT{5};
EngineNeed search_engine_need();
// How long a failed start answers brief callers without a new attempt.
inline constexpr std::chrono::seconds ENGINE_REFUSAL_MEMORY{5};
inline constexpr const char* ENGINE_STILL_STARTING = "the local AI engine is still starting";
inline constexpr const char* ENGINE_MODELS_MISSING = "the local AI engine's model files are not downloaded yet";

// The running engine's URLs; starts it first when the slot is empty (probe,
// download of the tier's missing files, start, engine.pids, "engine:device").
// One start at a time, run without the slot's lock held: concurrent callers
// wait for it (as `need` allows) and then share the started engine; after a
// failed start the next caller tries again, except that a caller with a
// start_wait gets that start's error at once for ENGINE_REFUSAL_MEMORY
// afterwards (a caller without one always tries, and clears it). Errors: the download's or the
// start's text, ENGINE_STILL_STARTING, ENGINE_MODELS_MISSING, "cancelled by
// operator". Blocks; any thread but the GTK thread and the blocking pool.
Result<EngineUrls> ensure_engine(AppState& st, const EngineNeed& need = {});

// Forgets a failed start, so the next brief caller tries again: the model
// files or the setup may have changed. Any thread.
void forget_engine_refusal(AppState& st);

// Ends the running engine (if any) and starts a new one. Blocks.
Result<void> reload_engine(AppState& st);

// Registers reload_engine and the model and status commands.
void register_engine_commands(CommandRegistry& r);

}  // namespace tessiva::app
