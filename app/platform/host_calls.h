// The page's requests that a host answers itself rather than the dispatcher
// (the loopback host receives them as POST /ipc/host/<operation>, the native
// window as messages of kind "host"). Named here with the prefix "host:":
//
//   "host:pick_folder"  {}                            → the chosen folder's path, or null;
//                                                       "no folder picker" when there is none
//   "host:open_url"     {"url": text}                 → null; only mailto:, tel:, http://, https://
//   "host:reveal"       {"paths": [text...]}          → null
//   "host:emit"         {"event": name, "payload": v} → null; the event goes to every window
//
// Window operations (window_exists, window_create, ...) belong to the native
// window alone. Command names never contain ':', so none collides with these.
#pragma once

#include <string>
#include <string_view>

#include "app/platform/host.h"

namespace tessiva::platform {

inline constexpr std::string_view HOST_CALL_PREFIX = "host:";

// True when `name` is a host request (it begins "host:").
bool is_host_call(std::string_view name);

// The opener scope of the page: mailto:, tel:, http:// and https:// addresses.
bool url_in_opener_scope(std::string_view url);

// Answers one host request through `reply` (exactly once, any thread). An
// unknown "host:" name answers "Command <name> not found". `bus` carries
// "host:emit"; without one that operation is refused.
void handle_host_call(HostServices& host, EventBus* bus, const std::string& name, const std::string& args_json,
                      std::function<void(InvokeReply)> reply);

}  // namespace tessiva::platform
