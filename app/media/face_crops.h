// Face crops in the media cache: "face-" + face id + ".jpg", a 256 × 256 JPEG of
// one face or region cut (with a margin) from the upright image it was found in.
// Finding faces and deciding when crops go stale belong to the people engine.
#pragma once

#include <cstdint>
#include <functional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "app/media/imaging.h"
#include "core/catalog.h"
#include "core/ids.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr uint32_t kFaceCropPx = 256;

// Face ids become file names, so only exactly 16 lower-case hex digits pass:
// the catalog's own rule.
using core::is_face_id;

// `dir` + "/face-" + id + ".jpg". Error: "invalid face id: " + id.
Result<std::string> face_crop_path(const std::string& dir, std::string_view id);

// Where a box lands: the cut from the image (a 20 % margin on each side, kept
// inside the image, at least 1 × 1), its size once scaled to fill 256 × 256, and
// the offset of the kept centre square inside the scaled cut. Pure.
struct FaceCropPlan {
  uint32_t left = 0, top = 0, width = 1, height = 1;  // the cut, in image pixels
  uint32_t scaled_width = 0, scaled_height = 0;
  uint32_t keep_x = 0, keep_y = 0;  // first kept column / row
};
FaceCropPlan plan_face_crop(uint32_t image_width, uint32_t image_height, float x, float y, float w, float h);

// Lanczos3 resampling of 8-bit RGB to new_width × new_height. Pure.
std::vector<uint8_t> lanczos3_rgb8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t new_width,
                                   uint32_t new_height);

// The out_width × out_height window at (x0, y0) of that resampled image, computed
// without making the rest of it. Pure.
std::vector<uint8_t> lanczos3_window_rgb8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t new_width,
                                          uint32_t new_height, uint32_t x0, uint32_t y0, uint32_t out_width,
                                          uint32_t out_height);

// Renders the crop of `face` from `image` to `target` (always, replacing what is
// there), through a temporary file in `dir`. Blocking; any thread.
// Errors: "encode failed: " + cause, "failed to publish cache entry: " + cause.
Result<std::string> render_face_crop(const DecodedImage& image, const core::FaceRow& face, const std::string& target,
                                     const std::string& dir);

// Renders the missing crops of `faces` (all from `image`) in order; an existing
// crop is left as it is. Stops at the first failure and returns its error (an
// id that is not a face id fails with "invalid face id: " + id). Blocking.
Result<void> ensure_face_crops(const DecodedImage& image, const std::vector<core::FaceRow>& faces,
                               const std::string& dir);

// Deletes the crops of `ids`; missing files, failures and ids that are not face
// ids are passed over. Never fails.
void remove_face_crops(const std::string& dir, const std::vector<std::string>& ids);

// ---- Serving one face's crop

// The blocking work for one face whose crop is missing: decodes the photo once,
// makes the missing crops of all its faces (that outcome is ignored), then
// renders this face's crop to `target`. Errors: "decode <path>: <cause>", or
// those of render_face_crop. Blocking pool.
Result<std::string> face_thumb_task(const core::FaceRow& face, const std::string& photo_path,
                                    const std::vector<core::FaceRow>& faces, const std::string& dir,
                                    const std::string& target);

// The face_thumb command's logic. An id that is not a face id, or names no face,
// gives "face not found"; a face whose item has no row "face's item not found";
// catalog failures their text. A crop already on disk is answered at once (no
// catalog opened); otherwise the catalog is closed again, one permit of
// `limiter` is held, the file looked for once more, and `face_thumb_task` run
// through `run_blocking`. Command pool.
using BlockingRun = std::function<Result<std::string>(std::function<Result<std::string>()>)>;
Result<std::string> face_thumb_job(const std::string& db_path, const std::string& dir, const std::string& face_id,
                                   std::counting_semaphore<4>& limiter, const BlockingRun& run_blocking);

}  // namespace tessiva::app
