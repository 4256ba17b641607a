// Progression frame selection: matching, pose and focus checks, aligned crop.
#include "app/people/progression_frame.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "app/people/face_align.h"

namespace tessiva::app {

namespace {

// "{:.N}" of a 32-bit value: its exact value rounded to N decimals, written out
// in full (no exponent), as the reasons show it.
std::string fixed(float v, int decimals) {
  // The longest text comes from the largest finite float, which yaw_measure can return: 39 digits,
  // a point and two decimals, well within 64 bytes.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
  return buf;
}

float luma(const RgbView& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  // Summed in this order, in single precision.
  return (0.299f * float(p[0]) + 0.587f * float(p[1])) + 0.114f * float(p[2]);
}

}  // namespace

float laplacian_sharpness(const RgbView& img) {
  const uint32_t w = img.width, h = img.height;
  if (w < 3 || h < 3) return 0.0f;
  // The luma of each row is needed three times; keep three rows at hand.
  std::vector<float> rows(size_t(w) * 3);
  // Row y lives in slot y % 3, so each new row overwrites the one no longer needed: at y = 3, row
  // 4 goes into slot 1, where row 1 was, while rows 2 and 3 stay in slots 2 and 0.
  auto row = [&](uint32_t y) { return rows.data() + size_t(y % 3) * w; };
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < w; ++x) row(y)[x] = luma(img, x, y);
  double s = 0, q = 0;
  for (uint32_t y = 1; y + 1 < h; ++y) {
    float* below = row(y + 1);
    for (uint32_t x = 0; x < w; ++x) below[x] = luma(img, x, y + 1);
    const float* above = row(y - 1);
    const float* mid = row(y);
    for (uint32_t x = 1; x + 1 < w; ++x) {
      const float lap = 4.0f * mid[x] - mid[x - 1] - mid[x + 1] - above[x] - below[x];
      const double d = lap;
      s += d;
      q += d * d;
    }
  }
  const double n = double(w - 2) * double(h - 2);
  const double mean = s / n;
  // Mean of the squares minus the square of the mean: Laplacians 2 and 4 give 20 / 2 - 3 * 3 = 1.
  // Rounding can push the result for a flat crop just below zero, hence the clamp on return.
  const double variance = q / n - mean * mean;
  return static_cast<float>(variance > 0 ? variance : 0.0);
}

float yaw_measure(const Landmarks& lm) {
  const auto& l = lm[0];
  const auto& r = lm[1];
  const auto& nose = lm[2];
  const float ex = r[0] - l[0], ey = r[1] - l[1];
  const float d = std::sqrt(ex * ex + ey * ey);
  if (d < PROGRESSION_EYE_MIN) return std::numeric_limits<float>::max();
  const float mx = (l[0] + r[0]) / 2.0f, my = (l[1] + r[1]) / 2.0f;
  // Dividing by the squared eye distance cancels both the face's scale and the length of (ex, ey).
  // Eyes at (100, 100) and (200, 100) with the nose at (160, 150) give 100 * 10 / 10000 = 0.1,
  // which passes; with the nose at x 170 it is 0.2, which is refused.
  return std::fabs(ex * (nose[0] - mx) + ey * (nose[1] - my)) / (d * d);
}

float progression_match_score(const std::vector<float>& reference, const std::vector<float>& embedding) {
  // A score of 0 is below PROGRESSION_MATCH_MIN, so a face whose vector has another length is
  // never accepted.
  if (reference.size() != embedding.size()) return 0.0f;
  float sum = 0.0f;
  for (size_t k = 0; k < reference.size(); ++k) sum += reference[k] * embedding[k];
  return sum;
}

Result<RgbImage> choose_progression_frame(const std::vector<FaceDetection>& detections, const DecodedImage& image,
                                          const std::vector<float>& reference) {
  if (detections.empty()) return Error::message("no face detected in this photo");
  size_t best = 0;
  float best_score = progression_match_score(reference, detections[0].embedding);
  for (size_t i = 1; i < detections.size(); ++i) {
    // Ties go to the later detection.
    const float s = progression_match_score(reference, detections[i].embedding);
    if (s >= best_score) {
      best = i;
      best_score = s;
    }
  }
  // Negated so that a NaN score is refused too; a plain "less than" would let it through.
  if (!(best_score >= PROGRESSION_MATCH_MIN)) {
    return Error::message("no matching face in this photo (best " + fixed(best_score, 2) + ")");
  }
  const FaceDetection& face = detections[best];
  const float yaw = yaw_measure(face.landmarks);
  if (yaw > PROGRESSION_MAX_YAW) return Error::message("not frontal enough (yaw " + fixed(yaw, 2) + ")");
  // Pose is checked first because it needs only the landmarks, while this step produces pixels. A
  // failure returns here with its own text; a result without a crop is the degenerate case below.
  TRY_ASSIGN(crop, align_face_crop(image, face.landmarks, PROGRESSION_CROP_SIZE, PROGRESSION_CROP_SCALE));
  if (!*crop) return Error::message("degenerate landmarks");
  const float sharpness = laplacian_sharpness(view_of(**crop));
  if (sharpness < PROGRESSION_MIN_SHARPNESS) {
    return Error::message("too soft (sharpness " + fixed(sharpness, 0) + ")");
  }
  return std::move(**crop);
}

Result<RgbImage> progression_frame_task(FaceEngine& engine, const DecodedImage& image,
                                        const std::vector<float>& reference) {
  TRY_ASSIGN(detections, engine.detect_and_embed(image));
  return choose_progression_frame(*detections, image, reference);
}

}  // namespace tessiva::app
