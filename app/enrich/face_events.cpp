// Payloads and emitters of the face events of enrichment.
#include "app/enrich/face_events.h"

#include "app/base/json_writer.h"
#include "app/enrich/model_image.h"
#include "app/enrich/vision.h"
#include "app/runtime/events.h"

namespace tessiva::app {

namespace {

// Adds its keys to an object the caller has opened and leaves that object open, so both to_json
// overloads can write their own keys around it. Values go out as given; any scaling has been done
// before.
void write_box(JsonWriter& w, float x, float y, float bw, float bh, const Landmarks& lm) {
  w.key("x").f32(x).key("y").f32(y).key("w").f32(bw).key("h").f32(bh);
  w.key("lm");
  write_landmarks(w, lm);
}

// Divides x by the width and y by the height: in a 640x480 photo the point (320, 120) becomes
// (0.5, 0.25). Both sides must be non-zero.
Landmarks scaled(const Landmarks& lm, float width, float height) {
  Landmarks out{};
  for (size_t i = 0; i < lm.size(); ++i) out[i] = {lm[i][0] / width, lm[i][1] / height};
  return out;
}

}  // namespace

std::string to_json(const EnrichFaces& v) {
  JsonWriter w;
  w.begin_object().key("id").str(v.id).key("boxes").begin_array();
  for (const auto& b : v.boxes) {
    w.begin_object().key("id").str(b.id);
    write_box(w, b.x, b.y, b.w, b.h, b.lm);
    w.key("known").boolean(b.known).key("subject_id").opt_str(b.subject_id).key("name").opt_str(b.name);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take().text;
}

// Faces here carry only box and landmarks, with no id or name; names for a frame's stored
// sightings travel in the separate "enrich:videofaces" event.
std::string to_json(const EnrichVideoScan& v) {
  JsonWriter w;
  w.begin_object().key("id").str(v.id).key("frame").u64(v.frame).key("total").u64(v.total);
  w.key("thumb").opt_str(v.thumb).key("faces").begin_array();
  for (const auto& f : v.faces) {
    w.begin_object();
    write_box(w, f.x, f.y, f.w, f.h, f.lm);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take().text;
}

// Keeps the order of `faces`, one box for each. It divides by both sides without checking them, so
// the caller must rule out zero first, as emit_item_faces does.
std::vector<FaceBox> face_boxes(uint32_t width, uint32_t height, const std::vector<FoundFace>& faces,
                                const std::unordered_map<std::string, std::string>& matched,
                                const std::unordered_map<std::string, std::string>& subjects) {
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  std::vector<FaceBox> boxes;
  boxes.reserve(faces.size());
  for (const auto& f : faces) {
    FaceBox b;
    b.id = f.row.id;
    b.x = f.x / fw;
    b.y = f.y / fh;
    b.w = f.w / fw;
    b.h = f.h / fh;
    b.lm = scaled(f.landmarks, fw, fh);
    const auto match = matched.find(f.row.id);
    // A dismissed face counts as known though it may have no name, so `known` does not promise
    // one.
    b.known = f.row.subject_id.has_value() || f.row.ignored || match != matched.end();
    // Taken from the row alone: a face found only in `matched` gets `known` and a name while its
    // subject_id stays empty.
    b.subject_id = f.row.subject_id;
    if (f.row.subject_id) {
      if (auto s = subjects.find(*f.row.subject_id); s != subjects.end()) b.name = s->second;
    }
    // The stored subject's name wins; the tagging's name fills in only when the row has no subject
    // or `subjects` lacks it.
    if (!b.name && match != matched.end()) b.name = match->second;
    boxes.push_back(std::move(b));
  }
  return boxes;
}

void emit_item_faces(const AppHandle& app, const std::string& item_id, uint32_t width, uint32_t height,
                     const std::vector<FoundFace>& faces, const std::unordered_map<std::string, std::string>& names) {
  // The zero checks must come before face_boxes, which divides by both sides.
  if (faces.empty() || width == 0 || height == 0 || !app.events) return;
  // `names` already holds the name of every face whose subject is known, so
  // no subject list is needed beside it.
  EnrichFaces payload{item_id, face_boxes(width, height, faces, names, {})};
  (void)emit_event(*app.events, EVENT_ENRICH_FACES, to_json(payload));
}

// The vision model's picture for the CPU tier is exactly this thumbnail.
static_assert(MODEL_IMAGE_LONG_SIDE_CPU == FRAME_THUMB_LONG_SIDE && MODEL_JPEG_QUALITY == 75);

// Passes on_cpu as true whatever the engine's tier, because that setting yields the thumbnail's
// size and quality. The encoder's error is dropped.
std::optional<std::string> frame_thumb_data_url(const DecodedImage& image) {
  auto jpeg = encode_jpeg_for_model(image, /*on_cpu=*/true);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

// Copies box and landmarks unscaled, unlike face_boxes.
EnrichVideoFaces videofaces_payload(const std::string& item_id, const std::vector<VideoSighting>& sightings,
                                    const std::unordered_map<std::string, std::string>& names) {
  EnrichVideoFaces out;
  out.id = item_id;
  out.sightings.reserve(sightings.size());
  for (const auto& s : sightings) {
    VideoFaceSighting n;
    n.face_id = s.face_id;
    n.ts_secs = s.ts_secs;
    n.x = s.x;
    n.y = s.y;
    n.w = s.w;
    n.h = s.h;
    n.lm = s.landmarks;
    if (auto it = names.find(s.face_id); it != names.end()) n.name = it->second;
    out.sightings.push_back(std::move(n));
  }
  return out;
}

void emit_enrich_videoscan(const AppHandle* app, const core::MediaFile& item, uint64_t frame, uint64_t total,
                           const DecodedImage* image, const std::vector<FrameFace>& faces,
                           const std::vector<VideoSighting>& new_sightings,
                           const std::unordered_map<std::string, std::string>& names) {
  if (!app || !app->events) return;
  // A null image or a failed encoding only leaves out the thumbnail; the frame's progress and
  // faces are still sent.
  EnrichVideoScan scan{item.id, frame, total, image ? frame_thumb_data_url(*image) : std::nullopt, faces};
  (void)emit_event(*app->events, EVENT_ENRICH_VIDEOSCAN, to_json(scan));
  // Checked after the scan event, so frames without new sightings still report progress.
  if (new_sightings.empty()) return;
  (void)emit_enrich_videofaces(*app->events, videofaces_payload(item.id, new_sightings, names));
}

}  // namespace tessiva::app
