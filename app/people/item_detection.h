// Face and animal detection on one catalogued photo on request, and boxes the
// user draws by hand, stored as regions. The passes themselves belong to
// face_pass.h and region_pass.h, the engines' slots to engine_slots.h; these
// commands read the item, order the steps and reply.
#pragma once

#include <string>

#include "app/media/imaging.h"
#include "app/runtime/dispatch.h"
#include "core/result.h"

namespace tessiva::app {

// Decodes the photo at `path` upright on the blocking pool and waits for it.
// Errors: "decode <path>: <decoder's text>", or "decode task failed: <what>"
// when the task ended abnormally. Command threads (never the blocking pool).
Result<DecodedImage> decode_item_photo(AppState& st, const std::string& path);

// detect_faces_now {itemId} -> the number of faces the face pass found (new
// ones and named or hidden ones found again); detect_pets_now {itemId} -> the
// number of animal regions the pass stored (one found again is not stored
// twice); add_manual_region {itemId, x, y, w, h, kind} -> the new region's id.
// Errors besides the catalog's and the engines' texts: "item not found",
// "face detection only supports images" / "pet detection only supports
// images" (videos and audio), "unknown subject kind: <kind>", the decode texts
// above. Command pool.
void register_item_detection_commands(CommandRegistry& r);

}  // namespace tessiva::app
