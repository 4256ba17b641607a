// Payloads of the enrichment run's events.
#include "app/enrich/events.h"

#include "app/base/json_writer.h"
#include "app/runtime/events.h"

namespace tessiva::app {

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
  w.key("gps");
  // The key is already written, so each branch must supply exactly one value: a pair such as 48.5
  // and 2.25 becomes [48.5,2.25], latitude first, and an absent position becomes null.
  if (v.gps) {
    w.begin_array().f64((*v.gps)[0]).f64((*v.gps)[1]).end_array();
  } else {
    w.null();
  }
  w.key("captured").opt_i64(v.captured);
  w.end_object();
  return w.take().text;
}

std::string to_json(const EnrichVideoFaces& v) {
  JsonWriter w;
  w.begin_object();
  w.key("id").str(v.id);
  // Opened outside the loop, so a video without sightings gives an empty array, not null.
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
    // Must write one complete value for the key just opened, or the name key after it would be
    // misplaced.
    write_landmarks(w, s.lm);
    w.key("name").opt_str(s.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take().text;
}

// Unlike the item emitters of the sink, these three hand the delivery result back, so the caller
// decides what a failure means. The bus is a reference: a caller holding a pointer that may be
// null checks it first.
Result<void> emit_enrich_done(platform::EventBus& bus, EnrichDone v) {
  return emit_event(bus, EVENT_ENRICH_DONE, to_json(v));
}
Result<void> emit_enrich_progress(platform::EventBus& bus, EnrichProgress v) {
  return emit_event(bus, EVENT_ENRICH_PROGRESS, to_json(v));
}
Result<void> emit_enrich_videofaces(platform::EventBus& bus, EnrichVideoFaces v) {
  return emit_event(bus, EVENT_ENRICH_VIDEOFACES, to_json(v));
}

}  // namespace tessiva::app
