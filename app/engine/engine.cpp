// The engine start and the engine slot. The start runs on one blocking-pool
// thread while ensure_engine holds the slot, so two starts never overlap and at
// most one LocalEngine exists.
#include "app/engine/engine.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "app/engine/engine_http.h"
#include "app/engine/engine_log.h"
#include "app/engine/thread_split.h"
#include "app/engine/processes.h"
#include "app/engine/events.h"
#include "app/platform/child.h"
#include "app/platform/paths.h"
#include "app/runtime/events.h"
#include "app/base/json_writer.h"
#include "app/engine/models.h"
#include "app/runtime/runtime.h"
#include "app/engine/sysperf.h"

namespace tessiva::app {
namespace fs = std::filesystem;

namespace {

constexpr int SETTLE_READINGS_IN_A_ROW = 3;
constexpr int PORT_PICK_TRIES = 8;

std::string loopback_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Two distinct free ports: the first for the embedding server, the second for
// the vision server (a port freed by the first pick may come back).
Result<std::pair<uint16_t, uint16_t>> pick_two_ports() {
  auto first = pick_free_port();
  if (!first) return first.error();
  for (int i = 0; i < PORT_PICK_TRIES; ++i) {
    auto second = pick_free_port();
    if (!second) return second.error();
    if (*second != *first) return std::make_pair(*first, *second);
  }
  return Error::message("pick a free port: no second free port");
}

void reclaim_abandoned(const std::string& llama_server_path) {
  uint64_t sum = 0;
  for (const auto& row : list_llama_servers({}, llama_server_path)) {
    if (!row.orphan) continue;
    // Only our own llama-server run by our user is ended automatically.
    auto ended = reclaim_llama_server(row.pid, llama_server_path);
    if (ended) {
      sum += row.mem_mb;
      engine_log("engine: reclaimed " + std::to_string(row.mem_mb) + " MB from an abandoned AI engine (pid " +
                 std::to_string(row.pid) + ", " + row.image + ")");
    } else {
      engine_log("engine: could not end pid " + std::to_string(row.pid) + " - " + ended.error().text());
    }
  }
  if (sum > 0)
    engine_log("engine: " + std::to_string(sum) + " MB of graphics memory was being held by abandoned AI engines");
}

SettleClock machine_clock(const ProbeSources& probes, uint64_t total_mib) {
  SettleClock c;
  c.reading = [probes, total_mib]() -> std::optional<uint64_t> {
    if (auto f = nvidia_free_mib(probes)) return f;
    if (total_mib == 0) return std::nullopt;
    auto used = adapter_used_mib(probes);
    if (!used) return std::nullopt;
    return *used > total_mib ? 0 : total_mib - *used;
  };
  c.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  c.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return c;
}

// One attempt: a started, healthy engine, or the error that ends the start.
Result<std::unique_ptr<LocalEngine>> start_attempt(const std::string& exe, const fs::path& models_dir,
                                                   const StageReporter& report, const EngineStartOptions& opts) {
  report(STAGE_MAKING_ROOM);
  reclaim_abandoned(exe);
  report(STAGE_LOOKING);
  const GpuProbe probe = probe_gpu(exe, opts.probes);
  DeviceTier tier = choose_tier(probe);
  if (opts.tier) {
    // The tier whose files were fetched is the tier that starts; without a
    // device now, the low files run on the processor.
    tier = *opts.tier;
    if (tier == DeviceTier::Low && !probe.device) tier = DeviceTier::Cpu;
  }

  const fs::path vision_model = models_dir / vision_model_file(tier);
  const fs::path projector = models_dir / vision_projector_file(tier);
  const fs::path embed_model = models_dir / "embed-v1.bin";
  const std::pair<const char*, const fs::path*> files[] = {
      {"vision model", &vision_model}, {"mmproj (vision projector)", &projector}, {"embedding model", &embed_model}};
  for (const auto& [what, path] : files)
    if (!platform::is_regular_file(*path)) return Error::message(std::string(what) + " not found: " + path->string());

  auto ports = pick_two_ports();
  if (!ports) return ports.error();
  const auto [embed_port, vision_port] = *ports;

  // Each start has its own key: the servers refuse every request without it
  // (their health check aside), so no web page can use them.
  const ServerExtras embed_extras{opts.threads.embed, new_engine_api_key()};
  const ServerExtras vision_extras{opts.threads.vision, embed_extras.api_key};

  // The embedding server leads a new process group and the vision server joins
  // it: the group is the job that ends both.
  auto embed = spawn_llama_server(exe, embed_server_args(embed_model, embed_port, embed_extras), 0);
  if (!embed) return embed.error();
  auto vision = spawn_llama_server(exe, vision_server_args(vision_model, projector, vision_port, tier, vision_extras),
                                   embed->process.pid);
  if (!vision) return vision.error();  // dropping `embed` ends the embedding server

  auto engine = std::make_unique<LocalEngine>();
  const pid_t group = embed->process.pid;
  engine->embed = std::move(embed->process);
  engine->vision = std::move(vision->process);
  engine->job = platform::ProcessGroup(platform::GroupKiller::pointer(group));
  engine->embed_url = loopback_url(embed_port);
  engine->vision_url = loopback_url(vision_port);
  engine->set_api_key(embed_extras.api_key);
  engine->device = probe.device;
  engine->tier = tier;
  engine->gpu_total_mib = probe.total_mib;
  const auto embed_tail = embed->tail;
  const auto vision_tail = vision->tail;

  report(STAGE_SEARCH_ENGINE);
  const std::atomic<bool>* stop = opts.stop.get();
  auto cancelled = [&] { return stop && stop->load(); };
  if (auto ok = wait_healthy(embed_port, opts.embed_health_limit_secs, &engine->embed, stop); !ok) {
    if (cancelled()) return Error::message(platform::CANCELLED_BY_OPERATOR);  // dropping `engine` ends both servers
    const std::string diagnosis = describe_start_failure(*embed_tail);
    engine.reset();
    return Error::message("embedding server: " + ok.error().text() + " - " + diagnosis);
  }
  report(loading_stage(probe.device));
  if (auto ok = wait_healthy(vision_port, opts.vision_health_limit_secs, &engine->vision, stop); !ok) {
    if (cancelled()) return Error::message(platform::CANCELLED_BY_OPERATOR);
    const std::string text = format_server_failure(*vision_tail, ok.error().text());
    engine.reset();
    return Error::message(text);
  }

  auto mem = process_gpu_mib(static_cast<uint32_t>(engine->vision.pid), opts.probes);
  if (!mem) {
    engine_log("engine: could not read graphics memory counters");
  } else if (is_spilled(mem->dedicated_mib, mem->shared_mib)) {
    engine->vision_vram_mib = mem->dedicated_mib;
    engine->vision_spill_mib = mem->shared_mib;
    engine_log("engine: WARNING - " + std::to_string(mem->shared_mib) +
               " MiB of the vision model is in system memory, not on the graphics card. Generation will be several "
               "times slower. Something else is using the card.");
  } else {
    engine->vision_vram_mib = mem->dedicated_mib;
    engine_log("engine: vision model is on the graphics card (" + std::to_string(mem->dedicated_mib) +
               " MiB there,                      " + std::to_string(mem->shared_mib) + " MiB shared - within normal)");
  }
  report(STAGE_READY);
  return engine;
}

}  // namespace

std::string loading_stage(const std::optional<std::string>& device) {
  return "Loading the vision model onto " + (device ? *device : std::string("this machine")) +
         " - this is the slow part";
}

DeviceTier choose_tier(const GpuProbe& probe) {
  if (probe.free_mib >= VRAM_HIGH_TIER_MIB) return DeviceTier::High;
  if (probe.device) return DeviceTier::Low;
  return DeviceTier::Cpu;
}

const char* vision_model_file(DeviceTier t) { return t == DeviceTier::High ? "vision-hi-v1.bin" : "vision-lo-v1.bin"; }
const char* vision_projector_file(DeviceTier t) {
  return t == DeviceTier::High ? "vision-hi-proj-v1.bin" : "vision-lo-proj-v1.bin";
}

namespace {

void append_extras(std::vector<std::string>& a, const ServerExtras& extras) {
  a.insert(a.end(), {"-t", std::to_string(extras.threads), "--api-key", extras.api_key});
}

}  // namespace

std::vector<std::string> embed_server_args(const fs::path& model, uint16_t port, const ServerExtras& extras) {
  std::vector<std::string> a = {"-m",     model.string(), "--embedding", "--host", "127.0.0.1",
                                "--port", std::to_string(port), "-c",     "2048",   "-b",
                                "2048",   "-ub",          "2048",        "--pooling", "mean"};
  append_extras(a, extras);
  return a;
}

std::vector<std::string> vision_server_args(const fs::path& model, const fs::path& projector, uint16_t port,
                                            DeviceTier tier, const ServerExtras& extras) {
  std::vector<std::string> a = {"-m",     model.string(), "--mmproj", projector.string(),
                                "--host", "127.0.0.1",    "--port",   std::to_string(port),
                                "-c",     "4096",         "-ngl",     tier == DeviceTier::Cpu ? "0" : "99"};
  if (tier == DeviceTier::Cpu) a.emplace_back("--no-mmproj-offload");
  append_extras(a, extras);
  return a;
}

uint64_t settle_graphics_memory(uint64_t total_mib, const SettleClock& clock) {
  (void)total_mib;  // the reading closure already knows the total
  const int64_t start = clock.now_ms();
  uint64_t highest = 0;
  int count = 0;
  for (;;) {
    if (clock.now_ms() - start >= SETTLE_CAP_MS) {
      engine_log("engine: graphics memory still moving after " + std::to_string(SETTLE_CAP_MS) +
                 " ms, carrying on with " + std::to_string(highest) + " MiB free");
      return highest;
    }
    auto reading = clock.reading();
    if (!reading) return highest;
    if (*reading > highest) {
      highest = *reading;
      count = 0;
    } else if (count == SETTLE_READINGS_IN_A_ROW - 1) {
      engine_log("engine: graphics memory settled at " + std::to_string(highest) + " MiB free after " +
                 std::to_string(clock.now_ms() - start) + " ms");
      return highest;
    } else {
      ++count;
    }
    clock.sleep(SETTLE_POLL_MS);
  }
}

Result<std::unique_ptr<LocalEngine>> start_engine_servers(const std::string& llama_server_path,
                                                          const fs::path& models_dir, const StageReporter& report,
                                                          const EngineStartOptions& opts) {
  for (int attempt = 1;; ++attempt) {
    auto started = start_attempt(llama_server_path, models_dir, report, opts);
    if (!started) return started.error();
    std::unique_ptr<LocalEngine> engine = std::move(*started);
    if (!is_spilled(engine->vision_vram_mib, engine->vision_spill_mib)) return engine;
    if (attempt >= ENGINE_START_ATTEMPTS) {
      engine_log("engine: still " + std::to_string(engine->vision_spill_mib) + " MiB in system memory after " +
                 std::to_string(attempt) + " attempts - the card does not have room. Continuing anyway.");
      return engine;
    }
    engine_log("engine: attempt " + std::to_string(attempt) + " left " + std::to_string(engine->vision_spill_mib) +
               " MiB in system memory, retrying");
    report(STAGE_RETRY);
    const uint64_t total = engine->gpu_total_mib;
    engine.reset();
    settle_graphics_memory(total, machine_clock(opts.probes, total));
  }
}

// ---- The engine slot

namespace {

EngineUrls urls_of(const LocalEngine& e) { return EngineUrls{e.vision_url, e.embed_url, e.tier == DeviceTier::Cpu}; }

void emit_stage(platform::EventBus& bus, const std::string& label) { (void)emit_engine_stage(bus, EngineStage{label}); }

}  // namespace

EngineNeed search_engine_need() {
  EngineNeed need;
  need.may_download = false;
  need.start_wait = SEARCH_ENGINE_WAIT;
  return need;
}

namespace {

bool stopped(const EngineNeed& need) { return need.stop && need.stop->load(); }

// Probe, download of the tier's missing files, and the start of the servers,
// all on the calling thread and without the slot's lock.
Result<std::unique_ptr<LocalEngine>> start_engine_now(AppState& st, const EngineNeed& need) {
  const std::string exe = st.tools.llama_server.string();
  auto bus = st.app.events;
  ProbeSources probes;
  probes.listing = &st.device_listing;
  const GpuProbe probe = probe_gpu(exe, probes);
  const bool high = probe.free_mib >= VRAM_HIGH_TIER_MIB;
  const DeviceTier tier = choose_tier(probe);

  auto missing = missing_model_files(st.tools.models_dir, high);
  if (!missing.empty()) {
    if (!need.may_download) return Error::message(ENGINE_MODELS_MISSING);
    emit_stage(*bus, "Downloading " + std::to_string(missing.size()) + " model files - one time only");
    DownloadOptions opts;
    if (need.stop) opts.should_stop = [stop = need.stop] { return stop->load(); };
    auto done = download_missing_models(
        model_download_base(), st.tools.models_dir, missing,
        [&](const FileProgress& p) {
          const uint64_t percent = p.total == 0 ? 0 : p.bytes * 100 / p.total;
          emit_stage(*bus, "Downloading " + p.file + " (" + std::to_string(p.index) + " of " +
                               std::to_string(p.total_files) + ") - " + std::to_string(percent) + "%");
        },
        opts);
    if (!done) return done.error();
  }
  if (stopped(need)) return Error::message(platform::CANCELLED_BY_OPERATOR);

  StageReporter reporter = [bus](const std::string& label) {
    engine_log("engine: " + label);
    emit_stage(*bus, label);
  };
  EngineStartOptions opts;
  opts.probes = probes;
  opts.tier = tier;
  opts.stop = need.stop;
  auto started = start_engine_servers(exe, st.tools.models_dir, reporter, opts);
  if (!started) engine_log("engine: FAILED TO START - " + started.error().text());
  return started;
}

// Puts a started engine into the slot (or records why the start failed) and
// wakes every caller waiting for the start.
void finish_start(AppState& st, Result<std::unique_ptr<LocalEngine>> started) {
  auto bus = st.app.events;
  std::shared_ptr<LocalEngine> engine;
  if (started) {
    engine = std::shared_ptr<LocalEngine>(std::move(*started));
    engine_log("machine: " + std::to_string(std::thread::hardware_concurrency()) + " logical core(s)");
    const ThreadSplit split = machine_thread_split();
    engine_log("engine: threads - vision " + std::to_string(split.vision) + ", embeddings " +
               std::to_string(split.embed) + ", speech " + std::to_string(split.whisper) + ", faces " +
               std::to_string(split.onnx) + " (of " + std::to_string(split.cores) + " usable cores)");
    engine_log("engine: running on " + (engine->device ? *engine->device : std::string("CPU - no GPU found")) +
               " (tier " + to_text(engine->tier) + ")");
    if (st.db_path.has_parent_path()) engine->write_pids(st.db_path.parent_path());
    JsonWriter w;
    w.begin_object().key("tier").str(to_text(engine->tier)).key("device").opt_str(engine->device).end_object();
    (void)emit_event(*bus, EVENT_ENGINE_DEVICE, w.text());
  }
  std::lock_guard lock(st.engine.mu);
  st.engine.starting = false;
  ++st.engine.starts_ended;
  if (engine) {
    st.engine.engine = std::move(engine);
    st.engine.start_error.clear();
    st.engine.refused_until = {};
  } else {
    st.engine.start_error = started.error().text();
    // A start the operator cancelled says nothing about the next one.
    if (st.engine.start_error != platform::CANCELLED_BY_OPERATOR)
      st.engine.refused_until = st.engine.clock() + ENGINE_REFUSAL_MEMORY;
  }
  st.engine.changed.notify_all();
}

// Any failure of a start task, as the start's own error.
Result<std::unique_ptr<LocalEngine>> guarded_start(AppState& st, const EngineNeed& need) {
  try {
    return start_engine_now(st, need);
  } catch (const std::exception& e) {
    return Error::message(std::string("engine start failed: ") + e.what());
  } catch (...) {
    return Error::message("engine start failed");
  }
}

}  // namespace

Result<EngineUrls> ensure_engine(AppState& st, const EngineNeed& need) {
  using Clock = std::chrono::steady_clock;
  constexpr auto LOOK_EVERY = std::chrono::milliseconds(100);
  EngineSlot<LocalEngine>& slot = st.engine;
  std::unique_lock lock(slot.mu);
  const auto deadline = need.start_wait ? Clock::now() + *need.start_wait : Clock::time_point::max();
  const uint64_t ended_before = slot.starts_ended;
  for (;;) {
    if (slot.engine) return urls_of(*slot.engine);
    if (slot.starting) {
      // Waiting for a start: its end, the caller's stop or the caller's limit.
      if (stopped(need)) return Error::message(platform::CANCELLED_BY_OPERATOR);
      if (Clock::now() >= deadline) return Error::transient(ENGINE_STILL_STARTING);
      slot.changed.wait_until(lock, std::min(deadline, Clock::now() + LOOK_EVERY));
      continue;
    }
    // A start that ended while a short-waiting caller waited: its error stands
    // for this call too, rather than a second start right away.
    if (need.start_wait && slot.starts_ended != ended_before) {
      return Error::message(slot.start_error);
    }
    break;
  }
  // A start refused a moment ago answers a brief caller at once: a burst of
  // searches with the engine down probes and spawns nothing. A caller that
  // waits for a real start tries again whatever was remembered.
  if (need.start_wait && slot.clock() < slot.refused_until) return Error::message(slot.start_error);
  if (!need.start_wait) slot.refused_until = {};
  slot.starting = true;
  if (need.start_wait) {
    // A caller that may wait only briefly hands the start to the blocking pool
    // and waits for it as any other caller would; the start goes on without it.
    const EngineNeed background{need.may_download, std::nullopt, nullptr};
    st.runtime->blocking().submit([&st, background] { finish_start(st, guarded_start(st, background)); });
    for (;;) {
      if (slot.engine) return urls_of(*slot.engine);
      if (!slot.starting) return Error::message(slot.start_error);
      if (Clock::now() >= deadline) return Error::transient(ENGINE_STILL_STARTING);
      slot.changed.wait_until(lock, deadline);
    }
  }
  lock.unlock();
  auto started = run_blocking(*st.runtime, "engine", [&st, need] { return guarded_start(st, need); });
  const bool ok = started.ok();
  const std::string error = ok ? std::string() : started.error().text();
  const bool transient = !ok && started.error().kind() == Error::Kind::Transient;
  finish_start(st, std::move(started));
  if (!ok) return transient ? Error::transient(error) : Error::message(error);
  lock.lock();
  if (slot.engine) return urls_of(*slot.engine);
  return Error::message("the local AI engine stopped right after its start");
}

void forget_engine_refusal(AppState& st) {
  std::lock_guard lock(st.engine.mu);
  st.engine.refused_until = {};
}

Result<void> reload_engine(AppState& st) {
  {
    std::unique_lock lock(st.engine.mu);
    if (!st.engine.engine) return {};
    engine_log("engine: operator asked for a reload");
    std::shared_ptr<LocalEngine> old = std::move(st.engine.engine);
    old.reset();  // engine.pids goes, both servers end
  }
  auto urls = ensure_engine(st);
  if (!urls) return urls.error();
  return {};
}

namespace {

Result<JsonText> reload_engine_command(AppState& st, const Args&) {
  if (auto r = reload_engine(st); !r) return r.error();
  return json_null();
}

}  // namespace

void register_engine_commands(CommandRegistry& r) { r.add(CMD_RELOAD_ENGINE, &reload_engine_command); }

}  // namespace tessiva::app
