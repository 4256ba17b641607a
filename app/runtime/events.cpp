// Event emission with the name check.
#include "app/runtime/events.h"

namespace tessiva::app {

Result<void> emit_event(platform::EventBus& bus, std::string_view name, std::string payload_json) {
  if (auto ok = check_event_name(name); !ok) return ok.error();
  bus.emit(std::string(name), payload_json);
  return Ok();
}

}  // namespace tessiva::app
