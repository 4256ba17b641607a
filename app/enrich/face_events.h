// The face events of enrichment: "enrich:faces" after a photo's face pass and
// its tagging, "enrich:videoscan" for every sampled frame of a video with a
// small thumbnail, and the payload of "enrich:videofaces" (emitted by
// events.h). Payloads are built only from what the caller gives: tagging is a
// step of the item road. Emitting never fails its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/enrich/events.h"
#include "app/enrich/video_faces.h"
#include "app/media/imaging.h"
#include "app/people/face_pass.h"
#include "app/runtime/app_state.h"

namespace tessiva::app {

inline constexpr const char* EVENT_ENRICH_FACES = "enrich:faces";
inline constexpr const char* EVENT_ENRICH_VIDEOSCAN = "enrich:videoscan";
// The videoscan thumbnail's longer side at most.
inline constexpr uint32_t FRAME_THUMB_LONG_SIDE = 640;

// One face of a photo as the front end draws it: box and landmarks as
// fractions of the photo's width and height.
struct FaceBox {
  std::string id;
  float x = 0, y = 0, w = 0, h = 0;
  Landmarks lm{};
  bool known = false;  // carries a subject, is dismissed, or was just tagged
  std::optional<std::string> subject_id;  // the subject the stored row carried
  std::optional<std::string> name;
};

struct EnrichFaces {
  std::string id;
  std::vector<FaceBox> boxes;
};

struct EnrichVideoScan {
  std::string id;
  uint64_t frame = 0;  // from 1
  uint64_t total = 0;
  std::optional<std::string> thumb;  // JPEG data URL
  std::vector<FrameFace> faces;
};

std::string to_json(const EnrichFaces& v);
std::string to_json(const EnrichVideoScan& v);

// The boxes of a photo's faces. `matched` is face id -> name as tagging gave
// them, `subjects` subject id -> name. Pure.
std::vector<FaceBox> face_boxes(uint32_t width, uint32_t height, const std::vector<FoundFace>& faces,
                                const std::unordered_map<std::string, std::string>& matched,
                                const std::unordered_map<std::string, std::string>& subjects);

// Emits "enrich:faces" for the faces of a photo's face pass, named by
// `names` (face id -> subject name, as tagging gave them), unless the list is
// empty or a side is 0. Any thread.
void emit_item_faces(const AppHandle& app, const std::string& item_id, uint32_t width, uint32_t height,
                     const std::vector<FoundFace>& faces, const std::unordered_map<std::string, std::string>& names);

// "data:image/jpeg;base64,…" of the image fitted into FRAME_THUMB_LONG_SIDE
// (triangle filter), baseline JPEG quality 75, grey kept grey; none when it
// cannot be encoded. Blocking.
std::optional<std::string> frame_thumb_data_url(const DecodedImage& image);

// The "enrich:videofaces" payload: every sighting in order with its name from
// `names` (null when absent). Pure.
EnrichVideoFaces videofaces_payload(const std::string& item_id, const std::vector<VideoSighting>& sightings,
                                    const std::unordered_map<std::string, std::string>& names);

// The per-frame report of the video face pass. Without a handle (`app` null)
// nothing at all; otherwise "enrich:videoscan", then, when the frame stored
// sightings, "enrich:videofaces" with just those, named by `names`. Blocks
// (the thumbnail); task threads.
void emit_enrich_videoscan(const AppHandle* app, const core::MediaFile& item, uint64_t frame, uint64_t total,
                           const DecodedImage* image, const std::vector<FrameFace>& faces,
                           const std::vector<VideoSighting>& new_sightings,
                           const std::unordered_map<std::string, std::string>& names);

}  // namespace tessiva::app
