// The region engine: an end-to-end object detector of which only six animal
// classes are read, and an image embedder whose first token is a region's
// appearance vector, so pets and hand-marked objects can be grouped like faces.
// Storing regions belongs to the pet and object pass; the slot to engine_slots.h.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "app/media/imaging.h"
#include "app/people/onnx_runtime.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr const char* OBJECT_DETECT_MODEL = "object-detect-v1.onnx";
inline constexpr const char* SUBJECT_EMBED_MODEL = "subject-embed-v1.onnx";

inline constexpr uint32_t REGION_DETECT_SIZE = 640;
inline constexpr uint32_t DETECTOR_QUERIES = 300;
inline constexpr uint32_t DETECTOR_CLASSES = 80;
// COCO classes looked at, in this order: bird, cat, dog, horse, sheep, cow.
inline constexpr uint32_t ANIMAL_CLASS_FIRST = 14;
inline constexpr uint32_t ANIMAL_CLASS_LAST = 19;
inline constexpr float ANIMAL_SCORE_MIN = 0.5f;
inline constexpr float REGION_BOX_GROWTH = 1.12f;
inline constexpr uint32_t REGION_RESIZE_SHORT = 256;
inline constexpr uint32_t REGION_CROP_SIZE = 224;
inline constexpr std::array<float, 3> IMAGENET_MEAN = {0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> IMAGENET_STD = {0.229f, 0.224f, 0.225f};
inline constexpr size_t REGION_EMBED_DIM = 384;

// One detected animal, in source pixels, inside the image.
struct RegionDetection {
  float x = 0, y = 0;        // top-left corner
  float w = 0, h = 0;        // 0 or more; the box ends within the image
  float score = 0;           // probability of the best animal class, 0.5 to 1
  uint32_t class_index = 0;  // 14 bird, 15 cat, 16 dog, 17 horse, 18 sheep, 19 cow
};

// A detection with its region embedding (REGION_EMBED_DIM values, L2-normalised).
struct RegionHit {
  float x = 0, y = 0, w = 0, h = 0;
  float score = 0;
  uint32_t class_index = 0;
  std::vector<float> embedding;
};

// ---- Pure steps, exposed for their tests

// The best animal class of one query's 80 logits: the class of 14..19 with the
// highest probability of at least ANIMAL_SCORE_MIN (ties keep the lower index);
// none when no animal class counts.
struct AnimalClass {
  uint32_t index = 0;
  float probability = 0;
};
std::optional<AnimalClass> best_animal_class(std::span<const float> logits);

// A query's box (centre x, centre y, width, height as fractions) in pixels of a
// width × height image, clamped to it.
RegionDetection animal_box(float cx, float cy, float bw, float bh, uint32_t width, uint32_t height);

// How a box becomes the embedder's input: the box grown by REGION_BOX_GROWTH
// about its centre and clamped (never empty, always inside the image), the
// size it is resized to (shorter side 256, aspect kept) and the offset of the
// centre 224 × 224 crop.
struct RegionCropPlan {
  uint32_t left = 0, top = 0, width = 1, height = 1;
  uint32_t resized_width = 0, resized_height = 0;
  uint32_t crop_x = 0, crop_y = 0;
};
RegionCropPlan plan_region_crop(uint32_t image_width, uint32_t image_height, float x, float y, float w, float h);

// A new list with every element divided by `divisor`.
std::vector<float> div_vector_by_scalar(std::span<const float> v, float divisor);

// ---- The engine

// The detector and embedder sessions. Move-only; owned by its slot and moved
// into the task that uses it. A call changes nothing in it.
class RegionEngine {
 public:
  // As FaceEngine::load, with OBJECT_DETECT_MODEL then SUBJECT_EMBED_MODEL.
  static Result<RegionEngine> load(const std::filesystem::path& runtime_library,
                                   const std::filesystem::path& models_dir);

  // Animals in a decoded, upright image, in query order (no suppression, no
  // sorting). None for an image of width or height 0. Errors: "animal detector
  // input tensor: …", "animal detector inference failed: …", the output texts
  // of session_output_f32. Blocking; the engine's own thread.
  Result<std::vector<RegionDetection>> detect_animals(const DecodedImage& image);

  // The embedding of the box (source pixels, may reach outside the image).
  // Errors: "region embedder: empty image", "region embedder input tensor: …",
  // "region embedder inference failed: …", the output texts of
  // session_output_f32, "region embedder: output too short for a CLS token (N
  // floats)". Blocking; the engine's own thread.
  Result<std::vector<float>> embed_box(const DecodedImage& image, float x, float y, float w, float h);

 private:
  RegionEngine(OnnxSession detector, OnnxSession embedder)
      : detector_(std::move(detector)), embedder_(std::move(embedder)) {}
  OnnxSession detector_;
  OnnxSession embedder_;
};

// The pet pass's engine work on one photo: the animals, then the embedding of
// each in order. The first failure ends it with no list. Blocking.
Result<std::vector<RegionHit>> detect_regions_task(RegionEngine& engine, const DecodedImage& image);

}  // namespace tessiva::app
