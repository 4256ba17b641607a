// Payload of the engine:stage event.
#include "app/engine/events.h"

#include "app/base/json_writer.h"
#include "app/runtime/events.h"

namespace tessiva::app {

// Turns a stage label into a one-field JSON object and emits it on the caller's event bus, passing
// back emit_event's result.
std::string to_json(const EngineStage& v) {
  JsonWriter w;
  w.begin_object().key("label").str(v.label).end_object();
  return w.take().text;
}

Result<void> emit_engine_stage(platform::EventBus& bus, EngineStage v) {
  return emit_event(bus, EVENT_ENGINE_STAGE, to_json(v));
}

}  // namespace tessiva::app
