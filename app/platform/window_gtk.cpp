// GTK 3 + WebKitGTK 4.1 window host: windows and their views, from creation
// through their signals to destruction, the main loop and the hop onto the
// GTK thread. Everything here runs on the GTK thread except post_to_ui's
// caller. The command channel, the tessiva:// scheme and the host operations
// live in window_channel.cpp, window_scheme.cpp and window_host_ops.cpp.
#include "app/platform/window_gtk.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "app/config/assets.h"
#include "app/platform/window_view.h"

namespace tessiva::platform {

using namespace gtk_host;

namespace {

// Builds the WebKitGTK windows, keeps their views in a map by label and takes them down when GTK
// destroys them. create() prepares the pool, loop, web context and event subscription, then
// open_window() connects signals whose user data is the raw View pointer. on_destroyed() removes a
// view from the map and quits the loop once the map is empty. Other threads reach the host through
// post_to_ui, and posted closures that use the host first check a weak reference to `alive`.
// open_main() has to come before run(), which returns at once when there is no window.
constexpr const char* EVENT_DESTROYED = "window:destroyed";

// ---- view signals

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return guarded("a navigation decision", FALSE, [&]() -> gboolean {
    auto* v = static_cast<View*>(data);
    // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // Only a navigation in the same view is let through. An application page requested in a new
    // window falls to the ignore below, and the second prefix test keeps it from going to the
    // system's handler.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(target, APP_PREFIX)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Everything else stays out of the view. A link the user followed to the
    // web, mail or telephone goes to the system's handler instead.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) && v->host->ctx->permissions.opener_admits(target) &&
        !starts_with(target, APP_PREFIX)) {
      std::string failure = launch_uri(target);
      if (!failure.empty()) log_line("could not open a link: " + failure);
    }
    return TRUE;
  });
}

// Null tells WebKit that no new view was made, so a page's window.open produces no window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  guarded("a page load", [&] {
    auto* v = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_FINISHED && v->host->opt.on_load_finished) v->host->opt.on_load_finished(v->label);
  });
}

void on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
  guarded("a page restart", [&] {
    auto* v = static_cast<View*>(data);
    log_line("the page of window '" + v->label + "' stopped (reason " + std::to_string(static_cast<int>(reason)) +
             "); reloading");
    // The window and its View outlive the web process; only the page is loaded again, so its
    // script state starts afresh.
    webkit_web_view_reload(web);
  });
}

void on_window_destroy(GtkWidget*, gpointer data) {
  guarded("closing a window", [&] {
    auto* v = static_cast<View*>(data);
    v->host->on_destroyed(v);
  });
}

// ---- the seams for tests: a script in the page and a snapshot

struct PageCall {
  std::function<void(Result<std::string>)> done;
};

void on_page_call(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes back the object that call_in_page released into the user data, so it is freed on each
  // way out of this callback.
  std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
  guarded("a page call", [&] {
    GError* raw_err = nullptr;
    auto value =
        take_ref(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &raw_err));
    ErrorPtr err(raw_err);
    if (!value) return call->done(Error::message(error_text(err, "script failed")));
    // undefined has no JSON form, so a script that returns nothing is reported as the text "null".
    CharPtr text(jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
    call->done(std::string(text ? text.get() : "null"));
  });
}

struct SnapshotCall {
  std::function<void(Result<SnapshotStats>)> done;
};

// The sample grid of a snapshot stops counting colours here.
constexpr size_t MAX_COUNTED_COLOURS = 64;

void on_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  guarded("a snapshot", [&] {
    GError* raw_err = nullptr;
    SurfacePtr surface(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &raw_err));
    ErrorPtr err(raw_err);
    if (!surface) return call->done(Error::message(error_text(err, "snapshot failed")));
    // Cairo may still hold pending drawing; the flush is required before the pixel memory is read
    // directly.
    cairo_surface_flush(surface.get());
    SnapshotStats s;
    s.width = cairo_image_surface_get_width(surface.get());
    s.height = cairo_image_surface_get_height(surface.get());
    int stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* px = cairo_image_surface_get_data(surface.get());
    std::set<uint32_t> colours;
    if (px && s.width > 0 && s.height > 0) {
      // Both loops stop at the cap, so a result of 64 means 64 or more. A page of a single colour
      // is scanned to the end and gives 1.
      for (int y = 0; y < s.height && colours.size() < MAX_COUNTED_COLOURS; ++y) {
        for (int x = 0; x < s.width && colours.size() < MAX_COUNTED_COLOURS; ++x) {
          uint32_t c;
          // Rows are stride bytes apart, which can be more than width * 4. With a stride of 400,
          // the pixel at x = 3, y = 2 starts at byte 2 * 400 + 3 * 4 = 812. The cast makes the row
          // offset pointer-sized, so a large image does not overflow int.
          std::memcpy(&c, px + static_cast<ptrdiff_t>(y) * stride + x * 4, 4);
          colours.insert(c);
        }
      }
    }
    s.distinct_colours = static_cast<int>(colours.size());
    call->done(s);
  });
}

}  // namespace

// ---- post_to_ui

void post_to_ui(std::function<void()> fn) {
  // The task is queued even when the caller is already on the GTK thread, so it never runs inside
  // the call that posts it; on_destroyed depends on that. GLib owns the box after release(), and
  // the destroy notify deletes it whether the task ran or its source was removed first.
  auto box = std::make_unique<std::function<void()>>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("ui task", [&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      box.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Unlike gtk_init, gtk_init_check returns FALSE when there is no display instead of ending the
// process, which lets the caller report it.
bool open_display() { return gtk_init_check(nullptr, nullptr) == TRUE; }

// ---- the host's views

WindowHost::Impl::~Impl() {
  // The order matters. Unsubscribing comes first, then dropping `alive` turns closures already
  // posted to the GTK thread into no-ops, and only then is the pool destroyed. Its destructor
  // joins the workers, so this waits for commands still running, and replies they post meanwhile
  // find `alive` gone.
  if (opt.events && event_sub) opt.events->unsubscribe(event_sub);
  alive.reset();
  pool.reset();
  // The members go in reverse order: the views' content managers before the
  // web context.
}

WindowHost::Impl::View* WindowHost::Impl::find(const std::string& label) {
  auto it = views.find(label);
  return it == views.end() ? nullptr : it->second.get();
}

bool WindowHost::Impl::page_is_ours(View* v) {
  // The URI is null until something has been loaded; such a view does not count as showing our
  // page.
  const char* uri = webkit_web_view_get_uri(v->web);
  return uri && starts_with(uri, APP_PREFIX);
}

bool WindowHost::Impl::allowed(View* v, std::string_view operation) {
  // The view's current page is checked at each call, so a window that has left the application's
  // pages is judged as such at once.
  return ctx->permissions.allows(v->label, page_is_ours(v), operation);
}

WindowHost::Impl::View* WindowHost::Impl::open_window(const std::string& label, const std::string& url,
                                                      const std::string& title, int width, int height, int min_width,
                                                      int min_height) {
  auto view = std::make_unique<View>();
  View* v = view.get();
  v->label = label;
  v->host = this;
  // One content manager per view, so a message always names its window.
  v->ucm = take_ref(webkit_user_content_manager_new());
  // Needs v->ucm to be set, and runs before the view exists so that the handler is in place when
  // the first page loads.
  connect_script_channel(v);

  auto settings = take_ref(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Floating until the window takes it: the window owns the view.
  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                                        v->ucm.get(), "settings", settings.get(), nullptr));
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(on_decide_policy), v);
  g_signal_connect(v->web, "create", G_CALLBACK(on_create), v);
  g_signal_connect(v->web, "load-changed", G_CALLBACK(on_load_changed), v);
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);
  connect_file_drops(v);

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(v->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(v->window), width, height);
  GdkGeometry hints{};
  hints.min_width = min_width;
  hints.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // A 16 by 16 RGBA image with 8 bits a channel: a row is 16 * 4 = 64 bytes, 1024 in total. The
  // pixbuf does not copy the pixels, so the context's buffer must outlive it.
  auto icon = take_ref(gdk_pixbuf_new_from_data(ctx->window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 64,
                                                nullptr, nullptr));
  gtk_window_set_icon(GTK_WINDOW(v->window), icon.get());
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
  g_signal_connect(v->window, "destroy", G_CALLBACK(on_window_destroy), v);

  // Moving the unique_ptr leaves the View at the same address, so the pointer already given to the
  // signal handlers stays valid.
  views[label] = std::move(view);
  gtk_widget_show_all(v->window);
  webkit_web_view_load_uri(v->web, url.c_str());
  return v;
}

void WindowHost::Impl::on_destroyed(View* v) {
  // Copied because the label is still needed for the map lookup and the event after the view has
  // been given up.
  std::string label = v->label;
  if (v->ucm) {
    // WebKit may hold its own reference to the content manager, so dropping ours is not enough:
    // the handlers carrying v must be disconnected first, or a late message could reach a freed
    // View.
    g_signal_handlers_disconnect_by_data(v->ucm.get(), v);
    webkit_user_content_manager_unregister_script_message_handler(v->ucm.get(), HANDLER_NAME);
    v->ucm.reset();
  }
  // Null marks the view as closed; deliver, call_in_page and snapshot test `web`, while quit and
  // the destructor test `window`.
  v->web = nullptr;
  v->window = nullptr;
  // The view's callbacks may still be on the stack: free it later.
  auto it = views.find(label);
  if (it != views.end()) {
    // std::function needs a copyable closure, hence shared_ptr. The posted task does nothing
    // itself; the View is freed when that closure is destroyed, after the current callbacks have
    // returned.
    std::shared_ptr<View> doomed(std::move(it->second));
    views.erase(it);
    post_to_ui([doomed] {});
  }
  // Emitted after the view has left the map, so with two windows open only the remaining one can
  // be sent the event.
  if (opt.events) opt.events->emit(EVENT_DESTROYED, json{{"label", label}}.dump());
  // The loop may not be running yet, or may already have been told to quit, hence the check.
  if (views.empty() && loop && g_main_loop_is_running(loop.get())) g_main_loop_quit(loop.get());
}

// ---- WindowHost

WindowHost::WindowHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowHost::~WindowHost() {
  // Disconnecting first keeps on_destroyed from running during teardown: no destroyed event is
  // emitted and the map is not changed while it is being walked.
  for (auto& [label, v] : impl_->views)
    if (v->window) g_signal_handlers_disconnect_by_data(v->window, v.get());
  std::vector<GtkWidget*> windows;
  for (auto& [label, v] : impl_->views)
    if (v->window) windows.push_back(v->window);
  for (auto* w : windows) gtk_widget_destroy(w);
}

Result<std::unique_ptr<WindowHost>> WindowHost::create(WindowHostOptions options) {
  if (!options.context) return Error::message("the window host needs the application context");
  auto impl = std::make_unique<Impl>();
  // Taken before the options are moved from on the next line.
  impl->ctx = options.context;
  impl->opt = std::move(options);
  impl->pool = std::make_unique<WorkerPool>(COMMAND_WORKERS);
  impl->loop.reset(g_main_loop_new(nullptr, FALSE));
  impl->tile_template = config::tile_url_template();
  impl->csp = config::content_security_policy(ASSET_ORIGIN, config::url_origin(impl->tile_template));

  // Website data (local storage, caches) persists in the data root.
  std::string data_dir = impl->opt.data_root + "/webview";
  // The cache lies inside the data folder, so the single mkdir below creates both.
  std::string cache_dir = data_dir + "/cache";
  g_mkdir_with_parents(cache_dir.c_str(), 0700);
  auto data = take_ref(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                       cache_dir.c_str(), nullptr));
  impl->web_context = take_ref(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(impl->web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The scheme has to be registered on the context before a view loads an application page.
  impl->register_scheme();

  if (impl->opt.events) {
    Impl* raw = impl.get();
    std::weak_ptr<int> alive_w = impl->alive;
    // Events may be emitted on another thread, so each is copied and carried over to the GTK
    // thread. `alive` is tested there, the same thread that destroys the host, so raw cannot go
    // away between the test and its use.
    impl->event_sub = impl->opt.events->subscribe([raw, alive_w](const Event& ev) {
      post_to_ui([raw, alive_w, ev] {
        if (alive_w.lock()) raw->deliver_all(ev);
      });
    });
  }
  return std::unique_ptr<WindowHost>(new WindowHost(std::move(impl)));
}

void WindowHost::open_main() {
  const auto& w = impl_->ctx->main_window;
  std::string url = impl_->opt.start_url.empty() ? std::string(APP_PREFIX) + w.page : impl_->opt.start_url;
  impl_->open_window(w.label, url, w.title, w.width, w.height, w.min_width, w.min_height);
  if (impl_->opt.on_main_open) {
    Impl* raw = impl_.get();
    std::weak_ptr<int> alive_w = impl_->alive;
    std::string label = w.label;
    // The callback can be called long after this returns, from any thread. It therefore keeps the
    // label and not a View pointer, and looks the window up when it runs; if that window has
    // closed, nothing happens.
    impl_->opt.on_main_open([raw, alive_w, label] {
      post_to_ui([raw, alive_w, label] {
        if (!alive_w.lock()) return;
        if (auto* v = raw->find(label); v && v->window) gtk_window_present(GTK_WINDOW(v->window));
      });
    });
  }
}

int WindowHost::run() {
  // With no window nothing would ever reach the quit in on_destroyed, so the loop is not entered.
  if (!impl_->views.empty()) g_main_loop_run(impl_->loop.get());
  return 0;
}

void WindowHost::quit() {
  // Collected first because each gtk_widget_destroy runs on_destroyed synchronously, which erases
  // from `views` and would invalidate an iterator over it.
  std::vector<GtkWidget*> windows;
  for (auto& [label, v] : impl_->views)
    if (v->window) windows.push_back(v->window);
  for (auto* w : windows) gtk_widget_destroy(w);
  // Closing the last window has normally quit the loop already; this covers a loop that runs with
  // no window left to close.
  if (g_main_loop_is_running(impl_->loop.get())) g_main_loop_quit(impl_->loop.get());
}

void WindowHost::call_in_page(const std::string& label, const std::string& body,
                              std::function<void(Result<std::string>)> done) {
  View* v = impl_->find(label);
  // Here `done` runs before call_in_page returns; otherwise it runs later on the GTK thread, from
  // on_page_call. The body is run as the body of an async function, so it must use `return` to
  // hand back a value.
  if (!v || !v->web) return done(Error::message("no window labelled " + label));
  auto call = std::make_unique<PageCall>(PageCall{std::move(done)});
  webkit_web_view_call_async_javascript_function(v->web, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_page_call, call.release());
}

void WindowHost::snapshot(const std::string& label, std::function<void(Result<SnapshotStats>)> done) {
  View* v = impl_->find(label);
  if (!v || !v->web) return done(Error::message("no window labelled " + label));
  // The released object is owned by on_snapshot from here on; the request has no cancellable.
  auto call = std::make_unique<SnapshotCall>(SnapshotCall{std::move(done)});
  webkit_web_view_get_snapshot(v->web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, call.release());
}

int run_native_window(WindowHostOptions options) {
  if (!open_display()) {
    std::fprintf(stderr, "%s\n", NO_DISPLAY_MESSAGE);
    return 1;
  }
  // The display must be open before this, since create() already makes WebKit objects. The host
  // lives until this function returns, so its destructor runs after the loop has ended.
  auto host = WindowHost::create(std::move(options));
  if (!host) {
    std::fprintf(stderr, "tessiva: %s\n", host.error().text().c_str());
    return 1;
  }
  (*host)->open_main();
  return (*host)->run();
}

}  // namespace tessiva::platform
