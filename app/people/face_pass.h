// The face pass of one photo: detect its faces, replace the item's unconfirmed
// face rows by the faces found now, keep what the user confirmed, dismissed or
// rejected, and write crops for the new rows. Also the face id every stored
// face and region gets. Matching the new faces to subjects is the caller's
// next step (subject_match.h); the engine slot belongs to engine_slots.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/media/imaging.h"
#include "app/people/engine_slots.h"
#include "app/people/faces.h"
#include "core/catalog.h"
#include "core/ids.h"
#include "core/result.h"

namespace tessiva::app {

// A detection whose IoU with a kept row is at least this stands for that row.
inline constexpr float KEPT_FACE_OVERLAP_IOU = 0.4f;
// A detection narrower than this is not stored (the height is not tested).
inline constexpr float PHOTO_FACE_MIN_WIDTH = 40.0f;

// ---- Face ids

// hex16 of SipHash-1-3 (zero key) over the item id, 0xFF, the created time and
// the face counter's value (8 little-endian bytes each); each call takes the
// next counter value, so two calls with the same inputs differ. Any thread.
std::string new_face_id(std::string_view item_id, uint64_t created_unix);

// A new unassigned face row for a detection in `item_id`, with a fresh id.
core::FaceRow new_face_row(std::string_view item_id, const FaceDetection& d, uint64_t created_unix);

// The process-wide counter of new_face_id, 0 at start (tests reset it).
core::IdCounter& face_id_counter();

// ---- Overlap

// IoU of two boxes (x, y, w, h) in 32-bit floats; none when their union is not
// above 0. Pure.
std::optional<float> box_overlap_iou(float x1, float y1, float w1, float h1, float x2, float y2, float w2, float h2);

// ---- The pass

// One detection of the pass and the stored row it stands for: a new row, or
// the item's kept row it overlaps.
struct FoundFace {
  core::FaceRow row;
  FaceLandmarks landmarks{};         // the detection's points, photo pixels
  float x = 0, y = 0, w = 0, h = 0;  // the detection's box, photo pixels
  float det_score = 0;
};

// Detects the faces of `image` (decoded and upright; moved in) with the face
// engine of `st` and brings the item's stored faces in the catalog at
// `db_path` up to date:
//  - kept rows: rows with a subject or ignored (faces and regions alike), and
//    face rows the user rejected for some subject, so a rejection outlives a
//    re-scan; they stay untouched;
//  - the item's other face rows (not its regions: the pet pass stores those)
//    are deleted with their crop files;
//  - each detection is reported with the first kept row it overlaps by at
//    least KEPT_FACE_OVERLAP_IOU; otherwise, when at least PHOTO_FACE_MIN_WIDTH
//    wide, it is stored as a new unassigned row (id new_face_id(item id,
//    created_unix)) and reported with it; narrower ones are dropped;
//  - crops "face-{id}.jpg" are written to `crop_dir` for the new rows; a
//    crop failure prints "faces: crop cache for {item id}: {error}" to standard
//    error and is no failure.
// Result: one FoundFace per reported detection, in detection order. Errors:
// the engine's texts (nothing touched), or the catalog's text (rows stored
// before the failure stay, without crops). Blocks; command or task threads.
Result<std::vector<FoundFace>> scan_item_faces(AppState& st, const std::string& db_path, const std::string& crop_dir,
                                               const std::string& item_id, DecodedImage image, uint64_t created_unix,
                                               const EngineWait& wait = {});

}  // namespace tessiva::app
