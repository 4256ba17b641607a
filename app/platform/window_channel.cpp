// The page's command channel: script messages with replies, one content
// manager per view so a message names its window. Commands run on the worker
// pool and their replies come back through post_to_ui; events reach the page
// as arguments of a function call. Neither is ever spliced into script text.
// Host operations are window_host_ops.cpp's.
#include <string>
#include <utility>

#include "app/base/applog.h"
#include "app/platform/window_view.h"

namespace tessiva::platform {

namespace gtk_host {

namespace {

// The page installs this function; an event that arrives before it exists is dropped.
constexpr const char* DELIVER_EVENT_JS =
    "if (typeof window.__tessivaEvent === 'function') "
    "window.__tessivaEvent(name, payload === '' ? null : JSON.parse(payload));";

// The reply as one JS string value, handed back to the page.
void answer(PageReply::Pending& p, const std::string& text) {
  auto value = take_ref(jsc_value_new_string(p.ctx.get(), text.c_str()));
  webkit_script_message_reply_return_value(p.reply.get(), value.get());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  // FALSE only when no PageReply took the reply: WebKit then answers it.
  return guarded("a page message", FALSE, [&] {
    auto* v = static_cast<View*>(data);
    auto pending = std::make_shared<PageReply>(jsc_value_get_context(message), reply);
    try {
      CharPtr text(jsc_value_to_json(message, 0));
      v->host->handle_message(v, text ? text.get() : "", pending);
    } catch (const std::exception& e) {
      pending->send(error_envelope(std::string("the host failed: ") + e.what()));
    }
    return TRUE;
  });
}

}  // namespace

void log_line(std::string_view text) {
  std::string line = "window: ";
  line.append(text);
  app::applog::stderr_line(line);
}

std::string envelope(const InvokeReply& r) {
  if (r.ok) return "{\"ok\":" + (r.body.empty() ? std::string("null") : r.body) + "}";
  return error_envelope(r.body);
}
std::string ok_envelope(const json& v) { return json{{"ok", v}}.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string error_envelope(const std::string& text) {
  return json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- PageReply

PageReply::PageReply(JSCContext* ctx, WebKitScriptMessageReply* reply)
    : pending_(
          std::make_unique<Pending>(Pending{add_ref(ctx), ScriptReplyPtr(webkit_script_message_reply_ref(reply))})) {}

PageReply::~PageReply() {
  if (!pending_) return;
  try {
    std::shared_ptr<Pending> p(std::move(pending_));
    post_to_ui([p] { answer(*p, error_envelope("the host dropped this request")); });
  } catch (...) {
    // Releasing WebKit objects off the GTK thread is worse than leaking them.
    (void)pending_.release();
    report_failure("answering a dropped request", "out of memory");
  }
}

void PageReply::send(const std::string& envelope_json) {
  if (!pending_) return;
  std::string text = envelope_json;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
      json::parse(text, nullptr, false).is_discarded())
    text = error_envelope("the back end sent an unreadable reply");
  answer(*pending_, text);
  pending_.reset();
}

// ---- WorkerPool

WorkerPool::WorkerPool(int n) {
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The jthreads join as threads_ is destroyed; queued tasks are dropped with
  // the queue, and their page replies answer that the request was dropped.
}

void WorkerPool::submit(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void WorkerPool::loop() {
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
      report_failure("command task", e.what());
    } catch (...) {
      report_failure("command task", "unknown exception");
    }
  }
}

void connect_script_channel(View* v) {
  webkit_user_content_manager_register_script_message_handler_with_reply(v->ucm.get(), HANDLER_NAME, nullptr);
  g_signal_connect(v->ucm.get(), "script-message-with-reply-received::invoke", G_CALLBACK(on_script_message), v);
}

}  // namespace gtk_host

// ---- page messages

void WindowHost::Impl::handle_message(View* v, const std::string& message_json, std::shared_ptr<PageReply> reply) {
  using gtk_host::error_envelope;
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
        if (alive_w.lock()) reply->send(gtk_host::envelope(r));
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

// ---- events

void WindowHost::Impl::deliver(View* v, const std::string& name, const std::string& payload_json) {
  if (!v->web || !allowed(v, config::op::EVENT_LISTEN)) return;
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
      !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
    gtk_host::log_line("dropped an event that is not valid UTF-8: " + name);
    return;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // The floating arguments variant is consumed by the call.
  webkit_web_view_call_async_javascript_function(v->web, gtk_host::DELIVER_EVENT_JS, -1, g_variant_builder_end(&b),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowHost::Impl::deliver_all(const Event& ev) {
  for (auto& [label, v] : views) deliver(v.get(), ev.name, ev.payload_json);
}

}  // namespace tessiva::platform
