// The animal pass of one photo and hand-drawn regions.
#include "app/people/region_pass.h"

#include "app/people/face_pass.h"

namespace tessiva::app {

namespace {

// Shared by detected and drawn boxes, so both get the Region kind that scan_item_regions filters
// on. The embedding is taken by value and moved into the row.
core::FaceRow region_row(const std::string& item_id, float x, float y, float w, float h, float score,
                         std::vector<float> embedding, uint64_t created_unix) {
  core::FaceRow row;
  row.id = new_face_id(item_id, created_unix);
  row.item_id = item_id;
  row.x = x;
  row.y = y;
  row.w = w;
  row.h = h;
  row.det_score = score;
  row.embed_kind = core::EmbedKind::Region;
  row.vec = std::move(embedding);
  row.created_unix = static_cast<int64_t>(created_unix);
  return row;
}

bool overlaps_known(const std::vector<core::FaceRow>& known, const RegionHit& hit) {
  for (const auto& k : known) {
    // No IoU value counts as no overlap. Two 100 × 100 boxes shifted by 40 along one axis share
    // 6000 of 14000, about 0.43, and match; shifted by 50 they share 5000 of 15000, about 0.33,
    // and do not.
    const auto iou = box_overlap_iou(hit.x, hit.y, hit.w, hit.h, k.x, k.y, k.w, k.h);
    if (iou && *iou >= KNOWN_REGION_OVERLAP_IOU) return true;
  }
  return false;
}

}  // namespace

Result<uint64_t> scan_item_regions(AppState& st, const std::string& db_path, const std::string& item_id,
                                   DecodedImage image, uint64_t created_unix, const EngineWait& wait) {
  // The engine runs before the catalog is opened, so no connection is held during inference.
  TRY_ASSIGN(hits, detect_with_region_engine(st, std::move(image), wait));
  TRY_ASSIGN(cat, core::Catalog::open(db_path));
  std::vector<core::FaceRow> known;
  if (!hits->empty()) {
    TRY_ASSIGN(rows, cat->faces_of_item(item_id));
    // Face rows are left out: a face lying inside an animal's box must not keep the animal from
    // being stored.
    for (auto& r : *rows)
      if (r.embed_kind == core::EmbedKind::Region) known.push_back(std::move(r));
  }
  uint64_t stored = 0;
  for (auto& hit : *hits) {
    // A box clamped to nothing lies wholly outside the picture: no animal to
    // keep, and with no area it could never be recognised as already stored.
    if (!(hit.w > 0 && hit.h > 0)) continue;
    // Rows stored in this loop are not added to `known`, so two overlapping detections of one pass
    // are both kept.
    if (overlaps_known(known, hit)) continue;
    const auto row = region_row(item_id, hit.x, hit.y, hit.w, hit.h, hit.score, std::move(hit.embedding), created_unix);
    if (auto put = cat->put_face(row); !put) return put.error();
    ++stored;
  }
  return stored;
}

Result<core::FaceRow> insert_manual_region(core::Catalog& cat, const std::string& item_id, float x, float y, float w,
                                           float h, std::vector<float> embedding, uint64_t created_unix) {
  auto row = region_row(item_id, x, y, w, h, 1.0f, std::move(embedding), created_unix);
  if (auto put = cat.put_face(row); !put) return put.error();
  return row;
}

}  // namespace tessiva::app
