// Application entry and start-up: chooses the host, prepares the data root and
// builds AppState. Command bodies live in their modules; the window code in
// app/platform.
#include "app/shell/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/base/applog.h"
#include "app/base/json_writer.h"
#include "app/config/assets.h"
#include "app/config/context.h"
#include "app/runtime/dispatch.h"
#include "app/engine/processes.h"
#include "app/base/http_client.h"
#include "app/shell/catalog_health.h"
#include "app/shell/startup_jobs.h"
#include "app/platform/files.h"
#include "app/platform/instance.h"
#include "app/platform/paths.h"
#include "app/platform/serve.h"
#include "app/platform/user_temp.h"
#include "app/platform/window_gtk.h"
#include "app/shell/updater.h"
#include "core/catalog.h"
#include "core/db.h"

namespace tessiva::app {

namespace {

namespace fs = std::filesystem;

void create_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
}

// Ends the engine servers that an earlier run left behind (listed in
// engine.pids): only those still running our own llama-server, which is
// resolved here because the tool paths come later in start-up.
void end_abandoned_engine_servers(const fs::path& data_root) {
  end_abandoned_servers(data_root, platform::resolve_tool("engine/llama-server", "llama-server").string());
}

// ---- Maintenance jobs started at launch, each on its own detached thread
// with its own copies of the paths.
void cleanup_tiny_faces_job(fs::path db_path, fs::path thumbs) {
  cleanup_tiny_faces(db_path.string(), thumbs.string(), stderr_sink());
}
void sweep_stale_temp_dirs_job() {
  auto dir = platform::user_temp_dir();
  if (dir) sweep_stale_temp_dirs(*dir, stderr_sink());
}
void sweep_orphan_crops_job(fs::path db_path, fs::path thumbs) {
  sweep_orphan_crops(db_path.string(), thumbs.string(), stderr_sink());
}
void finish_people_texts_job(fs::path db_path) { finish_people_texts(db_path.string(), stderr_sink()); }
void repair_collapse_runs_job(fs::path db_path) { repair_collapse_runs(db_path.string(), stderr_sink()); }
void repair_leaked_labels_job(fs::path db_path) { repair_leaked_labels(db_path.string(), stderr_sink()); }
void backfill_gps_job(fs::path db_path, fs::path ffmpeg) {
  backfill_gps(db_path.string(), ffmpeg_gps_prober(ffmpeg.string()), stderr_sink());
}

// ---- The two start-up tasks, started on the command pool and never awaited.
void launch_update_check_task(AppState& st) { launch_update_check(st); }
void startup_task(AppState& st) { app::startup_task(st, startup_steps(), stderr_sink()); }

// Start-up failures say what failed, after the text users and tools know.
int report_startup_failure(const Error& e) {
  std::fprintf(stderr, "%s: %s\n", STARTUP_FAILURE_TEXT, e.text().c_str());
  return 1;
}

// Takes this library's instance lock, creating the data root first. The
// caller keeps the claim until the process exits; the kernel releases the
// lock however the process ends.
Result<platform::InstanceClaim> claim_this_library() {
  TRY_ASSIGN(root, platform::data_root());
  create_folder(*root);
  return platform::claim_instance(*root);
}

// The native window: the application context (built on its own thread with
// an 8 MiB stack), then start-up, then the GTK main loop until the last window
// closes. Without a display it says how to use the loopback host instead.
int run_window_host() {
  const config::AppContext context = config::build_app_context_on_thread();
  if (!platform::open_display()) {
    std::fprintf(stderr, "%s\n", platform::NO_DISPLAY_MESSAGE);
    return 1;
  }
  // One instance per library: a second start brings the first one's window
  // forward instead of running beside it.
  auto claim = claim_this_library();
  if (!claim) return report_startup_failure(claim.error());
  if (!claim->held()) {
    if (auto root = platform::data_root(); root && platform::request_show(*root)) return 0;
    std::fprintf(stderr, "%s\n", platform::already_running_message(claim->running_pid).c_str());
    return 1;
  }
  auto bus = std::make_shared<platform::EventBus>();
  auto state = setup_app(AppHandle{bus, platform::make_native_host_services()});
  if (!state) return report_startup_failure(state.error());
  std::shared_ptr<AppState> st = *state;
  platform::WindowHostOptions options;
  options.context = &context;
  options.data_root = st->data_root.string();
  options.is_catalogued = catalogued_path_check(st->db_path);
  if (st->app.host) platform::set_native_reveal_scope(*st->app.host, options.data_root, options.is_catalogued);
  options.invoke = make_invoke_fn(*st);
  options.events = bus.get();
  options.on_main_open = [root = st->data_root](std::function<void()> show_main) {
    if (auto r = platform::listen_for_show_requests(root, std::move(show_main)); !r)
      applog::stderr_line("instance: " + r.error().text());
  };
  const int code = platform::run_native_window(std::move(options));
  // Tasks still running end with the process, as they always have; the
  // engine's servers end with it, so their pid file goes now.
  forget_own_engine_pids(st->data_root);
  std::fflush(stderr);
  _exit(code);
}

// SIGTERM and SIGINT become one byte on this pipe; a waiting thread stops
// the host. Any thread may take the signal, so no signal mask is relied on.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_stop_pipe[1], &b, 1);
}

int run_loopback_host(int argc, char** argv) {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "tessiva: cannot create the stop pipe\n");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto opts = platform::parse_serve_args(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "tessiva: %s\nusage: tessiva --serve [--listen 127.0.0.1:PORT] [--test-hooks]\n",
                 opts.error().text().c_str());
    return 2;
  }
  opts->tile_url = config::tile_url_template();
  opts->favicon_ico = platform::ico_from_rgba16(config::build_app_context_on_thread().window_icon_rgba);

  // One instance per library: a second host would end the first one's engine.
  auto claim = claim_this_library();
  if (!claim) return report_startup_failure(claim.error());
  if (!claim->held()) {
    std::fprintf(stderr, "%s\n", platform::already_running_message(claim->running_pid).c_str());
    return 1;
  }

  auto bus = std::make_shared<platform::EventBus>();
  auto services = std::make_shared<platform::LoopbackHostServices>();
  auto state = setup_app(AppHandle{bus, services});
  if (!state) return report_startup_failure(state.error());
  std::shared_ptr<AppState> st = *state;
  opts->data_root = st->data_root.string();
  opts->is_catalogued = catalogued_path_check(st->db_path);

  platform::LoopbackHost host(*opts, make_invoke_fn(*st), bus, services);
  auto port = host.start();
  if (!port) {
    std::fprintf(stderr, "tessiva: %s\n", port.error().text().c_str());
    return 1;
  }

  std::jthread signal_waiter([&host] {
    char b;
    while (::read(g_stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    host.stop();
  });

  // The first line is the one tools read; the second is the address to open.
  std::printf("listening http://127.0.0.1:%d/ %s\n", *port, host.token().c_str());
  std::printf("open http://127.0.0.1:%d/?token=%s in a browser\n", *port, host.token().c_str());
  std::fflush(stdout);
  host.wait();
  // Tasks still running end with the process, as they do when the last window
  // closes; nothing is left to flush (the log writes each line through). The
  // engine's servers end with the process, so their pid file goes now.
  forget_own_engine_pids(st->data_root);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

platform::IsCataloguedFn catalogued_path_check(fs::path db_path) {
  return [db_path = std::move(db_path)](const std::string& path) {
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return false;
    auto cat = core::Catalog::open(db_path.string());
    if (!cat) {
      applog::stderr_line("asset scope: cannot open the catalog: " + cat.error().text());
      return false;
    }
    auto known = cat->is_catalogued_path(path);
    if (!known) {
      applog::stderr_line("asset scope: cannot read the catalog: " + known.error().text());
      return false;
    }
    return *known;
  };
}

Result<std::shared_ptr<AppState>> setup_app(AppHandle app) {
  // 1. Data root, private to its user: its folder and the application's folder
  // above it 0700, and modes that an earlier version left open repaired.
  TRY_ASSIGN(root, platform::data_root());
  // A private root was made private with everything in it, so only a root an
  // earlier version left open costs a walk of the whole tree.
  const bool was_private = platform::is_private_folder(*root) && platform::is_private_folder(root->parent_path());
  create_folder(*root);
  const size_t repaired = was_private ? 0 : platform::make_tree_private(root->parent_path());
  if (repaired > 0) {
    std::fprintf(stderr, "setup: made %zu files and folders of the data root private\n", repaired);
  }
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

  // The catalog is checked, then created or migrated here, once, before any
  // other thread opens it; a failure is reported and every command then
  // answers its error. A damaged catalog is refused for the life of the
  // process and kept as it is, and nothing that writes to it is started.
  const fs::path db_path = *root / "catalog.db";
  const std::optional<std::string> damage = examine_catalog(*root, db_path, CATALOG_CHECK_BUDGET);
  if (damage) {
    core::refuse_catalog(db_path.string(), REFUSAL_PREFIX + *damage);
    applog::stderr_line("catalog: " + db_path.string() + " is damaged and is left untouched: " + *damage);
  } else if (auto cat = core::Catalog::open(db_path.string()); !cat) {
    const std::string line = "catalog: cannot open " + db_path.string() + ": " + cat.error().text();
    std::fprintf(stderr, "%s\n", line.c_str());
    applog::append_line(line);
  } else {
    mark_catalog_opened(*root);
  }
  // 7. Maintenance threads, detached, each with its own copies of the paths.
  if (!damage) try {
    std::thread(cleanup_tiny_faces_job, db_path, thumbs).detach();
    std::thread(sweep_stale_temp_dirs_job).detach();
    std::thread(sweep_orphan_crops_job, db_path, thumbs).detach();
    std::thread(repair_collapse_runs_job, db_path).detach();
    std::thread(repair_leaked_labels_job, db_path).detach();
    std::thread(finish_people_texts_job, db_path).detach();
  } catch (const std::system_error& e) {
    return Error::message(std::string("cannot start a maintenance thread: ") + e.what());
  }
  // 8-10. ffmpeg, the GPS back-fill that needs it, then the other tools.
  fs::path ffmpeg = platform::resolve_ffmpeg();
  if (!damage) try {
    std::thread(backfill_gps_job, db_path, ffmpeg).detach();
  } catch (const std::system_error& e) {
    return Error::message(std::string("cannot start the GPS back-fill thread: ") + e.what());
  }
  auto tools = platform::resolve_tool_paths(*root, std::move(ffmpeg));

  // 11. Application state with the shared HTTP client.
  auto st = make_app_state(*root, std::move(app));
  st->http = std::make_shared<HttpClient>();
  st->tools = std::move(tools);
  st->onnx_models_dir = st->tools.models_dir;
  st->catalog_damage = damage;

  // 12. Start-up tasks, not awaited.
  AppState* raw = st.get();
  st->runtime->commands().submit([raw] { launch_update_check_task(*raw); });
  if (!damage) st->runtime->commands().submit([raw] { startup_task(*raw); });
  return st;
}

static std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::TextList: return "text_list";
    case ArgKind::Count: return "count";
    case ArgKind::ProcessId: return "process_id";
    case ArgKind::Coordinate: return "coordinate";
    case ArgKind::Flag: return "flag";
    case ArgKind::OptText: return "opt_text";
    case ArgKind::OptFlag: return "opt_flag";
  }
  return "unknown";
}

std::string command_table_json() {
  JsonWriter w;
  w.begin_array();
  for (const CommandSpec& c : command_specs()) {
    w.begin_object().key("name").str(c.name).key("mode").str(c.mode == CommandMode::Sync ? "sync" : "async");
    w.key("args").begin_array();
    for (const ArgSpec& a : c.args)
      w.begin_object().key("key").str(a.key).key("kind").str(arg_kind_name(a.kind)).end_object();
    w.end_array().end_object();
  }
  w.end_array();
  return w.text();
}

// Writes the command table to stdout; 0 when all of it was written.
static int print_commands() {
  const std::string text = command_table_json() + "\n";
  const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  return ok ? 0 : 1;
}

int run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == PRINT_COMMANDS_FLAG) return print_commands();
  if (argc == 2 && std::string_view(argv[1]) == VERSION_FLAG) {
    std::printf("tessiva %.*s\n", static_cast<int>(config::APP_VERSION.size()), config::APP_VERSION.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::string_view(argv[1]) == HELP_FLAG) {
    std::printf("%s\n", HELP_TEXT);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The library is private: the catalog, log, caches and models are created
  // for this user alone.
  platform::make_new_files_private();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--serve") return run_loopback_host(argc, argv);
  }
  if (argc > 1) {
    std::fprintf(stderr, "%s\n", USAGE_LINE);
    return 2;
  }
  return run_window_host();
}

}  // namespace tessiva::app
