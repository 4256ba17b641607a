// Face ids and the face pass of one photo.
#include "app/people/face_pass.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "app/media/face_crops.h"

namespace tessiva::app {

// Gives stored faces their ids and brings one photo's face rows into line with a new detection.
// scan_item_faces runs the engine before it opens the catalog, sets aside the rows to keep,
// deletes the replaceable ones, and then matches each detection against the kept rows or stores it
// as new. The counter is the one state shared between calls; it keeps ids apart when a photo
// yields several faces at the same created time.
core::IdCounter& face_id_counter() {
  static core::IdCounter counter;
  return counter;
}

std::string new_face_id(std::string_view item_id, uint64_t created_unix) {
  core::HashInput in;
  in.text(item_id).sep().le64(created_unix).le64(face_id_counter().take());
  return core::hex16(in.hash());
}

core::FaceRow new_face_row(std::string_view item_id, const FaceDetection& d, uint64_t created_unix) {
  core::FaceRow row;
  row.id = new_face_id(item_id, created_unix);
  row.item_id = std::string(item_id);
  row.x = d.x;
  row.y = d.y;
  row.w = d.w;
  row.h = d.h;
  row.det_score = d.det_score;
  row.embed_kind = core::EmbedKind::Face;
  row.vec = d.embedding;
  row.created_unix = static_cast<int64_t>(created_unix);
  return row;
}

// Two 100 × 100 boxes shifted 40 sideways share 6000 of 14000, about 0.43, and count as one face
// in the pass; shifted 50 they give 0.33 and do not.
std::optional<float> box_overlap_iou(float x1, float y1, float w1, float h1, float x2, float y2, float w2, float h2) {
  // Boxes that lie apart would give a negative extent, so it is held at 0.
  const float ow = std::max(0.0f, std::min(x1 + w1, x2 + w2) - std::max(x1, x2));
  const float oh = std::max(0.0f, std::min(y1 + h1, y2 + h2) - std::max(y1, y2));
  const float inter = ow * oh;
  const float uni = w2 * h2 + w1 * h1 - inter;
  if (!(uni > 0.0f)) return std::nullopt;
  return inter / uni;
}

Result<std::vector<FoundFace>> scan_item_faces(AppState& st, const std::string& db_path, const std::string& crop_dir,
                                               const std::string& item_id, DecodedImage image, uint64_t created_unix,
                                               const EngineWait& wait) {
  TRY_ASSIGN(scan, detect_with_face_engine(st, std::move(image), wait));
  TRY_ASSIGN(cat, core::Catalog::open(db_path));
  TRY_ASSIGN(stored, cat->faces_of_item(item_id));
  TRY_ASSIGN(rejections, cat->face_rejections());
  std::unordered_set<std::string> rejected;
  for (const auto& pair : *rejections) rejected.insert(pair.first);

  std::vector<core::FaceRow> kept;
  for (auto& row : *stored) {
    // This test has to agree with what delete_replaceable_faces_of_item spares; otherwise a
    // detection could be reported with a row that was just deleted.
    const bool rejected_face = row.embed_kind == core::EmbedKind::Face && rejected.count(row.id) > 0;
    if (row.subject_id || row.ignored || rejected_face) kept.push_back(std::move(row));
  }

  TRY_ASSIGN(deleted, cat->delete_replaceable_faces_of_item(item_id));
  remove_face_crops(crop_dir, *deleted);

  std::vector<FoundFace> found;
  found.reserve(scan->faces.size());
  std::vector<core::FaceRow> fresh;
  for (const auto& d : scan->faces) {
    // Points into kept, which must not change during the loop.
    const core::FaceRow* match = nullptr;
    for (const auto& k : kept) {
      const auto iou = box_overlap_iou(d.x, d.y, d.w, d.h, k.x, k.y, k.w, k.h);
      if (iou && *iou >= KEPT_FACE_OVERLAP_IOU) {
        match = &k;  // the first kept row that reaches the threshold, not the best
        break;
      }
    }
    if (match) {
      found.push_back(FoundFace{*match, d.landmarks, d.x, d.y, d.w, d.h, d.det_score});
      continue;
    }
    // Tested only after matching, so a narrow detection that overlaps a kept row is still
    // reported.
    if (d.w < PHOTO_FACE_MIN_WIDTH) continue;
    core::FaceRow row = new_face_row(item_id, d, created_unix);
    if (auto put = cat->put_face(row); !put) return put.error();
    // Copied here because the row is moved into found below.
    fresh.push_back(row);
    found.push_back(FoundFace{std::move(row), d.landmarks, d.x, d.y, d.w, d.h, d.det_score});
  }

  if (!fresh.empty()) {
    if (auto crops = ensure_face_crops(scan->image, fresh, crop_dir); !crops) {
      std::fprintf(stderr, "faces: crop cache for %s: %s\n", item_id.c_str(), crops.error().text().c_str());
    }
  }
  return found;
}

}  // namespace tessiva::app
