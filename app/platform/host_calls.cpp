// The host requests of the page: folder picker, opener and reveal.
#include "app/platform/host_calls.h"

#include <nlohmann/json.hpp>

#include "app/base/event_name.h"
#include "app/base/json_writer.h"
#include "core/text.h"

namespace tessiva::platform {

namespace {

// Turns a page's named request into a call on the host, and the outcome back into a reply.
// handle_host_call parses the argument text, picks a branch by name, checks the arguments that
// branch needs, and only then reaches the host or the event bus. Success carries JSON text,
// failure carries plain error text. Nothing is kept between calls.
InvokeReply ok_null() { return InvokeReply{true, "null"}; }
InvokeReply fail(std::string text) { return InvokeReply{false, std::move(text)}; }

}  // namespace

// substr stops at the end of the text, so a name shorter than the prefix simply compares unequal.
bool is_host_call(std::string_view name) { return name.substr(0, HOST_CALL_PREFIX.size()) == HOST_CALL_PREFIX; }

bool url_in_opener_scope(std::string_view url) {
  if (starts_with_ascii_nocase(url, "mailto:") || starts_with_ascii_nocase(url, "tel:")) return true;
  // A web address needs a host after the scheme.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ascii_nocase(url, scheme)) {
      std::string_view rest = url.substr(scheme.size());
      return !rest.empty() && rest[0] != '/';
    }
  }
  return false;
}

void handle_host_call(HostServices& host, EventBus* bus, const std::string& name, const std::string& args_json,
                      std::function<void(InvokeReply)> reply) {
  try {
    // With exceptions turned off, malformed text yields a discarded value that is not an object,
    // so the checks in the branches below refuse it with their own messages.
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (name == "host:pick_folder") {
      // The callback holds its own copy of `reply`, because the answer may arrive on another
      // thread after this function has returned.
      host.pick_folder([reply](FolderAnswer answer) {
        if (!answer) {
          reply(fail(answer.error().text()));
          return;
        }
        reply(InvokeReply{true, app::json_optional_string(*answer).text});
      });
      return;
    }
    if (name == "host:open_url") {
      if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
        reply(fail("host:open_url needs a url text"));
        return;
      }
      const std::string url = args["url"].get<std::string>();
      if (!url_in_opener_scope(url)) {
        reply(fail("not allowed to open this address: " + url));
        return;
      }
      auto r = host.open(url);
      reply(r ? ok_null() : fail(r.error().text()));
      return;
    }
    if (name == "host:reveal") {
      std::vector<std::string> paths;
      if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
        // One entry that is not text refuses the whole list before the host is asked; an empty
        // list passes through to it.
        for (const auto& p : args["paths"]) {
          if (!p.is_string()) {
            reply(fail("host:reveal needs a list of paths"));
            return;
          }
          paths.push_back(p.get<std::string>());
        }
      } else {
        reply(fail("host:reveal needs a list of paths"));
        return;
      }
      auto r = host.reveal(paths);
      reply(r ? ok_null() : fail(r.error().text()));
      return;
    }
    // Without a bus this branch is skipped and the request ends at the "not found" reply.
    if (name == "host:emit" && bus) {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
        reply(fail("host:emit needs an event name"));
        return;
      }
      const std::string event = args["event"].get<std::string>();
      // A missing payload becomes JSON null, so listeners still receive valid JSON, the text
      // "null".
      const nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
      auto r = app::check_event_name(event);
      // Nothing is emitted unless the name passed the check. The -1 indent keeps the payload on
      // one line.
      if (r) bus->emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      reply(r ? ok_null() : fail(r.error().text()));
      return;
    }
    reply(fail("Command " + name + " not found"));
  } catch (const std::exception& e) {
    reply(fail(std::string("host request failed: ") + e.what()));
  }
}

}  // namespace tessiva::platform
