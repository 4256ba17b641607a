// The native window host: GTK 3 windows with WebKitGTK views showing the
// embedded front end over the tessiva:// scheme, the page's command channel
// (script messages with replies), events to every live view, and the host
// operations the page may ask for (folder picker, opener, reveal, the viewer
// window, file drops). Commands themselves belong to the dispatcher behind
// InvokeFn. No GTK or WebKit type appears in this header: the host's inside is
// window_view.h, private to app/platform/window_*.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/config/context.h"
#include "app/platform/asset_scope.h"
#include "app/platform/host.h"
#include "core/result.h"

namespace tessiva::platform {

// Runs `fn` on the GTK thread (the main loop's thread). Any thread; never
// blocks. `fn` runs once, later, even when called from the GTK thread.
void post_to_ui(std::function<void()> fn);

// Opens the display. Main thread, once. False (and nothing changed) when no
// display can be opened.
bool open_display();

struct WindowHostOptions {
  const config::AppContext* context = nullptr;  // outlives the host
  std::string data_root;                        // website data in data_root/webview; thumbs/ for the asset scope
  IsCataloguedFn is_catalogued;                 // the asset scope's catalogued items
  InvokeFn invoke;                              // runs every command
  EventBus* events = nullptr;                   // back-end events; outlives the host
  // The address the main window loads first ("tessiva://app/index.html" when empty).
  std::string start_url;
  // Called on the GTK thread when a window's page has finished loading.
  std::function<void(const std::string& label)> on_load_finished;
  // Called once on the GTK thread after the main window opened, with a
  // function (any thread) that brings the main window to the front.
  std::function<void(std::function<void()> show_main)> on_main_open;
};

// The statistics of a view's snapshot (tests look for a drawn page).
struct SnapshotStats {
  int width = 0, height = 0;
  int distinct_colours = 0;  // counted on a sample grid, capped at 64
};

class WindowHost {
 public:
  // GTK thread, after open_display(). Registers the scheme and the window
  // classes; opens no window yet.
  static Result<std::unique_ptr<WindowHost>> create(WindowHostOptions options);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // GTK thread. Opens the main window on its page.
  void open_main();
  // GTK thread. Runs the main loop until the last window closes or quit().
  // Returns the process exit code (0).
  int run();
  // GTK thread. Closes every window and ends run().
  void quit();

  // ---- seams for tests and benchmarks (GTK thread)
  // Runs `body` as an async function in the window's page (it may await) and
  // hands back its JSON result or the script error.
  void call_in_page(const std::string& label, const std::string& body, std::function<void(Result<std::string>)> done);
  // Takes a snapshot of the visible part of the window's view.
  void snapshot(const std::string& label, std::function<void(Result<SnapshotStats>)> done);

  struct Impl;

 private:
  explicit WindowHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The host services of the native window for the back end (open_logs, and
// any command that opens or reveals): the folder picker, the opener and the
// file manager, reached through GTK and D-Bus. Any thread; GTK work hops to
// the GTK thread.
std::shared_ptr<HostServices> make_native_host_services();
// What their reveal may show (check_reveal_paths); until this is called it
// shows nothing. No effect on other services. Any thread.
void set_native_reveal_scope(HostServices& services, std::string data_root, IsCataloguedFn is_catalogued);

// The message shown when `tessiva` finds no display.
inline constexpr const char* NO_DISPLAY_MESSAGE =
    "tessiva: no display available to open the window; run `tessiva --serve` to use the loopback host instead";

// The whole native application: opens the display (or prints why it cannot
// and returns 1), builds the host, opens "main" and runs until the last window
// closes. Main thread.
int run_native_window(WindowHostOptions options);

}  // namespace tessiva::platform
