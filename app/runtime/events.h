// Events to every window: emission through the hosts' EventBus after the name
// check. Payload records live with the subsystem that emits them; each writes
// its payload with JsonWriter. Callers ignore a failed emission.
#pragma once

#include <string>
#include <string_view>

#include "app/base/event_name.h"
#include "app/platform/host.h"
#include "core/result.h"

namespace tessiva::app {

// Sends `payload_json` (one compact JSON value) under `name` to every window.
// Fails with "invalid event name: <name>" and sends nothing when the name does
// not pass valid_event_name. Any thread.
Result<void> emit_event(platform::EventBus& bus, std::string_view name, std::string payload_json);

}  // namespace tessiva::app
