// The page's requests that a host answers itself rather than the dispatcher:
// reserved names beginning "host:" that travel on the same invoke channel as
// commands (so both hosts and the page's one transport treat them alike):
//
//   "host:pick_folder"  {}                    → the chosen folder's path, or null
//   "host:open_url"     {"url": text}         → null; only mailto:, tel:, http://, https://
//   "host:reveal"       {"paths": [text...]}  → null
//
// Command names never contain ':', so these cannot collide with a command.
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
// unknown "host:" name answers "Command <name> not found".
void handle_host_call(HostServices& host, const std::string& name, const std::string& args_json,
                      std::function<void(InvokeReply)> reply);

}  // namespace tessiva::platform
