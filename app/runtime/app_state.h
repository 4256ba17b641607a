// AppState: the one application state, built once by setup_app and shared by
// every command, task and thread until the process ends. It holds paths (never a
// catalog connection: each unit of work opens its own), the engine slots, the
// shared HTTP client, the query-embedding cache, the enrichment flags and
// counter, the cancel flags, the two image-work semaphores and the runtime.
// The engine types are defined by their own modules; here they are only named.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/child.h"
#include "app/platform/host.h"
#include "app/platform/paths.h"
#include "app/runtime/runtime.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

// Defined by the engine, faces, regions and HTTP modules.
struct LocalEngine;
class FaceEngine;
class RegionEngine;
class HttpClient;

// A shared stop request for one long job: false when made; a job keeps its own
// reference, so swapping in a fresh flag never touches a running job's flag.
// A job stopped by it fails with platform::CANCELLED_BY_OPERATOR.
using platform::CancelFlag;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The current cancel flag of one kind of job. Any thread.
class CancelSlot {
 public:
  // A new reference to the current flag.
  CancelFlag token() const {
    std::lock_guard lock(mu_);
    return flag_;
  }
  // Stores a fresh flag and returns it.
  CancelFlag renew() {
    auto fresh = new_cancel_flag();
    std::lock_guard lock(mu_);
    flag_ = fresh;
    return fresh;
  }

 private:
  mutable std::mutex mu_;  // guards flag_
  CancelFlag flag_ = new_cancel_flag();
};

// A slot for a lazily started engine. Hold `mu` for as long as the engine is
// used (one holder at a time; waiters block); the holder may hand the engine to
// the blocking pool and wait for it while holding the lock.
template <class T>
struct EngineSlot {
  std::mutex mu;
  std::shared_ptr<T> engine;  // guarded by mu; empty until first need
  // The ONNX engines' slots are held by a lease rather than by `mu` itself, so
  // the blocking task that loads or uses the engine can hand it back even after
  // its caller stopped waiting (see app/people/engine_slots.h).
  bool leased = false;  // guarded by mu
  std::condition_variable lease_freed;
  // The local AI engine is started outside `mu`, so status readers never wait
  // behind a download or a model load. While one caller starts it, `starting`
  // is true; each start that ends adds 1 to `starts_ended`, leaves its error in
  // `start_error` when it failed, and wakes the callers waiting on `changed`.
  bool starting = false;       // guarded by mu
  uint64_t starts_ended = 0;   // guarded by mu
  std::string start_error;     // guarded by mu
  std::condition_variable changed;
  // A failed start stands for callers that wait only briefly (searches) until
  // `refused_until` on `clock`: a burst of them gets its error at once rather
  // than probing and spawning again. A real start, a model download and the
  // setup dialog clear it.
  std::chrono::steady_clock::time_point refused_until{};  // guarded by mu
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// The engine program's --list-devices output, read once per process and again
// only when the program file changes (its size or modification time); see
// app/engine/sysperf_probe.h. Any thread.
struct DeviceListingMemo {
  std::mutex mu;
  std::string program;                // guarded by mu; the file the output came from
  uintmax_t size_bytes = 0;           // guarded by mu
  int64_t mtime_ns = 0;               // guarded by mu
  std::optional<std::string> output;  // guarded by mu; none: not read yet
};

// Embeddings of recent search queries: at most QUERY_CACHE_SIZE entries, first
// in first out over distinct keys (a hit does not move an entry). Any thread.
class QueryEmbeddingCache {
 public:
  static constexpr size_t QUERY_CACHE_SIZE = 32;

  // A copy of the vector stored for `key`, or none.
  std::optional<std::vector<float>> lookup(std::string_view key) const;
  // Remembers `vec` for `key` unless the key is already present; drops the
  // oldest entry when full.
  void insert(std::string_view key, const std::vector<float>& vec);

 private:
  struct Entry {
    std::string key;
    std::vector<float> vector;
  };
  mutable std::mutex mu_;       // guards entries_
  std::vector<Entry> entries_;  // oldest first
};

// The cache key of a search query: Unicode white space trimmed at both ends,
// then full Unicode lower-casing.
std::string query_cache_key(std::string_view query);

// The handle through which commands reach the windows: events to every page and
// the host's picker/opener. Both outlive AppState.
struct AppHandle {
  std::shared_ptr<platform::EventBus> events;
  std::shared_ptr<platform::HostServices> host;
};

// Held for the whole of a reset: no enrichment worker runs while it lives.
using EnrichmentHold = std::unique_lock<std::timed_mutex>;
// How long a reset waits for a running enrichment run to stop.
inline constexpr std::chrono::milliseconds RESET_STOP_WAIT{30'000};

struct AppState {
  AppHandle app;
  std::filesystem::path data_root;
  std::filesystem::path db_path;
  std::filesystem::path thumbs_dir;
  // The companion programs, the speech model, the model folder and the ONNX
  // Runtime library, as start-up resolved them.
  platform::ToolPaths tools;
  EngineSlot<LocalEngine> engine;
  DeviceListingMemo device_listing;
  EngineSlot<FaceEngine> face_engine;
  // The folder the face and region models are loaded from: tools.models_dir
  // at start (tests point it elsewhere).
  std::filesystem::path onnx_models_dir;
  EngineSlot<RegionEngine> region_engine;
  // What start-up found wrong with the catalog (every open of it is then
  // refused); none when it is sound. Set before any command runs, then only read.
  std::optional<std::string> catalog_damage;
  // The shared HTTP client; set by setup_app once the HTTP module provides one.
  std::shared_ptr<HttpClient> http;
  QueryEmbeddingCache query_cache;
  std::atomic<bool> enrich_running{false};
  std::atomic<uint64_t> enrich_generation{0};
  // Held by the enrichment worker for its whole life, so a run started right
  // after a cancel waits for the cancelled one to let go: never two at once.
  // A reset holds it too (stop_enrichment_for_reset).
  std::timed_mutex enrich_worker_mu;
  // Thumbnail and poster work holds one permit; face crops one of the other.
  std::counting_semaphore<4> media_job_limiter{4};
  std::counting_semaphore<4> face_thumb_limiter{4};
  // Re-encodes of playable video copies running at once (see app/media/video.h).
  std::counting_semaphore<2> transcode_limiter{2};
  // The command pools and the blocking pool.
  std::unique_ptr<Runtime> runtime;

  // The current enrichment cancel flag (a new reference to it). Any thread.
  CancelFlag enrich_cancel_token() const { return enrich_cancel_.token(); }
  // Stores a fresh enrichment cancel flag and returns it. Any thread.
  CancelFlag renew_enrich_cancel() { return enrich_cancel_.renew(); }
  // The same pair for the share upload.
  CancelFlag share_cancel_token() const { return share_cancel_.token(); }
  CancelFlag renew_share_cancel() { return share_cancel_.renew(); }

  platform::EventBus& events() const { return *app.events; }

  // For a reset: when an enrichment worker is running, sets the current
  // enrichment cancel flag (which the people scans share) and waits up to
  // `wait` for the worker to let go; with no worker the flag is left alone.
  // Returns a hold on the worker lock: until it is dropped no run works, and a
  // run started meanwhile waits for it, then sees what the reset left. Error
  // "enrichment is still running; nothing was reset" when the worker does not
  // stop in time. Lets a reset stop the run without knowing the pipeline.
  // Any thread but the run's own.
  Result<EnrichmentHold> stop_enrichment_for_reset(std::chrono::milliseconds wait);

 private:
  CancelSlot enrich_cancel_;
  CancelSlot share_cancel_;
};

// A fresh connection to the state's catalog. Any thread; the caller owns it.
inline Result<core::Catalog> open_catalog(const AppState& st) { return core::Catalog::open(st.db_path.string()); }

// A state with every path under `data_root` (tools unresolved), fresh flags,
// empty slots and its own runtime: for tests and tools that drive commands
// without start-up.
std::shared_ptr<AppState> make_app_state(const std::filesystem::path& data_root, AppHandle app);

}  // namespace tessiva::app
