// GTK 3 + WebKitGTK 4.1 window host. Everything here runs on the GTK thread
// except the command bodies, which run on a small worker pool and come back
// through post_to_ui. Replies and events reach the page as values
// (jsc_value_new_from_json, arguments of call_async_javascript_function),
// never as script text built from data.
#include "app/platform/window_gtk.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/platform/asset_scope.h"

namespace tessiva::platform {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view APP_ORIGIN = "tessiva://app";
constexpr std::string_view APP_PREFIX = "tessiva://app/";
constexpr std::string_view ASSET_ORIGIN = "tessiva://asset";
constexpr const char* SCHEME = "tessiva";
constexpr const char* HANDLER_NAME = "invoke";
constexpr int COMMAND_WORKERS = 4;
// A bounded Range request is answered from memory up to this size; longer
// ones are shortened (the reply's Content-Range says what was sent).
constexpr uint64_t MAX_BOUNDED_RANGE_BYTES = 16ull * 1024 * 1024;
constexpr const char* EVENT_DRAG_DROP = "window:drag-drop";
constexpr const char* EVENT_DESTROYED = "window:destroyed";

// The page installs this function; an event that arrives before it exists is dropped.
constexpr const char* DELIVER_EVENT_JS =
    "if (typeof window.__tessivaEvent === 'function') "
    "window.__tessivaEvent(name, payload === '' ? null : JSON.parse(payload));";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void log_line(const std::string& s) { std::fprintf(stderr, "window: %s\n", s.c_str()); }

// Commands run here, never on the GTK thread.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this](std::stop_token st) { loop(st); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.request_stop();
  }
  void submit(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void loop(std::stop_token) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        fn();
      } catch (const std::exception& e) {
        log_line(std::string("command task failed: ") + e.what());
      } catch (...) {
        log_line("command task failed");
      }
    }
  }
  std::mutex mu_;  // guards queue_, stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

std::string envelope(const InvokeReply& r) {
  if (r.ok) return "{\"ok\":" + (r.body.empty() ? std::string("null") : r.body) + "}";
  return json{{"error", r.body}}.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string ok_envelope(const json& v) { return json{{"ok", v}}.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string error_envelope(const std::string& text) {
  return json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The page's pending reply: answered exactly once, on the GTK thread.
class PageReply {
 public:
  PageReply(JSCContext* ctx, WebKitScriptMessageReply* reply)
      : ctx_(JSC_CONTEXT(g_object_ref(ctx))), reply_(webkit_script_message_reply_ref(reply)) {}
  // A request nobody answered still gets an answer, on the GTK thread (the
  // last holder may be a worker).
  ~PageReply() {
    if (!reply_) return;
    JSCContext* ctx = ctx_;
    WebKitScriptMessageReply* reply = reply_;
    post_to_ui([ctx, reply] {
      JSCValue* v = jsc_value_new_string(ctx, error_envelope("the host dropped this request").c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // The envelope goes as one JSON text value that the page parses: structured
  // values lose their key order on the way to the page.
  void send(const std::string& envelope_json) {
    if (!reply_) return;
    std::string text = envelope_json;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
        json::parse(text, nullptr, false).is_discarded())
      text = error_envelope("the back end sent an unreadable reply");
    JSCValue* v = jsc_value_new_string(ctx_, text.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    g_object_unref(ctx_);
    ctx_ = nullptr;
  }

 private:
  JSCContext* ctx_;
  WebKitScriptMessageReply* reply_;
};

}  // namespace

// ---- post_to_ui

void post_to_ui(std::function<void()> fn) {
  auto box = std::make_unique<std::function<void()>>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          log_line(std::string("ui task failed: ") + e.what());
        } catch (...) {
          log_line("ui task failed");
        }
        return G_SOURCE_REMOVE;
      },
      box.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool open_display() { return gtk_init_check(nullptr, nullptr) == TRUE; }

// ---- the host

struct View {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK as a toplevel
  WebKitWebView* web = nullptr;  // child of window
  WebKitUserContentManager* ucm = nullptr;  // our reference
  WindowHost::Impl* host = nullptr;
  bool file_drag = false;     // an outside file drag is over the view
  bool awaiting_drop = false;  // drag-drop asked for the dropped URIs
};

struct WindowHost::Impl {
  WindowHostOptions opt;
  const config::AppContext* ctx = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<View>> views;
  std::shared_ptr<int> alive = std::make_shared<int>(0);  // posted closures check it
  uint64_t event_sub = 0;
  GMainLoop* loop = nullptr;
  std::unique_ptr<WorkerPool> pool;
  std::string tile_template;
  std::string csp;

  ~Impl() {
    if (opt.events && event_sub) opt.events->unsubscribe(event_sub);
    alive.reset();
    pool.reset();
    for (auto& [label, v] : views) {
      if (v->ucm) g_object_unref(v->ucm);
      v->ucm = nullptr;
    }
    if (web_context) g_object_unref(web_context);
    if (loop) g_main_loop_unref(loop);
  }

  View* find(const std::string& label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }

  static bool page_is_ours(View* v) {
    const char* uri = webkit_web_view_get_uri(v->web);
    return uri && starts_with(uri, APP_PREFIX);
  }

  bool allowed(View* v, std::string_view operation) {
    return ctx->permissions.allows(v->label, page_is_ours(v), operation);
  }

  void deliver(View* v, const std::string& name, const std::string& payload_json) {
    if (!v->web || !allowed(v, config::op::EVENT_LISTEN)) return;
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
        !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
      log_line("dropped an event that is not valid UTF-8: " + name);
      return;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(v->web, DELIVER_EVENT_JS, -1, g_variant_builder_end(&b), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  void deliver_all(const Event& ev) {
    for (auto& [label, v] : views) deliver(v.get(), ev.name, ev.payload_json);
  }

  // ---- windows

  View* open_window(const std::string& label, const std::string& url, const std::string& title, int width, int height,
                    int min_width, int min_height);
  void on_destroyed(View* v);

  // ---- page messages
  void handle_message(View* v, const std::string& message_json, std::shared_ptr<PageReply> reply);
  void host_operation(View* v, const std::string& name, const json& args, std::shared_ptr<PageReply> reply);
  void reveal(std::vector<std::string> paths, std::shared_ptr<PageReply> reply);

  // ---- scheme
  void serve(WebKitURISchemeRequest* req);
  void serve_app(WebKitURISchemeRequest* req, const std::string& path);
  void serve_asset(WebKitURISchemeRequest* req, const std::string& query);
};

namespace {

void finish_bytes(WebKitURISchemeRequest* req, int status, const std::string& mime, std::string body,
                  SoupMessageHeaders* headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  if (headers) {
    // Setting headers replaces all of them, the content type included.
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
  }
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_status(WebKitURISchemeRequest* req, int status, const char* text) {
  finish_bytes(req, status, "text/plain", text, nullptr);
}

// Headers of every asset answer; the page's origin may read them.
SoupMessageHeaders* asset_headers() {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  return h;
}

void finish_asset_status(WebKitURISchemeRequest* req, int status, const char* text) {
  finish_bytes(req, status, "text/plain", text, asset_headers());
}

std::string query_value(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    auto part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) {
      std::string raw(part.substr(eq + 1));
      for (auto& c : raw)
        if (c == '+') c = ' ';
      char* dec = g_uri_unescape_string(raw.c_str(), nullptr);
      std::string out = dec ? dec : "";
      g_free(dec);
      return out;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return {};
}

}  // namespace

void WindowHost::Impl::serve(WebKitURISchemeRequest* req) {
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    finish_status(req, 405, "method not allowed");
    return;
  }
  std::string_view rest(uri);
  rest.remove_prefix(std::string_view("tessiva://").size());
  auto slash = rest.find('/');
  std::string host(rest.substr(0, slash));
  std::string_view tail = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto cut = tail.find_first_of("?#");
  std::string path(tail.substr(0, cut));
  std::string query;
  if (cut != std::string_view::npos && tail[cut] == '?') {
    auto q = tail.substr(cut + 1);
    query = std::string(q.substr(0, q.find('#')));
  }
  if (host == "app") return serve_app(req, path);
  if (host == "asset") return serve_asset(req, query);
  finish_status(req, 404, "not found");
}

void WindowHost::Impl::serve_app(WebKitURISchemeRequest* req, const std::string& path) {
  auto asset = config::load_asset(path);
  if (!asset) {
    finish_status(req, 404, "not found");
    return;
  }
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Cache-Control", "no-cache");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  std::string body = std::move(asset->bytes);
  if (asset->mime == "text/html") {
    soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
    body = config::page_with_settings(body, tile_template, csp);
  }
  finish_bytes(req, 200, asset->mime, std::move(body), h);
}

void WindowHost::Impl::serve_asset(WebKitURISchemeRequest* req, const std::string& query) {
  std::string requested = query_value(query, "path");
  auto decision = check_asset_path(opt.data_root, opt.is_catalogued, requested);
  if (decision.access == AssetAccess::Forbidden) return finish_asset_status(req, 403, "forbidden");
  if (decision.access == AssetAccess::NotFound) return finish_asset_status(req, 404, "not found");
  int fd = open(decision.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return finish_asset_status(req, 404, "not found");
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string mime(media_type_for(decision.path));
  const char* range_header = nullptr;
  if (SoupMessageHeaders* rh = webkit_uri_scheme_request_get_http_headers(req))
    range_header = soup_message_headers_get_one(rh, "Range");
  ByteRange range = parse_byte_range(range_header ? range_header : "", size);

  SoupMessageHeaders* h = asset_headers();
  soup_message_headers_append(h, "Accept-Ranges", "bytes");

  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    close(fd);
    soup_message_headers_append(h, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    return finish_bytes(req, 416, "text/plain", "range not satisfiable", h);
  }
  int status = 200;
  uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  if (range.kind == ByteRange::Kind::Partial) {
    status = 206;
    first = range.first;
    last = range.last;
    if (last < size - 1 && last - first + 1 > MAX_BOUNDED_RANGE_BYTES) last = first + MAX_BOUNDED_RANGE_BYTES - 1;
    soup_message_headers_append(
        h, "Content-Range",
        ("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)).c_str());
  }
  uint64_t length = size == 0 ? 0 : last - first + 1;
  if (status == 206 && last < size - 1) {
    // A bounded slice: read it now so the stream ends where the range does.
    std::string buf(length, '\0');
    ssize_t got = pread(fd, buf.data(), length, static_cast<off_t>(first));
    close(fd);
    if (got < 0) {
      soup_message_headers_unref(h);
      return finish_asset_status(req, 500, "read failed");
    }
    buf.resize(static_cast<size_t>(got));
    return finish_bytes(req, status, mime, std::move(buf), h);
  }
  if (first > 0 && lseek(fd, static_cast<off_t>(first), SEEK_SET) < 0) {
    close(fd);
    soup_message_headers_unref(h);
    return finish_asset_status(req, 500, "seek failed");
  }
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  soup_message_headers_replace(h, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- page messages

void WindowHost::Impl::handle_message(View* v, const std::string& message_json, std::shared_ptr<PageReply> reply) {
  if (!page_is_ours(v)) {
    reply->send(error_envelope("commands are accepted only from the application's own pages"));
    return;
  }
  json msg = json::parse(message_json, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("name") || !msg["name"].is_string()) {
    reply->send(error_envelope("the host could not read this request"));
    return;
  }
  std::string kind = msg.value("kind", std::string("command"));
  std::string name = msg["name"].get<std::string>();
  json args = msg.contains("args") ? msg["args"] : json::object();
  // The page sends its arguments as JSON text: structured values lose their
  // key order on the way here.
  if (args.is_string()) args = json::parse(args.get<std::string>(), nullptr, false);
  if (kind == "host") return host_operation(v, name, args, std::move(reply));
  if (!args.is_object()) {
    reply->send(error_envelope("invalid args for command " + name + ": expected an object"));
    return;
  }
  std::string args_json = args.dump(-1, ' ', false, json::error_handler_t::replace);
  std::weak_ptr<int> alive_w = alive;
  InvokeFn invoke = opt.invoke;
  std::string label = v->label;
  pool->submit([invoke, label, name, args_json, reply, alive_w]() mutable {
    auto answer = [reply, alive_w](InvokeReply r) {
      post_to_ui([reply, alive_w, r = std::move(r)] {
        if (alive_w.lock()) reply->send(envelope(r));
      });
    };
    if (!invoke) return answer(InvokeReply{false, "Command " + name + " not found"});
    try {
      invoke(label, name, args_json, answer);
    } catch (const std::exception& e) {
      answer(InvokeReply{false, std::string("command failed: ") + e.what()});
    }
  });
}

namespace {

struct FolderPick {
  GtkFileChooserNative* dialog;
  std::shared_ptr<PageReply> reply;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderPick> pick(static_cast<FolderPick*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      answer = std::string(name);
      g_free(name);
    }
  }
  pick->reply->send(ok_envelope(answer));
  g_object_unref(pick->dialog);
}

std::string launch_uri(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  std::string text = err ? err->message : "could not open " + uri;
  if (err) g_error_free(err);
  return text.empty() ? "could not open " + uri : text;
}

std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct RevealCall {
  std::vector<std::string> paths;
  std::shared_ptr<PageReply> reply;
};

void reveal_fallback(RevealCall& call) {
  // The file manager service is missing: open the folder that holds the first item.
  gchar* uri = g_filename_to_uri(parent_folder(call.paths.front()).c_str(), nullptr, nullptr);
  std::string failure = uri ? launch_uri(uri) : "could not reveal " + call.paths.front();
  g_free(uri);
  call.reply->send(failure.empty() ? ok_envelope(nullptr) : error_envelope(failure));
}

void on_show_items(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* err = nullptr;
  GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (out) {
    g_variant_unref(out);
    call->reply->send(ok_envelope(nullptr));
    return;
  }
  if (err) g_error_free(err);
  reveal_fallback(*call);
}

}  // namespace

void WindowHost::Impl::reveal(std::vector<std::string> paths, std::shared_ptr<PageReply> reply) {
  auto call = std::make_unique<RevealCall>(RevealCall{std::move(paths), std::move(reply)});
  if (call->paths.empty()) {
    call->reply->send(ok_envelope(nullptr));
    return;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return reveal_fallback(*call);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (auto& p : call->paths) {
    if (gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr)) {
      g_variant_builder_add(&uris, "s", uri);
      g_free(uri);
    }
  }
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, call.release());
  g_object_unref(bus);
}

void WindowHost::Impl::host_operation(View* v, const std::string& name, const json& args,
                                      std::shared_ptr<PageReply> reply) {
  namespace op = config::op;
  auto refuse = [&](std::string_view operation) {
    reply->send(error_envelope(std::string(operation) + " not allowed on window '" + v->label + "'"));
  };
  auto text_arg = [&](const char* key) -> std::string {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
  };

  if (name == "emit") {
    if (!allowed(v, op::EVENT_EMIT)) return refuse(op::EVENT_EMIT);
    std::string event = text_arg("event");
    if (event.empty()) return reply->send(error_envelope("an event needs a name"));
    json payload = args.contains("payload") ? args["payload"] : json();
    reply->send(ok_envelope(nullptr));
    if (opt.events) opt.events->emit(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
    return;
  }
  if (name == "pick_folder") {
    if (!allowed(v, op::DIALOG_OPEN)) return refuse(op::DIALOG_OPEN);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(v->window),
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* pick = new FolderPick{dialog, std::move(reply)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), pick);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return;
  }
  if (name == "open_url") {
    if (!allowed(v, op::OPENER_OPEN_URL)) return refuse(op::OPENER_OPEN_URL);
    std::string url = text_arg("url");
    if (!ctx->permissions.opener_admits(url)) return reply->send(error_envelope("not allowed to open " + url));
    std::string failure = launch_uri(url);
    return reply->send(failure.empty() ? ok_envelope(nullptr) : error_envelope(failure));
  }
  if (name == "reveal") {
    if (!allowed(v, op::OPENER_REVEAL)) return refuse(op::OPENER_REVEAL);
    std::vector<std::string> paths;
    if (args.contains("paths") && args["paths"].is_array())
      for (auto& p : args["paths"])
        if (p.is_string()) paths.push_back(p.get<std::string>());
    return reveal(std::move(paths), std::move(reply));
  }
  if (name == "window_exists") {
    if (!allowed(v, op::WINDOW_LIST)) return refuse(op::WINDOW_LIST);
    return reply->send(ok_envelope(find(text_arg("label")) != nullptr));
  }
  if (name == "window_create") {
    if (!allowed(v, op::WINDOW_CREATE)) return refuse(op::WINDOW_CREATE);
    std::string label = text_arg("label");
    if (label.empty()) return reply->send(error_envelope("a window needs a label"));
    if (find(label)) return reply->send(ok_envelope(nullptr));
    std::string page = text_arg("url");
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    if (page.find("://") != std::string::npos || page.find(':') < page.find_first_of("/?#"))
      return reply->send(error_envelope("a window shows only the application's own pages"));
    const auto& vw = ctx->viewer_window;
    auto num = [&](const char* key, int fallback) {
      return args.contains(key) && args[key].is_number() ? std::clamp(args[key].get<int>(), 100, 10000) : fallback;
    };
    std::string title = text_arg("title");
    open_window(label, std::string(APP_PREFIX) + (page.empty() ? vw.page : page), title.empty() ? vw.title : title,
                num("width", vw.width), num("height", vw.height), num("minWidth", vw.min_width),
                num("minHeight", vw.min_height));
    return reply->send(ok_envelope(nullptr));
  }
  if (name == "window_focus") {
    if (!allowed(v, op::WINDOW_FOCUS)) return refuse(op::WINDOW_FOCUS);
    View* target = find(text_arg("label"));
    if (!target) return reply->send(error_envelope("no window labelled " + text_arg("label")));
    gtk_window_present(GTK_WINDOW(target->window));
    return reply->send(ok_envelope(nullptr));
  }
  if (name == "window_close") {
    if (!allowed(v, op::WINDOW_CLOSE)) return refuse(op::WINDOW_CLOSE);
    reply->send(ok_envelope(nullptr));
    std::weak_ptr<int> alive_w = alive;
    std::string label = v->label;
    post_to_ui([this, alive_w, label] {
      if (!alive_w.lock()) return;
      if (View* target = find(label)) gtk_window_close(GTK_WINDOW(target->window));
    });
    return;
  }
  reply->send(error_envelope("unknown host operation: " + name));
}

// ---- GTK and WebKit callbacks

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* v = static_cast<View*>(data);
  auto pending = std::make_shared<PageReply>(jsc_value_get_context(message), reply);
  try {
    gchar* text = jsc_value_to_json(message, 0);
    std::string message_json = text ? text : "";
    g_free(text);
    v->host->handle_message(v, message_json, pending);
  } catch (const std::exception& e) {
    pending->send(error_envelope(std::string("the host failed: ") + e.what()));
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* v = static_cast<View*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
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
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (event == WEBKIT_LOAD_FINISHED && v->host->opt.on_load_finished) v->host->opt.on_load_finished(v->label);
}

void on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* v = static_cast<View*>(data);
  log_line("the page of window '" + v->label + "' stopped (reason " + std::to_string(static_cast<int>(reason)) +
           "); reloading");
  webkit_web_view_reload(web);
}

bool outside_file_drag(GtkWidget*, GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;  // a drag inside the page
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

void send_drag(View* v, const char* kind, const std::vector<std::string>& paths) {
  json payload = {{"kind", kind}, {"paths", paths}};
  v->host->deliver(v, EVENT_DRAG_DROP, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!outside_file_drag(w, ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  if (!v->file_drag) {
    v->file_drag = true;
    send_drag(v, "enter", {});
    send_drag(v, "over", {});
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!outside_file_drag(w, ctx)) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  if (v->file_drag) {
    v->file_drag = false;
    send_drag(v, "leave", {});
  }
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!outside_file_drag(w, ctx)) return FALSE;
  v->awaiting_drop = true;
  gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                           gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->awaiting_drop) return;
  v->awaiting_drop = false;
  v->file_drag = false;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(p);
        g_free(p);
      }
    }
    g_strfreev(uris);
  }
  send_drag(v, "drop", paths);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->host->on_destroyed(v);
}

}  // namespace

View* WindowHost::Impl::open_window(const std::string& label, const std::string& url, const std::string& title,
                                    int width, int height, int min_width, int min_height) {
  auto view = std::make_unique<View>();
  View* v = view.get();
  v->label = label;
  v->host = this;
  // One content manager per view, so a message always names its window.
  v->ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(v->ucm, HANDLER_NAME, nullptr);
  g_signal_connect(v->ucm, "script-message-with-reply-received::invoke", G_CALLBACK(on_script_message), v);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        v->ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(on_decide_policy), v);
  g_signal_connect(v->web, "create", G_CALLBACK(on_create), v);
  g_signal_connect(v->web, "load-changed", G_CALLBACK(on_load_changed), v);
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);
  g_signal_connect(v->web, "drag-motion", G_CALLBACK(on_drag_motion), v);
  g_signal_connect(v->web, "drag-leave", G_CALLBACK(on_drag_leave), v);
  g_signal_connect(v->web, "drag-drop", G_CALLBACK(on_drag_drop), v);
  g_signal_connect(v->web, "drag-data-received", G_CALLBACK(on_drag_data_received), v);

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(v->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(v->window), width, height);
  GdkGeometry hints{};
  hints.min_width = min_width;
  hints.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx->window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 64,
                                             nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(v->window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
  g_signal_connect(v->window, "destroy", G_CALLBACK(on_window_destroy), v);

  views[label] = std::move(view);
  gtk_widget_show_all(v->window);
  webkit_web_view_load_uri(v->web, url.c_str());
  return v;
}

void WindowHost::Impl::on_destroyed(View* v) {
  std::string label = v->label;
  if (v->ucm) {
    webkit_user_content_manager_unregister_script_message_handler(v->ucm, HANDLER_NAME);
    g_object_unref(v->ucm);
    v->ucm = nullptr;
  }
  v->web = nullptr;
  v->window = nullptr;
  // The view's callbacks may still be on the stack: free it later.
  auto it = views.find(label);
  if (it != views.end()) {
    std::shared_ptr<View> doomed(std::move(it->second));
    views.erase(it);
    post_to_ui([doomed] {});
  }
  if (opt.events) opt.events->emit(EVENT_DESTROYED, json{{"label", label}}.dump());
  if (views.empty() && loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

// ---- WindowHost

WindowHost::WindowHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowHost::~WindowHost() {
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
  impl->ctx = options.context;
  impl->opt = std::move(options);
  impl->pool = std::make_unique<WorkerPool>(COMMAND_WORKERS);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->tile_template = config::tile_url_template();
  impl->csp = config::content_security_policy(ASSET_ORIGIN, config::url_origin(impl->tile_template));

  // Website data (local storage, caches) persists in the data root.
  std::string data_dir = impl->opt.data_root + "/webview";
  std::string cache_dir = data_dir + "/cache";
  g_mkdir_with_parents(cache_dir.c_str(), 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  Impl* raw = impl.get();
  webkit_web_context_register_uri_scheme(
      impl->web_context, SCHEME,
      [](WebKitURISchemeRequest* req, gpointer data) {
        try {
          static_cast<Impl*>(data)->serve(req);
        } catch (const std::exception& e) {
          GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
          webkit_uri_scheme_request_finish_error(req, err);
          g_error_free(err);
        }
      },
      raw, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, SCHEME);

  if (impl->opt.events) {
    std::weak_ptr<int> alive_w = impl->alive;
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
}

int WindowHost::run() {
  if (!impl_->views.empty()) g_main_loop_run(impl_->loop);
  return 0;
}

void WindowHost::quit() {
  std::vector<GtkWidget*> windows;
  for (auto& [label, v] : impl_->views)
    if (v->window) windows.push_back(v->window);
  for (auto* w : windows) gtk_widget_destroy(w);
  if (g_main_loop_is_running(impl_->loop)) g_main_loop_quit(impl_->loop);
}

namespace {

struct PageCall {
  std::function<void(Result<std::string>)> done;
};

void on_page_call(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!value) {
    std::string text = err ? err->message : "script failed";
    if (err) g_error_free(err);
    call->done(Error::message(text));
    return;
  }
  gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  std::string out = text ? text : "null";
  g_free(text);
  g_object_unref(value);
  call->done(out);
}

struct SnapshotCall {
  std::function<void(Result<SnapshotStats>)> done;
};

void on_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!surface) {
    std::string text = err ? err->message : "snapshot failed";
    if (err) g_error_free(err);
    call->done(Error::message(text));
    return;
  }
  cairo_surface_flush(surface);
  SnapshotStats s;
  s.width = cairo_image_surface_get_width(surface);
  s.height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* px = cairo_image_surface_get_data(surface);
  std::set<uint32_t> colours;
  if (px && s.width > 0 && s.height > 0) {
    for (int y = 0; y < s.height && colours.size() < 64; ++y) {
      for (int x = 0; x < s.width && colours.size() < 64; ++x) {
        uint32_t c;
        std::memcpy(&c, px + static_cast<ptrdiff_t>(y) * stride + x * 4, 4);
        colours.insert(c);
      }
    }
  }
  s.distinct_colours = static_cast<int>(colours.size());
  cairo_surface_destroy(surface);
  call->done(s);
}

}  // namespace

void WindowHost::call_in_page(const std::string& label, const std::string& body,
                              std::function<void(Result<std::string>)> done) {
  View* v = impl_->find(label);
  if (!v || !v->web) return done(Error::message("no window labelled " + label));
  webkit_web_view_call_async_javascript_function(v->web, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_page_call, new PageCall{std::move(done)});
}

void WindowHost::snapshot(const std::string& label, std::function<void(Result<SnapshotStats>)> done) {
  View* v = impl_->find(label);
  if (!v || !v->web) return done(Error::message("no window labelled " + label));
  webkit_web_view_get_snapshot(v->web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new SnapshotCall{std::move(done)});
}

namespace {

// Shows files through the file manager service, or opens the folder of the
// first one when the service is missing. Blocks for the D-Bus call; never on
// the GTK thread.
Result<void> reveal_blocking(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (auto& p : paths) {
      if (gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr)) {
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
      }
    }
    GVariant* out = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, nullptr);
    g_object_unref(bus);
    if (out) {
      g_variant_unref(out);
      return {};
    }
  }
  gchar* uri = g_filename_to_uri(parent_folder(paths.front()).c_str(), nullptr, nullptr);
  std::string failure = uri ? launch_uri(uri) : "could not reveal " + paths.front();
  g_free(uri);
  if (!failure.empty()) return Error::message(failure);
  return {};
}

class NativeHostServices : public HostServices {
 public:
  void pick_folder(std::function<void(std::optional<std::string>)> done) override {
    post_to_ui([done = std::move(done)]() mutable {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      auto* box = new std::function<void(std::optional<std::string>)>(std::move(done));
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                             static_cast<std::function<void(std::optional<std::string>)>*>(data));
                         std::optional<std::string> answer;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                             answer = std::string(name);
                             g_free(name);
                           }
                         }
                         (*cb)(answer);
                         g_object_unref(d);
                       }),
                       box);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  }
  Result<void> open(const std::string& target) override {
    std::string uri = target;
    if (!target.empty() && target.front() == '/') {
      gchar* u = g_filename_to_uri(target.c_str(), nullptr, nullptr);
      if (!u) return Error::message("could not open " + target);
      uri = u;
      g_free(u);
    }
    std::string failure = launch_uri(uri);
    if (!failure.empty()) return Error::message(failure);
    return {};
  }
  Result<void> reveal(const std::vector<std::string>& paths) override { return reveal_blocking(paths); }
};

}  // namespace

std::shared_ptr<HostServices> make_native_host_services() { return std::make_shared<NativeHostServices>(); }

int run_native_window(WindowHostOptions options) {
  if (!open_display()) {
    std::fprintf(stderr, "%s\n", NO_DISPLAY_MESSAGE);
    return 1;
  }
  auto host = WindowHost::create(std::move(options));
  if (!host) {
    std::fprintf(stderr, "tessiva: %s\n", host.error().text().c_str());
    return 1;
  }
  (*host)->open_main();
  return (*host)->run();
}

}  // namespace tessiva::platform
