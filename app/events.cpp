// Event name check, emission and the shell's payload records.
#include "app/events.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tessiva::app {

// Turns the shell's records into compact JSON and sends them through the host's EventBus once the
// event name has passed a check. An emit function picks the to_json overload by the type of its
// record, pairs the text with its EVENT_ constant and hands both to emit_event, which calls the
// bus. Each to_json builds its text in a local JsonWriter and takes it out at the end, so calls
// share no state here.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  while (i < len) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it read and sets c negative for ill-formed UTF-8, so a
    // name cut in mid-character is refused.
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    // ASCII is settled here: a space or "." fails without reaching the Unicode lookups.
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      return false;
    }
    const auto type = u_charType(c);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    // Numbers need their own test because digits lack the Alphabetic property: U+00B2 (superscript
    // two) passes as U_OTHER_NUMBER, while the emoji U+1F600 is neither and fails.
    if (!numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

Result<void> emit_event(platform::EventBus& bus, std::string_view name, std::string payload_json) {
  if (!valid_event_name(name)) return Error::message("invalid event name: " + std::string(name));
  bus.emit(std::string(name), payload_json);
  return Ok();
}

std::string to_json(const EnrichDone& v) {
  JsonWriter w;
  w.begin_object().key("total").u64(v.total).key("done").u64(v.done).key("cancelled").boolean(v.cancelled).end_object();
  return w.take().text;
}

std::string to_json(const EnrichProgress& v) {
  JsonWriter w;
  w.begin_object();
  w.key("done").u64(v.done);
  w.key("total").u64(v.total);
  w.key("id").str(v.id);
  w.key("path").str(v.path);
  w.key("filename").str(v.filename);
  w.key("kind").str(v.kind);
  w.key("caption").opt_str(v.caption);
  // Exactly one value must follow this key, so the branch without a position still writes null.
  w.key("gps");
  if (v.gps) {
    w.begin_array().f64((*v.gps)[0]).f64((*v.gps)[1]).end_array();
  } else {
    w.null();
  }
  w.key("captured").opt_i64(v.captured);
  w.end_object();
  return w.take().text;
}

std::string to_json(const EngineStage& v) {
  JsonWriter w;
  w.begin_object().key("label").str(v.label).end_object();
  return w.take().text;
}

// Writes the value alone; the caller must have written its key just before.
void write_landmarks(JsonWriter& w, const Landmarks& lm) {
  w.begin_array();
  for (const auto& p : lm) w.begin_array().f32(p[0]).f32(p[1]).end_array();
  w.end_array();
}

std::string to_json(const EnrichVideoFaces& v) {
  JsonWriter w;
  w.begin_object();
  w.key("id").str(v.id);
  w.key("sightings").begin_array();
  for (const auto& s : v.sightings) {
    w.begin_object();
    w.key("face_id").str(s.face_id);
    w.key("ts_secs").f64(s.ts_secs);
    w.key("x").f32(s.x);
    w.key("y").f32(s.y);
    w.key("w").f32(s.w);
    w.key("h").f32(s.h);
    w.key("lm");
    write_landmarks(w, s.lm);
    w.key("name").opt_str(s.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take().text;
}

std::string to_json(const IndexProgress& v) {
  JsonWriter w;
  w.begin_object().key("found").u64(v.found).end_object();
  return w.take().text;
}

Result<void> emit_enrich_done(platform::EventBus& bus, EnrichDone v) {
  // The constants used by these emitters hold only ASCII letters and ":", so they pass the name
  // check.
  return emit_event(bus, EVENT_ENRICH_DONE, to_json(v));
}
Result<void> emit_enrich_progress(platform::EventBus& bus, EnrichProgress v) {
  return emit_event(bus, EVENT_ENRICH_PROGRESS, to_json(v));
}
Result<void> emit_engine_stage(platform::EventBus& bus, EngineStage v) {
  return emit_event(bus, EVENT_ENGINE_STAGE, to_json(v));
}
Result<void> emit_enrich_videofaces(platform::EventBus& bus, EnrichVideoFaces v) {
  return emit_event(bus, EVENT_ENRICH_VIDEOFACES, to_json(v));
}
Result<void> emit_index_progress(platform::EventBus& bus, IndexProgress v) {
  return emit_event(bus, EVENT_INDEX_PROGRESS, to_json(v));
}

}  // namespace tessiva::app
