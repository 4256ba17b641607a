// The window host's shared inside, private to app/platform/window_*.cpp: one
// View per window, the host's state (WindowHost::Impl), the pending page
// reply, the command workers and the catch-all every GTK and WebKit callback
// runs its body in. The public contract stays window_gtk.h. GTK thread unless
// a comment says otherwise.
//   window_gtk.cpp        windows and views: creation, signals, destruction, the main loop
//   window_channel.cpp    the page's command channel, replies and events
//   window_scheme.cpp     tessiva://app and tessiva://asset
//   window_host_ops.cpp   picker, opener, reveal, window operations, file drops
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform/handles.h"
#include "app/platform/window_gtk.h"

namespace tessiva::platform {

namespace gtk_host {

using json = nlohmann::ordered_json;

inline constexpr std::string_view APP_PREFIX = "tessiva://app/";
inline constexpr std::string_view ASSET_ORIGIN = "tessiva://asset";
inline constexpr const char* SCHEME = "tessiva";
inline constexpr const char* HANDLER_NAME = "invoke";
inline constexpr int COMMAND_WORKERS = 4;

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One "window: <text>" line on stderr. Any thread.
void log_line(std::string_view text);

// Writes "window: <what> failed: <cause>" on stderr without allocating, so it
// is safe inside a catch handler. Any thread.
inline void report_failure(const char* what, const char* cause) noexcept {
  std::fprintf(stderr, "window: %s failed: %s\n", what, cause);
}

// The catch-all of every GTK, GLib and WebKit callback: runs `body` and turns
// an exception into one stderr line naming `what`; the callback then answers
// `fallback`. No exception crosses into C code.
template <class R, class F>
R guarded(const char* what, R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    report_failure(what, e.what());
  } catch (...) {
    report_failure(what, "unknown exception");
  }
  return fallback;
}
template <class F>
void guarded(const char* what, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    report_failure(what, e.what());
  } catch (...) {
    report_failure(what, "unknown exception");
  }
}

// One window and its web view.
struct View {
  std::string label;
  GtkWidget* window = nullptr;               // owned by GTK as a toplevel
  WebKitWebView* web = nullptr;              // child of window
  GObjectPtr<WebKitUserContentManager> ucm;  // one per view, so a message names its window
  WindowHost::Impl* host = nullptr;
  bool file_drag = false;      // an outside file drag is over the view
  bool awaiting_drop = false;  // drag-drop asked for the dropped URIs
};

// Connects `handler` to `signal` of `instance` with `closure` as its data. The
// closure is deleted when the handler goes (disconnected, or the instance
// finalized), so it neither leaks nor dangles.
template <class T>
gulong connect_owned(gpointer instance, const char* signal, GCallback handler, std::unique_ptr<T> closure) {
  return g_signal_connect_data(
      instance, signal, handler, closure.release(), [](gpointer data, GClosure*) { delete static_cast<T*>(data); },
      GConnectFlags(0));
}

// ---- replies to the page: {"ok": <reply>} or {"error": "<text>"} as JSON text
std::string envelope(const InvokeReply& r);
std::string ok_envelope(const json& v);
std::string error_envelope(const std::string& text);

// The page's pending reply: answered exactly once, on the GTK thread. Shared
// between the GTK thread and the command workers.
class PageReply {
 public:
  // GTK thread. Holds its own references to the context and the reply.
  PageReply(JSCContext* ctx, WebKitScriptMessageReply* reply);
  // Any thread. A request nobody answered still gets an answer, on the GTK
  // thread (the last holder may be a worker).
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // GTK thread. The envelope goes as one JSON text value that the page parses:
  // structured values lose their key order on the way to the page. A second
  // call does nothing.
  void send(const std::string& envelope_json);

  struct Pending {
    GObjectPtr<JSCContext> ctx;
    ScriptReplyPtr reply;
  };

 private:
  std::unique_ptr<Pending> pending_;  // null once answered
};

// The command workers: commands run here, never on the GTK thread. Any thread
// may submit; a task's exception becomes one stderr line.
class WorkerPool {
 public:
  explicit WorkerPool(int n);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void submit(std::function<void()> fn);

 private:
  void loop();
  std::mutex mu_;  // guards queue_, stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// ---- helpers of the host operations (window_host_ops.cpp)
// Opens `uri` with the system's default handler; empty on success, else the reason.
std::string launch_uri(const std::string& uri);
// Wires a view's outside file drags to the page's drag-and-drop events.
void connect_file_drops(View* v);

// ---- the command channel (window_channel.cpp)
// Registers the view's "invoke" message handler and connects it.
void connect_script_channel(View* v);

}  // namespace gtk_host

struct WindowHost::Impl {
  using View = gtk_host::View;
  using PageReply = gtk_host::PageReply;
  using json = gtk_host::json;

  WindowHostOptions opt;
  const config::AppContext* ctx = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  std::map<std::string, std::unique_ptr<View>> views;
  std::shared_ptr<int> alive = std::make_shared<int>(0);  // posted closures check it
  uint64_t event_sub = 0;
  MainLoopPtr loop;
  std::unique_ptr<gtk_host::WorkerPool> pool;
  std::string tile_template;
  std::string csp;

  ~Impl();

  View* find(const std::string& label);
  static bool page_is_ours(View* v);
  bool allowed(View* v, std::string_view operation);

  // ---- windows (window_gtk.cpp)
  View* open_window(const std::string& label, const std::string& url, const std::string& title, int width, int height,
                    int min_width, int min_height);
  void on_destroyed(View* v);

  // ---- page messages and events (window_channel.cpp)
  void handle_message(View* v, const std::string& message_json, std::shared_ptr<PageReply> reply);
  void deliver(View* v, const std::string& name, const std::string& payload_json);
  void deliver_all(const Event& ev);

  // ---- host operations (window_host_ops.cpp)
  void host_operation(View* v, const std::string& name, const json& args, std::shared_ptr<PageReply> reply);
  void reveal(std::vector<std::string> paths, std::shared_ptr<PageReply> reply);

  // ---- the tessiva:// scheme (window_scheme.cpp)
  void register_scheme();
  void serve(WebKitURISchemeRequest* req);
  void serve_app(WebKitURISchemeRequest* req, const std::string& path);
  void serve_asset(WebKitURISchemeRequest* req, const std::string& query);
};

}  // namespace tessiva::platform
