// Application entry and start-up: chooses the host, prepares the data root and
// builds AppState. Command bodies live in their modules; the window code in
// app/platform.
#include "app/lib.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/applog.h"
#include "app/dispatch.h"
#include "app/platform/page.h"
#include "app/platform/paths.h"
#include "app/platform/serve.h"
#include "core/db.h"

namespace tessiva::app {

namespace {

namespace fs = std::filesystem;

void create_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
}

// Ends the engine servers that an earlier run left behind (listed in
// engine.pids). The engine process module provides the reclaim and wires it
// in here; until then nothing is ended and engine.pids is left alone.
void end_abandoned_engine_servers(const fs::path& /*data_root*/) {}

// ---- Maintenance jobs started at launch, each on its own detached thread
// with its own copies of the paths. Their bodies come with the repair, sweep
// and back-fill modules.
void cleanup_tiny_faces_job(fs::path /*db_path*/, fs::path /*thumbs*/) {}
void sweep_stale_temp_dirs_job() {}
void sweep_orphan_crops_job(fs::path /*db_path*/, fs::path /*thumbs*/) {}
void repair_collapse_runs_job(fs::path /*db_path*/) {}
void repair_leaked_labels_job(fs::path /*db_path*/) {}
void backfill_gps_job(fs::path /*db_path*/, fs::path /*ffmpeg*/) {}

// ---- The two start-up tasks, started on the command pool and never awaited.
void launch_update_check_task(AppState& /*st*/) {}
void startup_task(AppState& /*st*/) {}

bool have_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// The native window host. The GTK window module takes over here; until then
// the loopback host is the way to use the application.
int run_window_host(int /*argc*/, char** /*argv*/) {
  if (!have_display()) {
    std::fprintf(stderr, "tessiva: no display found; start the loopback host with `tessiva --serve`\n");
  } else {
    std::fprintf(stderr, "tessiva: the native window is not available in this build; use `tessiva --serve`\n");
  }
  return 1;
}

int run_loopback_host(int argc, char** argv) {
  // SIGTERM and SIGINT are taken by one waiting thread; every thread created
  // from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto opts = platform::parse_serve_args(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "tessiva: %s\nusage: tessiva --serve [--listen 127.0.0.1:PORT] [--test-hooks]\n",
                 opts.error().text().c_str());
    return 2;
  }
  opts->tile_url = platform::tile_url_setting();

  auto bus = std::make_shared<platform::EventBus>();
  auto services = std::make_shared<platform::LoopbackHostServices>();
  auto state = setup_app(AppHandle{bus, services});
  if (!state) {
    std::fprintf(stderr, "tessiva: start-up failed: %s\n", state.error().text().c_str());
    return 1;
  }
  std::shared_ptr<AppState> st = *state;

  platform::LoopbackHost host(*opts, make_invoke_fn(*st), bus, services,
                              [st](const std::string& path) { return asset_in_scope(*st, path); });
  auto port = host.start();
  if (!port) {
    std::fprintf(stderr, "tessiva: %s\n", port.error().text().c_str());
    return 1;
  }

  std::jthread signal_waiter([&host, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    host.stop();
  });

  std::printf("listening http://127.0.0.1:%d/ %s\n", *port, host.token().c_str());
  std::fflush(stdout);
  host.wait();
  // Tasks still running end with the process, as they do when the last window
  // closes; nothing is left to flush (the log writes each line through).
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

Result<std::shared_ptr<AppState>> setup_app(AppHandle app) {
  // 1. Data root.
  TRY_ASSIGN(root, platform::data_root());
  create_folder(*root);
  // 2-4. Log folder, log, banner.
  const fs::path logs = *root / "logs";
  create_folder(logs);
  applog::init(logs / "tessiva.log");
  applog::append_line(STARTUP_BANNER);
  // 5. Cache folder.
  const fs::path thumbs = *root / "thumbs";
  create_folder(thumbs);
  // 6. Engine servers left by an earlier run.
  end_abandoned_engine_servers(*root);

  const fs::path db_path = *root / "catalog.db";
  // 7. Maintenance threads, detached, each with its own copies of the paths.
  try {
    std::thread(cleanup_tiny_faces_job, db_path, thumbs).detach();
    std::thread(sweep_stale_temp_dirs_job).detach();
    std::thread(sweep_orphan_crops_job, db_path, thumbs).detach();
    std::thread(repair_collapse_runs_job, db_path).detach();
    std::thread(repair_leaked_labels_job, db_path).detach();
  } catch (const std::system_error& e) {
    return Error::message(std::string("cannot start a maintenance thread: ") + e.what());
  }
  // 8-10. ffmpeg, the GPS back-fill that needs it, then the other tools.
  fs::path ffmpeg = platform::resolve_ffmpeg();
  try {
    std::thread(backfill_gps_job, db_path, ffmpeg).detach();
  } catch (const std::system_error& e) {
    return Error::message(std::string("cannot start the GPS back-fill thread: ") + e.what());
  }
  auto tools = platform::resolve_tool_paths(*root, std::move(ffmpeg));

  // 11. Application state.
  auto st = make_app_state(*root, std::move(app));
  st->ffmpeg_path = tools.ffmpeg;
  st->whisper_cli_path = tools.whisper_cli;
  st->whisper_model_path = tools.whisper_model;
  st->llama_server_path = tools.llama_server;
  st->models_dir = tools.models_dir;
  st->onnxruntime_path = tools.onnxruntime;
  st->onnx_models_dir = tools.models_dir;

  // 12. Start-up tasks, not awaited.
  AppState* raw = st.get();
  st->runtime->commands().submit([raw] { launch_update_check_task(*raw); });
  st->runtime->commands().submit([raw] { startup_task(*raw); });
  return st;
}

bool asset_in_scope(const AppState& st, const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  if (!platform::is_regular_file(real)) return false;
  // Cache files: anything inside the thumbs folder, after resolving links.
  const fs::path thumbs = fs::canonical(st.thumbs_dir, ec);
  if (!ec) {
    const std::string prefix = thumbs.string() + "/";
    if (real.string().rfind(prefix, 0) == 0) return true;
  }
  // Library files: the path must be one the catalog holds.
  auto db = core::Db::open(st.db_path.string());
  if (!db) return false;
  auto stmt = db->prepare("SELECT 1 FROM media WHERE path = ?1 OR path = ?2 LIMIT 1");
  if (!stmt) return false;
  const std::string real_text = real.string();
  if (!stmt->bind_all(std::string_view(path), std::string_view(real_text))) return false;
  auto row = stmt->step();
  return row.ok() && *row;
}

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--serve") return run_loopback_host(argc, argv);
  }
  if (argc > 1) {
    std::fprintf(stderr, "usage: tessiva [--serve [--listen 127.0.0.1:PORT] [--test-hooks]]\n");
    return 2;
  }
  return run_window_host(argc, argv);
}

}  // namespace tessiva::app
