// The application shell's entry: run() chooses the native window or the
// loopback host, setup_app() prepares the data root, log, caches, maintenance
// threads, tool paths and AppState in start-up order. The dispatcher, events,
// log and state live in their own modules.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/platform/asset_scope.h"
#include "app/runtime/app_state.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr const char* STARTUP_BANNER = "=== tessiva 1.1.0 starting ===";

inline constexpr const char* PRINT_COMMANDS_FLAG = "--print-commands";
inline constexpr const char* VERSION_FLAG = "--version";
inline constexpr const char* HELP_FLAG = "--help";

// What a start-up failure prints first on stderr, then ": " and the cause.
inline constexpr const char* STARTUP_FAILURE_TEXT = "error running app";

inline constexpr const char* USAGE_LINE =
    "usage: tessiva [--serve [--listen 127.0.0.1:PORT] [--test-hooks] | --print-commands | --version | --help]";
inline constexpr const char* HELP_TEXT =
    "usage: tessiva [--serve [--listen 127.0.0.1:PORT] [--test-hooks] | --print-commands | --version | --help]\n"
    "\n"
    "Without options Tessiva opens its window. Options:\n"
    "  --serve             run without a window: the page and the back end on 127.0.0.1\n"
    "  --listen 127.0.0.1:PORT\n"
    "                      the port of --serve (any free port when left out)\n"
    "  --test-hooks        with --serve: the hooks the end-to-end tests drive\n"
    "  --print-commands    print the command table as JSON and exit\n"
    "  --version           print the version and exit\n"
    "  --help              print this help and exit";

// Runs the application: with no arguments the native window; with "--serve" the
// loopback host; with "--print-commands", "--version" or "--help" alone, that
// text on stdout and exit code 0 (nothing else starts); anything else, the
// usage line on stderr and exit code 2. One instance runs per data root: a
// second window start asks the first to show its window and exits 0; a second
// host exits 1 with "Tessiva is already running on this library (pid N)". A
// start-up failure prints "error running app: {cause}" and exits 1. Returns
// the process exit code. Main thread only.
int run(int argc, char** argv);

// The asset scope's catalogue check for both hosts: true when `path` is the
// exact path of an item in the catalog at `db_path`. Opens a connection of its
// own per call. A missing catalog admits nothing and is never created here; a
// catalog that cannot be read admits nothing and says why in one stderr line.
// Any thread.
platform::IsCataloguedFn catalogued_path_check(std::filesystem::path db_path);

// The command table as one JSON array, in table order: each command as
// {"name", "mode" ("sync" or "async"), "args": [{"key", "kind"}]}, the kinds
// named "text", "text_list", "count", "process_id", "coordinate", "flag",
// "opt_text" and "opt_flag". Any thread.
std::string command_table_json();

// Start-up, in order: data root, logs folder, log (trimmed), banner, thumbs,
// abandoned engine servers, catalog check, then creation or migration,
// maintenance threads, tool paths, AppState, the two start-up tasks. A
// damaged catalog is refused for the process's life (AppState::catalog_damage
// says why) and neither the maintenance threads nor the start-up task run. Fails only when the data root cannot be
// resolved or a thread cannot be created; every other failure is ignored.
// Main thread, once, before any command is served.
Result<std::shared_ptr<AppState>> setup_app(AppHandle app);

}  // namespace tessiva::app
