// Face alignment: the least-squares similarity transform (rotation, uniform
// scale, translation) that carries five detected landmarks onto the fixed
// five-point template, and the bilinear warp that cuts the aligned square crop.
// Finding the landmarks belongs to the face detector (faces.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "app/media/imaging.h"
#include "app/people/landmarks.h"
#include "app/people/pixels.h"
#include "core/result.h"

namespace tessiva::app {

// Side of the crop the face embedder reads, and the template's centre.
inline constexpr uint32_t FACE_ALIGN_SIZE = 112;
inline constexpr float TEMPLATE_CENTRE = 56.0f;

// Where the two eyes, the nose tip and the two mouth corners (image left before
// image right) sit in a 112 × 112 aligned face.
inline constexpr Landmarks ARCFACE_TEMPLATE = {{
    {38.2946f, 51.6963f},
    {73.5318f, 51.5014f},
    {56.0252f, 71.7366f},
    {41.5493f, 92.3655f},
    {70.7299f, 92.2041f},
}};

// Below these the landmarks are degenerate: the mean squared distance of the
// points from their centroid, and the magnitude of the matrix's determinant.
inline constexpr double ALIGN_MIN_SPREAD = 1e-9;
inline constexpr float ALIGN_MIN_DET = 1e-10f;

// [[a, b, tx], [c, d, ty], [0, 0, 1]] mapping image points to crop points, and
// its inverse (crop to image), row-major, 32-bit.
struct SimilarityTransform {
  std::array<float, 9> m{};
  std::array<float, 9> inv{};

  std::array<float, 2> apply(float x, float y) const {
    return {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
  }
  std::array<float, 2> apply_inverse(float u, float v) const {
    return {inv[0] * u + inv[1] * v + inv[2], inv[3] * u + inv[4] * v + inv[5]};
  }
};

// The Umeyama least-squares similarity from `src` onto `dst` (computed in double
// precision, stored as 32-bit), never a mirror. None when the source points are
// degenerate (spread below ALIGN_MIN_SPREAD) or the matrix cannot be inverted.
// Pure.
std::optional<SimilarityTransform> estimate_similarity_transform(const Landmarks& src, const Landmarks& dst);

// A black width × height image filled through `t`: each crop pixel (u, v) reads
// the source at t⁻¹(u, v) bilinearly, and stays black unless the four source
// pixels around that point all exist. Pure.
RgbImage warp_bilinear(const RgbView& src, const SimilarityTransform& t, uint32_t width, uint32_t height);

// The template's points for an n × n crop zoomed out by `scale` (scale 1 frames
// the face as the 112 × 112 embedder crop does; below 0.01 counts as 0.01). Pure.
Landmarks aligned_template(uint32_t n, float scale);

// The n × n aligned crop of the face with `landmarks` from `src`; none when the
// landmarks are degenerate. Pure.
std::optional<RgbImage> align_face_crop(const RgbView& src, const Landmarks& landmarks, uint32_t n, float scale);

// The same from a decoded image of any pixel format. Errors: the conversion to
// 8-bit RGB. Blocking; any thread.
Result<std::optional<RgbImage>> align_face_crop(const DecodedImage& image, const Landmarks& landmarks, uint32_t n,
                                                float scale);

}  // namespace tessiva::app
