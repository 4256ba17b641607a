// The face engine: a single-shot detector that also finds five landmarks, and
// an embedder that turns each face, aligned on its landmarks, into an identity
// vector. Storing, matching and showing faces build on its output elsewhere;
// keeping the engine in its slot belongs to engine_slots.h.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/base/json_writer.h"
#include "app/media/imaging.h"
#include "app/people/landmarks.h"
#include "app/people/onnx_runtime.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

// Five points in source pixels, in template order: eye on the image's left, eye
// on the image's right, nose tip, mouth corner left, mouth corner right.
using FaceLandmarks = Landmarks;

inline constexpr const char* FACE_DETECT_MODEL = "face-detect-v1.onnx";
inline constexpr const char* FACE_EMBED_MODEL = "face-embed-v1.onnx";

inline constexpr uint32_t FACE_DETECT_SIZE = 640;
inline constexpr std::array<uint32_t, 3> FACE_STRIDES = {8, 16, 32};
inline constexpr float FACE_SCORE_MIN = 0.6f;
inline constexpr float FACE_NMS_IOU = 0.3f;
// An embedding whose L2 norm is not above this is returned as it is.
inline constexpr float EMBED_NORM_FLOOR = 1e-9f;

// One detected face.
struct FaceDetection {
  FaceLandmarks landmarks{};
  float x = 0, y = 0;            // top-left corner, source pixels (may lie outside the image)
  float w = 0, h = 0;            // size, source pixels
  float det_score = 0;           // 0.6 to 1
  std::vector<float> embedding;  // L2-normalised; as long as the model's output
};

// A face found in the detector's 640 × 640 frame, before suppression.
struct FaceCandidate {
  FaceLandmarks landmarks{};
  float x = 0, y = 0, w = 0, h = 0;
  float score = 0;
};

// The detector's raw outputs of one stride.
struct StrideOutputs {
  uint32_t stride = 0;
  std::span<const float> cls, obj, bbox, kps;
};

// ---- Pure steps of detection, exposed for their tests

// Letterbox of a width × height image into the detector frame: the scale and the
// resized size (rounded half away from zero, at least 1).
struct Letterbox {
  float scale = 0;
  uint32_t width = 0, height = 0;
};
Letterbox face_letterbox(uint32_t width, uint32_t height);

// Appends the cells of one stride that score at least FACE_SCORE_MIN, row by
// row; cells whose outputs are too short are passed over.
void decode_stride(const StrideOutputs& out, std::vector<FaceCandidate>& candidates);

// Intersection over union of two boxes (x, y, w, h); 0 when the union is not
// positive.
float box_iou(const FaceCandidate& a, const FaceCandidate& b);

// Sorts by score (stable, highest first) and keeps each candidate whose IoU
// with every one kept before it is at most FACE_NMS_IOU.
std::vector<FaceCandidate> suppress_overlaps(std::vector<FaceCandidate> candidates);

// The fallback crop of a face without usable landmarks: the box clamped to the
// image, at least 1 × 1, truncated to whole pixels.
struct PixelRect {
  uint32_t left = 0, top = 0, width = 1, height = 1;
};
PixelRect face_box_fallback(uint32_t image_width, uint32_t image_height, float x, float y, float w, float h);

// Divides every element by its L2 norm (32-bit, summed in index order) when the
// norm is above EMBED_NORM_FLOOR; otherwise leaves the vector as it is.
void l2_normalise(std::vector<float>& v);

// ---- The engine

// The detector and embedder sessions. Move-only; owned by its slot and moved
// into the task that uses it. A call changes nothing in it.
class FaceEngine {
 public:
  // Makes sure the runtime is loaded (once per process, from `runtime_library`),
  // then opens FACE_DETECT_MODEL and FACE_EMBED_MODEL from `models_dir`.
  // Errors: the remembered runtime failure, then open_onnx_session's texts.
  // Blocking; any thread.
  static Result<FaceEngine> load(const std::filesystem::path& runtime_library, const std::filesystem::path& models_dir);

  // Faces of a decoded, upright image of any pixel format, highest score first.
  // An image of width or height 0 gives none without running a model. Errors:
  // "face detector input tensor: …", "face detector inference failed: …", the
  // output texts of session_output_f32, "face embedder expects a 112x112
  // aligned crop, got WxH", "face embedder input tensor: …", "face embedder
  // inference failed: …". No partial list. Blocking; the engine's own thread.
  Result<std::vector<FaceDetection>> detect_and_embed(const DecodedImage& image);

 private:
  FaceEngine(OnnxSession detector, OnnxSession embedder)
      : detector_(std::move(detector)), embedder_(std::move(embedder)) {}
  OnnxSession detector_;
  OnnxSession embedder_;
};

// ---- JSON members of face records and events

// Writes the member "lm": five [x, y] pairs, each coordinate in shortest
// round-trip form ("12.0"), non-finite as null.
void serialize_landmarks_field(JsonWriter& w, const FaceLandmarks& lm);

// Writes the member "embed_kind": "face" or "region".
void serialize_embed_kind_field(JsonWriter& w, core::EmbedKind kind);

}  // namespace tessiva::app
