// Payload of the index:progress event.
#include "app/library/events.h"

#include "app/base/json_writer.h"
#include "app/runtime/events.h"

namespace tessiva::app {

// Turns a progress count into a one-key JSON object, such as {"found":250}, and sends it over the
// given bus, returning the emission's result.
std::string to_json(const IndexProgress& v) {
  JsonWriter w;
  w.begin_object().key("found").u64(v.found).end_object();
  return w.take().text;
}

Result<void> emit_index_progress(platform::EventBus& bus, IndexProgress v) {
  return emit_event(bus, EVENT_INDEX_PROGRESS, to_json(v));
}

}  // namespace tessiva::app
