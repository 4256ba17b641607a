// Choosing one progression frame in one photo: the subject's face is found again
// by its embedding, accepted only when it faces the camera and the aligned crop
// is sharp, and returned as a 512 × 512 portrait; otherwise a short reason.
// Gathering photos and writing frames belong to progression.h.
#pragma once

#include <cstdint>
#include <vector>

#include "app/media/imaging.h"
#include "app/people/faces.h"
#include "app/people/landmarks.h"
#include "app/people/pixels.h"
#include "core/result.h"

namespace tessiva::app {

// ---- Acceptance limits (32-bit, compared as written: a value exactly at a
// limit is accepted)
inline constexpr float PROGRESSION_MATCH_MIN = 0.5f;
inline constexpr float PROGRESSION_MAX_YAW = 0.17f;
// Eyes closer than this (pixels) give the largest finite yaw.
inline constexpr float PROGRESSION_EYE_MIN = 1e-6f;
inline constexpr uint32_t PROGRESSION_CROP_SIZE = 512;
inline constexpr float PROGRESSION_CROP_SCALE = 1.6f;
inline constexpr float PROGRESSION_MIN_SHARPNESS = 55.0f;

// ---- Measures (pure, any thread)

// Variance of the 4-neighbour Laplacian of the luma (0.299 R + 0.587 G +
// 0.114 B) over the interior pixels; 0 for an image narrower or lower than 3.
float laplacian_sharpness(const RgbView& img);

// How far the nose tip sits from the eye midpoint along the eye line, as a
// fraction of the eye distance (0 seen straight on); the largest finite float
// when the eyes are closer than PROGRESSION_EYE_MIN.
float yaw_measure(const Landmarks& lm);

// Dot product of the two vectors summed in index order in 32 bits; 0 when their
// lengths differ.
float progression_match_score(const std::vector<float>& reference, const std::vector<float>& embedding);

// ---- Choosing the frame

// From the detections of `image` (detector order), the crop of the face most
// similar to `reference` (the last of equal best scores), or the reason it is
// refused, in this order: "no face detected in this photo", "no matching face
// in this photo (best 0.42)", "not frontal enough (yaw 0.20)", "degenerate
// landmarks", "too soft (sharpness 12)"; or the error of converting the image
// to RGB. Blocking; any thread.
Result<RgbImage> choose_progression_frame(const std::vector<FaceDetection>& detections, const DecodedImage& image,
                                          const std::vector<float>& reference);

// Detects and embeds the faces of `image` with `engine`, then
// choose_progression_frame. The detector's error text comes first. Blocking
// pool, with the engine taken out of its slot for the duration.
Result<RgbImage> progression_frame_task(FaceEngine& engine, const DecodedImage& image,
                                        const std::vector<float>& reference);

}  // namespace tessiva::app
