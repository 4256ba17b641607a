// The Umeyama similarity for five point pairs, in closed form (the 2 × 2 SVD
// needs no iteration), and the bilinear warp of the aligned crop.
#include "app/people/face_align.h"

#include <algorithm>
#include <cmath>

namespace tessiva::app {

// Fits a similarity transform to five landmark pairs and samples a photo through its inverse to
// cut an upright face crop. align_face_crop builds the target points with aligned_template, passes
// them with the landmarks to estimate_similarity_transform, and gives the result to warp_bilinear.
// The fit centres both point sets, takes the rotation and scale from their 2 × 2 covariance, and
// derives the translation last, because it depends on both. Degenerate landmarks end the path
// before any pixel is read.
std::optional<SimilarityTransform> estimate_similarity_transform(const Landmarks& src, const Landmarks& dst) {
  constexpr double n = 5.0;
  double msx = 0, msy = 0, mdx = 0, mdy = 0;
  for (size_t i = 0; i < 5; ++i) {
    msx += src[i][0];
    msy += src[i][1];
    mdx += dst[i][0];
    mdy += dst[i][1];
  }
  msx /= n;
  msy /= n;
  mdx /= n;
  mdy /= n;

  double spread = 0, m00 = 0, m01 = 0, m10 = 0, m11 = 0;
  for (size_t i = 0; i < 5; ++i) {
    const double sx = src[i][0] - msx, sy = src[i][1] - msy;
    const double dx = dst[i][0] - mdx, dy = dst[i][1] - mdy;
    spread += sx * sx + sy * sy;
    m00 += dx * sx;
    m01 += dx * sy;
    m10 += dy * sx;
    m11 += dy * sy;
  }
  spread /= n;
  m00 /= n;
  m01 /= n;
  m10 /= n;
  m11 /= n;
  // Five coinciding points give spread 0, which would divide by zero in the scale below. The
  // negated comparison also refuses NaN.
  if (!(spread >= ALIGN_MIN_SPREAD)) return std::nullopt;

  // M = Rot(phi) · diag(Q + R, Q - R) · Rot(theta).
  const double e = (m00 + m11) / 2, f = (m00 - m11) / 2, g = (m10 + m01) / 2, k = (m10 - m01) / 2;
  const double q = std::hypot(e, k), r = std::hypot(f, g);
  const double a1 = std::atan2(g, f), a2 = std::atan2(k, e);
  const double theta = (a2 - a1) / 2, phi = (a2 + a1) / 2;
  // q - r can be negative, while a singular value cannot; l carries that sign into the rotation
  // instead.
  const double l = (q - r) < 0 ? -1.0 : 1.0;
  // A mirrored fit is turned into the best proper rotation.
  const double d = (m00 * m11 - m01 * m10) < 0 ? -1.0 : 1.0;

  // Rotation = Rot(phi) · diag(1, l·d) · Rot(theta).
  const double cp = std::cos(phi), sp = std::sin(phi), ct = std::cos(theta), st = std::sin(theta);
  // When l and d agree the product is 1, and the matrices below reduce to one rotation by phi +
  // theta, which is a2.
  const double ld = l * d;
  const double r00 = cp * ct - sp * ld * st;
  const double r01 = -cp * st - sp * ld * ct;
  const double r10 = sp * ct + cp * ld * st;
  const double r11 = -sp * st + cp * ld * ct;

  // With matching signs the sum comes to 2q. For example, target points that are the source points
  // enlarged twofold give e = spread and k = 0, so q = spread and c = 2.
  const double c = (q + r + d * std::abs(q - r)) / spread;
  // The translation carries the rotated and scaled source centroid exactly onto the target
  // centroid.
  const double tx = mdx - c * (r00 * msx + r01 * msy);
  const double ty = mdy - c * (r10 * msx + r11 * msy);

  SimilarityTransform t;
  t.m = {float(c * r00), float(c * r01), float(tx), float(c * r10), float(c * r11), float(ty), 0.0f, 0.0f, 1.0f};
  const float det = t.m[0] * t.m[4] - t.m[1] * t.m[3];
  // For a rotation with scale c the determinant is c squared, so this refuses scales below about
  // 1e-5, and NaN, before the divisions.
  if (!(std::abs(det) >= ALIGN_MIN_DET)) return std::nullopt;
  const float i00 = t.m[4] / det, i01 = -t.m[1] / det, i10 = -t.m[3] / det, i11 = t.m[0] / det;
  t.inv = {i00, i01, -(i00 * t.m[2] + i01 * t.m[5]), i10, i11, -(i10 * t.m[2] + i11 * t.m[5]), 0.0f, 0.0f, 1.0f};
  return t;
}

RgbImage warp_bilinear(const RgbView& src, const SimilarityTransform& t, uint32_t width, uint32_t height) {
  RgbImage out(width, height);
  if (src.width < 2 || src.height < 2) return out;  // no 2 × 2 neighbourhood anywhere
  // With a width of 100, last_x is 99: x = 98.5 reads columns 98 and 99, while x = 99 has no right
  // neighbour and leaves the pixel black.
  const float last_x = float(src.width - 1), last_y = float(src.height - 1);
  // Truncation happens after each of the three blends, not just at the end. Rows 10, 11 and 11, 12
  // sampled halfway give 10 and 11, then 10; a single final truncation would give 11.
  auto clamp_trunc = [](float v) -> float { return std::trunc(std::clamp(v, 0.0f, 255.0f)); };
  for (uint32_t v = 0; v < height; ++v) {
    for (uint32_t u = 0; u < width; ++u) {
      const auto [x, y] = t.apply_inverse(float(u), float(v));
      // The sample needs columns x0, x0 + 1 and rows y0, y0 + 1 inside the source.
      if (!(x >= 0.0f && y >= 0.0f && x < last_x && y < last_y)) continue;
      const float x0 = std::floor(x), y0 = std::floor(y);
      if (x0 + 1.0f > last_x || y0 + 1.0f > last_y) continue;
      const float fx = x - x0, fy = y - y0;
      const uint32_t ix = uint32_t(x0), iy = uint32_t(y0);
      const uint8_t* p00 = src.at(ix, iy);
      const uint8_t* p10 = src.at(ix + 1, iy);
      const uint8_t* p01 = src.at(ix, iy + 1);
      const uint8_t* p11 = src.at(ix + 1, iy + 1);
      uint8_t* o = out.at(u, v);
      for (int ch = 0; ch < 3; ++ch) {
        const float top = clamp_trunc((1.0f - fx) * p00[ch] + fx * p10[ch]);
        const float bottom = clamp_trunc((1.0f - fx) * p01[ch] + fx * p11[ch]);
        o[ch] = static_cast<uint8_t>(clamp_trunc((1.0f - fy) * top + fy * bottom));
      }
    }
  }
  return out;
}

Landmarks aligned_template(uint32_t n, float scale) {
  const float half = float(n) * 0.5f;
  // For n = 224 and scale 1, k is 2 and the first x, 38.2946, lands at 76.5892. Scale 2 halves k
  // and moves it to 94.2946, nearer the centre, so more of the surroundings fit in.
  const float k = float(n) / float(FACE_ALIGN_SIZE) / std::max(scale, 0.01f);
  Landmarks pts{};
  for (size_t i = 0; i < 5; ++i) {
    pts[i][0] = half + k * (ARCFACE_TEMPLATE[i][0] - TEMPLATE_CENTRE);
    pts[i][1] = half + k * (ARCFACE_TEMPLATE[i][1] - TEMPLATE_CENTRE);
  }
  return pts;
}

std::optional<RgbImage> align_face_crop(const RgbView& src, const Landmarks& landmarks, uint32_t n, float scale) {
  auto t = estimate_similarity_transform(landmarks, aligned_template(n, scale));
  if (!t) return std::nullopt;
  return warp_bilinear(src, *t, n, n);
}

Result<std::optional<RgbImage>> align_face_crop(const DecodedImage& image, const Landmarks& landmarks, uint32_t n,
                                                float scale) {
  auto t = estimate_similarity_transform(landmarks, aligned_template(n, scale));
  // An empty optional inside a successful result means degenerate landmarks, so callers can tell
  // it from a failed pixel conversion.
  if (!t) return std::optional<RgbImage>();
  TRY_ASSIGN(px, Rgb8Pixels::of(image.vips()));
  return std::optional<RgbImage>(warp_bilinear(px->view(), *t, n, n));
}

}  // namespace tessiva::app
