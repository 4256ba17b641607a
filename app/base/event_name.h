// The rule every event name keeps, shared by the event emitters and by the
// hosts that accept events from the page.
#pragma once

#include <string_view>

#include "core/result.h"

namespace tessiva::app {

// True when every character of `name` is a letter or digit (any script) or one
// of "-", "/", ":", "_", and the name is not empty. Any thread.
bool valid_event_name(std::string_view name);

// Ok for a valid name, otherwise "invalid event name: <name>".
Result<void> check_event_name(std::string_view name);

}  // namespace tessiva::app
