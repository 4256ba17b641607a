// Pets and objects as region rows: the animal pass over one photo and the
// storing of a box the user drew. No subject is assigned here (matching is
// subject_match.h's); the region engine's slot belongs to engine_slots.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/media/imaging.h"
#include "app/people/engine_slots.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

// A detection whose IoU with one of the item's stored regions is at least this
// is that region found again and is not stored a second time.
inline constexpr float KNOWN_REGION_OVERLAP_IOU = 0.4f;

// Detects the animals of `image` (consumed) with the region engine of `st` and
// stores each in the catalog at `db_path` as an unassigned region row (id new_face_id(item id,
// created_unix), det_score the class probability, the 384-float embedding),
// in the detector's order. A detection that overlaps a region the item held
// before the pass (any state, drawn boxes included) by at least
// KNOWN_REGION_OVERLAP_IOU is not stored again, so repeated passes never
// duplicate an animal; no region is ever deleted here. Result: the number of
// rows stored. Errors: the engine's texts (nothing written), or the catalog's
// text (rows stored before stay). Blocks; command or task threads.
Result<uint64_t> scan_item_regions(AppState& st, const std::string& db_path, const std::string& item_id,
                                   DecodedImage image, uint64_t created_unix, const EngineWait& wait = {});

// Stores a box the user drew (photo pixels) with its embedding as an unassigned
// region row with det_score 1.0, on the caller's connection. Returns the row.
// Error: the catalog's text; nothing stored. Caller's thread.
Result<core::FaceRow> insert_manual_region(core::Catalog& cat, const std::string& item_id, float x, float y, float w,
                                           float h, std::vector<float> embedding, uint64_t created_unix);

}  // namespace tessiva::app
