// The host operations of the native window: what the page asks of the host
// itself (events, the folder picker, the opener, reveal, the viewer window)
// within its window's grant, the same services for the back end
// (NativeHostServices), and outside file drags turned into the page's
// drag-and-drop events. The command channel that carries the requests is
// window_channel.cpp's.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/window_view.h"

namespace tessiva::platform {

using namespace gtk_host;

namespace {

// Carries out what a page asks of the host and offers folder picking, opening and revealing to the
// back end as well. A page request enters through host_operation, which checks the window's grant,
// does the work or starts it, and answers through a PageReply that asynchronous steps carry along
// until their callback runs. Back-end calls go through NativeHostServices, which posts dialogs to
// the GTK thread and makes its D-Bus call synchronously. Both reveal paths check the scope first
// and fall back to opening a folder when the file manager gives no result. File drags take a
// separate route: GTK signals update two flags on the View and become events for its page.
constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";
// A file manager that has not answered after 5 seconds counts as a failed call, so both reveal
// paths then open the folder instead.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 5000;

// Works on the text alone: "/a/b.jpg" gives "/a", "/b.jpg" gives "/", and a name without a slash
// gives ".".
std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The "(ass)" arguments of ShowItems for `paths`, as a floating variant the
// call consumes.
GVariant* show_items_args(const std::vector<std::string>& paths) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  // A path that cannot become a file URI, such as a relative one, is left out and the others are
  // still shown.
  for (auto& p : paths)
    if (CharPtr uri{g_filename_to_uri(p.c_str(), nullptr, nullptr)}) g_variant_builder_add(&uris, "s", uri.get());
  // The format reads as one array of strings followed by one string. g_variant_new ends the
  // builder it is given, so the builder needs no clearing here.
  return g_variant_new("(ass)", &uris, "");
}

// The file manager service is missing: opens the folder that holds `path`.
// Empty on success, else the reason.
std::string open_parent_folder(const std::string& path) {
  // g_filename_to_uri takes absolute paths only, so a bare file name, whose parent is ".", ends in
  // the "could not reveal" text.
  CharPtr uri(g_filename_to_uri(parent_folder(path).c_str(), nullptr, nullptr));
  return uri ? launch_uri(uri.get()) : "could not reveal " + path;
}

// The folder the user chose, or none when they cancelled.
std::optional<std::string> chosen_folder(GtkNativeDialog* dialog, gint response) {
  // Any response other than accept counts as a cancel, closing the dialog included.
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  CharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
  if (!name) return std::nullopt;
  return std::string(name.get());
}

// ---- the page's folder picker

struct FolderPick {
  std::shared_ptr<PageReply> reply;
};

// Cancelling is a success with a null value, not an error, so the page tells the two apart by the
// envelope. `own` is declared outside the guarded body so that the dialog, and `data` with it,
// outlives the body and is released even when the body throws.
void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The reference taken at the dialog's creation ends with its answer; the
  // pick goes with the dialog.
  GObjectPtr<GtkNativeDialog> own = take_ref(dialog);
  guarded("the folder picker", [&] {
    auto answer = chosen_folder(dialog, response);
    static_cast<FolderPick*>(data)->reply->send(ok_envelope(answer ? json(*answer) : json(nullptr)));
  });
}

// ---- the page's reveal

struct RevealCall {
  // Kept for the whole call because the fallback needs the first path after ShowItems has failed.
  std::vector<std::string> paths;
  std::shared_ptr<PageReply> reply;
};

// Needs at least one path; Impl::reveal answers an empty list before it gets here. Only the first
// path counts: for /p/a.jpg and /q/b.jpg the folder /p opens.
void reveal_fallback(RevealCall& call) {
  std::string failure = open_parent_folder(call.paths.front());
  call.reply->send(failure.empty() ? ok_envelope(nullptr) : error_envelope(failure));
}

void on_show_items(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes back the ownership that Impl::reveal released into the call, so the request is freed on
  // every way out.
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  guarded("revealing files", [&] {
    GError* raw_err = nullptr;
    VariantPtr out(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw_err));
    ErrorPtr err(raw_err);
    if (out) return call->reply->send(ok_envelope(nullptr));
    // The D-Bus error is not passed on: whatever its cause, a missing service or a timeout, the
    // page hears only how the fallback went.
    reveal_fallback(*call);
  });
}

// ---- outside file drags

bool outside_file_drag(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;  // a drag inside the page
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

// File names on Linux need not be valid UTF-8, and a strict dump would throw on them; the replace
// handler puts a replacement character in place of the bad bytes.
void send_drag(View* v, const char* kind, const std::vector<std::string>& paths) {
  json payload = {{"kind", kind}, {"paths", paths}};
  v->host->deliver(v, DRAG_DROP_EVENT, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Motion signals repeat while the pointer moves. Each one is answered with a drag status, but
// `file_drag` lets only the first send "enter" and "over" to the page. Returning TRUE claims the
// drag and ends the emission before the web view's own handler; FALSE leaves drags from inside the
// page to it.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  return guarded("a drag motion", FALSE, [&]() -> gboolean {
    auto* v = static_cast<View*>(data);
    if (!outside_file_drag(ctx)) return FALSE;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    if (!v->file_drag) {
      v->file_drag = true;
      send_drag(v, "enter", {});
      send_drag(v, "over", {});
    }
    return TRUE;
  });
}

void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer data) {
  guarded("a drag leave", [&] {
    auto* v = static_cast<View*>(data);
    if (!outside_file_drag(ctx)) return;
    // This signal has no return value to claim it with, so the emission is stopped by name to keep
    // the web view's own handler out.
    g_signal_stop_emission_by_name(w, "drag-leave");
    if (v->file_drag) {
      v->file_drag = false;
      send_drag(v, "leave", {});
    }
  });
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  return guarded("a drop", FALSE, [&]() -> gboolean {
    auto* v = static_cast<View*>(data);
    if (!outside_file_drag(ctx)) return FALSE;
    // The file list arrives later through drag-data-received. The flag is set before the request
    // so that on_drag_data_received can tell this data from data it did not ask for, which it
    // leaves to the web view.
    v->awaiting_drop = true;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  });
}

void on_drag_data_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                           gpointer data) {
  guarded("a dropped file list", [&] {
    auto* v = static_cast<View*>(data);
    if (!v->awaiting_drop) return;
    v->awaiting_drop = false;
    v->file_drag = false;
    g_signal_stop_emission_by_name(w, "drag-data-received");
    std::vector<std::string> paths;
    // URIs that name no local file, such as a dropped web link, are skipped. The "drop" event is
    // sent even when no path remains, with an empty list.
    if (StrvPtr uris{gtk_selection_data_get_uris(sel)}) {
      for (gchar** u = uris.get(); *u; ++u)
        if (CharPtr p{g_filename_from_uri(*u, nullptr, nullptr)}) paths.emplace_back(p.get());
    }
    send_drag(v, "drop", paths);
    // Reports success but does not ask the source to delete its data, so the drop acts as a copy.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  });
}

// ---- the back end's host services

using FolderDone = std::function<void(FolderAnswer)>;

void on_service_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  GObjectPtr<GtkNativeDialog> own = take_ref(dialog);  // as on_folder_response
  guarded("the folder picker", [&] { (*static_cast<FolderDone*>(data))(FolderAnswer(chosen_folder(dialog, response))); });
}

// Shows files through the file manager service, or opens the folder of the
// first one when the service is missing. Blocks for the D-Bus call; never on
// the GTK thread.
Result<void> reveal_blocking(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  if (auto bus = take_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
    VariantPtr out(g_dbus_connection_call_sync(bus.get(), FILE_MANAGER_NAME, FILE_MANAGER_PATH, FILE_MANAGER_NAME,
                                               "ShowItems", show_items_args(paths), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               SHOW_ITEMS_TIMEOUT_MS, nullptr, nullptr));
    // No session bus, a missing service and a timeout all end up at the folder fallback below.
    if (out) return {};
  }
  std::string failure = open_parent_folder(paths.front());
  if (!failure.empty()) return Error::message(failure);
  return {};
}

class NativeHostServices : public HostServices {
 public:
  // Returns at once; `done` runs later on the GTK thread from the dialog's response, with no
  // folder on a cancel. The lambda is mutable so that the callback is moved out of the capture and
  // not copied.
  void pick_folder(FolderDone done) override {
    post_to_ui([done = std::move(done)]() mutable {
      auto closure = std::make_unique<FolderDone>(std::move(done));
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      connect_owned(dialog, "response", G_CALLBACK(on_service_folder_response), std::move(closure));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  }
  Result<void> open(const std::string& target) override {
    std::string uri = target;
    if (!target.empty() && target.front() == '/') {
      CharPtr u(g_filename_to_uri(target.c_str(), nullptr, nullptr));
      if (!u) return Error::message("could not open " + target);
      uri = u.get();
    }
    std::string failure = launch_uri(uri);
    if (!failure.empty()) return Error::message(failure);
    return {};
  }
  Result<void> reveal(const std::vector<std::string>& paths) override {
    {
      // The lock covers the check alone, so a slow D-Bus call never holds up set_reveal_scope. The
      // mutex is not recursive: a catalogue callback run by the check must not call back into this
      // object's reveal or set_reveal_scope.
      std::lock_guard lock(mu_);
      if (auto r = check_reveal_paths(reveal_root_, reveal_catalogued_, paths); !r) return r;
    }
    return reveal_blocking(paths);
  }
  // Both values change under one lock, so no check sees a new root with the old callback.
  void set_reveal_scope(std::string data_root, IsCataloguedFn is_catalogued) {
    std::lock_guard lock(mu_);
    reveal_root_ = std::move(data_root);
    reveal_catalogued_ = std::move(is_catalogued);
  }

 private:
  std::mutex mu_;  // guards reveal_root_, reveal_catalogued_
  std::string reveal_root_;
  IsCataloguedFn reveal_catalogued_;
};

}  // namespace

namespace gtk_host {

// Empty on success, else the reason, a convention that open_parent_folder hands on and callers
// test with empty().
std::string launch_uri(const std::string& uri) {
  GError* raw_err = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_err);
  ErrorPtr err(raw_err);
  if (launched) return {};
  return error_text(err, "could not open " + uri);
}

// The handlers keep `v` as a bare pointer, so the View must stay alive as long as its web view can
// emit these signals.
void connect_file_drops(View* v) {
  g_signal_connect(v->web, "drag-motion", G_CALLBACK(on_drag_motion), v);
  g_signal_connect(v->web, "drag-leave", G_CALLBACK(on_drag_leave), v);
  g_signal_connect(v->web, "drag-drop", G_CALLBACK(on_drag_drop), v);
  g_signal_connect(v->web, "drag-data-received", G_CALLBACK(on_drag_data_received), v);
}

}  // namespace gtk_host

std::shared_ptr<HostServices> make_native_host_services() { return std::make_shared<NativeHostServices>(); }

void set_native_reveal_scope(HostServices& services, std::string data_root, IsCataloguedFn is_catalogued) {
  if (auto* native = dynamic_cast<NativeHostServices*>(&services))
    native->set_reveal_scope(std::move(data_root), std::move(is_catalogued));
}

// ---- the page's host operations

void WindowHost::Impl::reveal(std::vector<std::string> paths, std::shared_ptr<PageReply> reply) {
  // The scope is checked for the whole list before anything starts, and a refusal is sent to the
  // page as an error.
  if (auto scope = check_reveal_paths(opt.data_root, opt.is_catalogued, paths); !scope) {
    reply->send(error_envelope(scope.error().text()));
    return;
  }
  // `reply` is moved into the call here, so later answers must go through call->reply.
  auto call = std::make_unique<RevealCall>(RevealCall{std::move(paths), std::move(reply)});
  if (call->paths.empty()) {
    call->reply->send(ok_envelope(nullptr));
    return;
  }
  auto bus = take_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return reveal_fallback(*call);
  // Built before the call below because call.release() is among that call's arguments, and their
  // order of evaluation is not fixed.
  GVariant* args = show_items_args(call->paths);
  // Asynchronous, so the GTK thread stays free while the file manager works. on_show_items owns
  // the request from here and sends the answer.
  g_dbus_connection_call(bus.get(), FILE_MANAGER_NAME, FILE_MANAGER_PATH, FILE_MANAGER_NAME, "ShowItems", args, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS, nullptr, on_show_items, call.release());
}

// Picks the operation by name. Each known branch checks its grant before it reads arguments or
// acts, and returns once it has answered or handed the reply on.
void WindowHost::Impl::host_operation(View* v, const std::string& name, const json& args,
                                      std::shared_ptr<PageReply> reply) {
  namespace op = config::op;
  // Captures `reply` by reference, so it must be used before a branch moves the reply away.
  auto refuse = [&](std::string_view operation) {
    reply->send(error_envelope(std::string(operation) + " not allowed on window '" + v->label + "'"));
  };
  // A missing key, a value that is not a string and arguments that are not an object all read as
  // empty text.
  auto text_arg = [&](const char* key) -> std::string {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
  };

  if (name == "emit") {
    if (!allowed(v, op::EVENT_EMIT)) return refuse(op::EVENT_EMIT);
    std::string event = text_arg("event");
    if (event.empty()) return reply->send(error_envelope("an event needs a name"));
    json payload = args.contains("payload") ? args["payload"] : json();
    // The page is answered before the event goes out, and gets the same success when there is no
    // event bus.
    reply->send(ok_envelope(nullptr));
    if (opt.events) opt.events->emit(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
    return;
  }
  if (name == "pick_folder") {
    if (!allowed(v, op::DIALOG_OPEN)) return refuse(op::DIALOG_OPEN);
    auto pick = std::make_unique<FolderPick>(FolderPick{std::move(reply)});
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(v->window),
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    connect_owned(dialog, "response", G_CALLBACK(on_folder_response), std::move(pick));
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
    // Creating a window that exists succeeds and changes nothing: the given url, title and sizes
    // are ignored, and the window is not raised.
    if (find(label)) return reply->send(ok_envelope(nullptr));
    std::string page = text_arg("url");
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    // Refuses addresses with a scheme. A colon counts only before the first "/", "?" or "#":
    // "mailto:x" is refused, while "view.html?t=1:2" passes because its "?" comes first.
    if (page.find("://") != std::string::npos || page.find(':') < page.find_first_of("/?#"))
      return reply->send(error_envelope("a window shows only the application's own pages"));
    const auto& vw = ctx->viewer_window;
    // Numbers from the page are held to 100..10000, so 50 becomes 100 and 20000 becomes 10000. The
    // configured fallback is used unclamped.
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
    // Answered first, because closing the window takes away the page that waits for the reply.
    reply->send(ok_envelope(nullptr));
    std::weak_ptr<int> alive_w = alive;
    std::string label = v->label;
    // The close runs after this handler has returned. By then the host may be gone, which the weak
    // `alive` token shows before `this` is touched, or the window may have closed already, so it
    // is looked up again by label and not by a kept View pointer.
    post_to_ui([this, alive_w, label] {
      if (!alive_w.lock()) return;
      if (View* target = find(label)) gtk_window_close(GTK_WINDOW(target->window));
    });
    return;
  }
  reply->send(error_envelope("unknown host operation: " + name));
}

}  // namespace tessiva::platform
