// Face detection (letterbox, three strides, suppression) and embedding (aligned
// 112 × 112 crop, L2 norm). The detector reads blue, green, red and the embedder
// red, green, blue, both as 0–255 floats without mean or scale.
#include "app/people/faces.h"

#include <algorithm>
#include <cmath>

#include "app/people/face_align.h"
#include "app/people/pixels.h"

namespace tessiva::app {

namespace {

// Batch of one, three colour planes, height, width. The float buffers passed with these shapes
// must hold exactly their product, for the embedder 3 × 112 × 112 = 37632.
constexpr int64_t DETECT_SHAPE[] = {1, 3, FACE_DETECT_SIZE, FACE_DETECT_SIZE};
constexpr int64_t EMBED_SHAPE[] = {1, 3, FACE_ALIGN_SIZE, FACE_ALIGN_SIZE};
constexpr RunTexts DETECTOR_TEXTS{"face detector input tensor: ", "face detector inference failed: "};
constexpr RunTexts EMBEDDER_TEXTS{"face embedder input tensor: ", "face embedder inference failed: "};

// A float pixel position clamped into [0, limit] and truncated; NaN counts as 0.
uint32_t whole_px(float v, float limit) {
  // Written as a negated test so that NaN lands here too; casting NaN or a negative float to
  // unsigned is undefined.
  if (!(v > 0.0f)) return 0;
  return static_cast<uint32_t>(std::min(v, limit));
}

// The fall-back crop resized to the embedder's size, ignoring the aspect ratio.
Result<RgbImage> box_crop(const Rgb8Pixels& src, const PixelRect& r) {
  // The rectangle must already lie inside the image, which face_box_fallback sees to.
  TRY_ASSIGN(cut, crop_area(src.image(), r.left, r.top, r.width, r.height));
  TRY_ASSIGN(sized, resize_exact(cut->get(), FACE_ALIGN_SIZE, FACE_ALIGN_SIZE, ResizeKernel::Linear));
  TRY_ASSIGN(px, Rgb8Pixels::of(sized->get()));
  const RgbView v = px->view();
  RgbImage out;
  out.width = v.width;
  out.height = v.height;
  // Copied out because the view points into pixels owned by locals that end with this function.
  out.px.assign(v.px, v.px + size_t(v.width) * v.height * 3);
  return out;
}

}  // namespace

// ---- Pure steps

Letterbox face_letterbox(uint32_t width, uint32_t height) {
  Letterbox lb;
  // One factor for both sides makes the longer one fill the square: a 4000 × 3000 picture takes
  // its full width and three quarters of its height. At least one side must be nonzero, or this
  // divides by zero.
  lb.scale = float(FACE_DETECT_SIZE) / float(std::max(width, height));
  // The floor of 1 keeps a very thin picture from rounding to no columns or rows at all.
  lb.width = std::max<uint32_t>(1, round_half_away(float(width) * lb.scale));
  lb.height = std::max<uint32_t>(1, round_half_away(float(height) * lb.scale));
  return lb;
}

// Appends to `candidates` without clearing it, so the strides gather in one list. Positions are in
// pixels of the letterboxed square, not of the source.
void decode_stride(const StrideOutputs& out, std::vector<FaceCandidate>& candidates) {
  const uint32_t n = FACE_DETECT_SIZE / out.stride;
  const float s = float(out.stride);
  for (uint32_t r = 0; r < n; ++r) {
    for (uint32_t c = 0; c < n; ++c) {
      const size_t i = size_t(r) * n + c;
      // A cell counts only if all four outputs reach it: one value each in cls and obj, four in
      // bbox, ten in kps. Short outputs thus lose cells instead of being read past their end.
      if (i >= out.cls.size() || i >= out.obj.size() || 4 * i + 4 > out.bbox.size() || 10 * i + 10 > out.kps.size()) {
        continue;
      }
      // Geometric mean of the two scores: 0.81 and 0.64 give 0.72. The clamp keeps negatives from
      // the root but lets NaN through to the next test.
      const float score = std::sqrt(std::clamp(out.cls[i], 0.0f, 1.0f) * std::clamp(out.obj[i], 0.0f, 1.0f));
      if (!(score >= FACE_SCORE_MIN)) continue;  // NaN counts as below
      FaceCandidate f;
      // Sizes are stored as logarithms in units of the stride, and the offsets place the centre.
      // With stride 16, column 10, offset 0.5 and log width 0, the width is 16, the centre 168 and
      // the left edge 160.
      f.w = std::exp(out.bbox[4 * i + 2]) * s;
      f.h = std::exp(out.bbox[4 * i + 3]) * s;
      // The cell's anchor is its top-left corner.
      f.x = (out.bbox[4 * i] + float(c)) * s - f.w / 2;
      f.y = (out.bbox[4 * i + 1] + float(r)) * s - f.h / 2;
      for (size_t k = 0; k < 5; ++k) {
        // Landmarks use the same cell origin and stride, stored as x, y pairs.
        f.landmarks[k][0] = (out.kps[10 * i + 2 * k] + float(c)) * s;
        f.landmarks[k][1] = (out.kps[10 * i + 2 * k + 1] + float(r)) * s;
      }
      f.score = score;
      candidates.push_back(f);
    }
  }
}

// Overlap area over joint area: two 10 × 10 boxes shifted by 5 along one axis give 50 / 150, a
// third. Negative sizes count as no area, and an empty or NaN union gives 0.
float box_iou(const FaceCandidate& a, const FaceCandidate& b) {
  const float iw = std::max(0.0f, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
  const float ih = std::max(0.0f, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
  const float inter = iw * ih;
  const float uni = std::max(a.w, 0.0f) * std::max(a.h, 0.0f) + std::max(b.w, 0.0f) * std::max(b.h, 0.0f) - inter;
  if (!(uni > 0.0f)) return 0.0f;
  return inter / uni;
}

std::vector<FaceCandidate> suppress_overlaps(std::vector<FaceCandidate> candidates) {
  // Best first, so a box can only be dropped in favour of one scoring at least as high; ties keep
  // decoding order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const FaceCandidate& a, const FaceCandidate& b) { return a.score > b.score; });
  std::vector<FaceCandidate> kept;
  for (const auto& c : candidates) {
    bool drop = false;
    for (const auto& k : kept) {
      // Only kept boxes suppress others. If A drops B, and C overlaps B but not A, C stays.
      if (box_iou(c, k) > FACE_NMS_IOU) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.push_back(c);
  }
  return kept;
}

// Yields a rectangle of at least one pixel that lies inside the image. Both image sides must be
// nonzero, since the clamp below needs an upper bound of at least 0.
PixelRect face_box_fallback(uint32_t image_width, uint32_t image_height, float x, float y, float w, float h) {
  const float fw = float(image_width), fh = float(image_height);
  auto axis = [](float pos, float size, float limit, uint32_t& start, uint32_t& extent) {
    float p0 = std::clamp(pos, 0.0f, limit - 1.0f);
    if (!(p0 == p0)) p0 = 0.0f;  // NaN
    // The end comes from the unclamped position, so a box hanging over the left edge loses that
    // part: position -5, size 20, limit 100 gives start 0, extent 15. A box wholly beyond the
    // right edge becomes the last pixel. A NaN size falls back to p0 + 1 because std::max returns
    // its first argument then.
    const float end = std::min(limit, std::max(p0 + 1.0f, pos + size));
    const float len = std::max(1.0f, end - p0);
    start = whole_px(p0, limit - 1.0f);
    extent = std::max<uint32_t>(1, whole_px(len, limit - float(start)));
  };
  PixelRect r;
  axis(x, w, fw, r.left, r.width);
  axis(y, h, fh, r.top, r.height);
  return r;
}

void l2_normalise(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  // A vector at or below the floor, or with a NaN norm, is left as it is instead of being blown up
  // by a tiny divisor.
  if (norm > EMBED_NORM_FLOOR) {
    for (float& x : v) x /= norm;
  }
}

// ---- The engine

Result<FaceEngine> FaceEngine::load(const std::filesystem::path& runtime_library,
                                    const std::filesystem::path& models_dir) {
  // The runtime must be set up before either session is opened.
  if (auto ok = init_face_runtime(runtime_library); !ok) return ok.error();
  TRY_ASSIGN(detector, open_onnx_session(models_dir / FACE_DETECT_MODEL));
  TRY_ASSIGN(embedder, open_onnx_session(models_dir / FACE_EMBED_MODEL));
  return FaceEngine(std::move(*detector), std::move(*embedder));
}

// Results come back best score first, in source pixels. An error on one face fails the whole call,
// and the faces already embedded are dropped.
Result<std::vector<FaceDetection>> FaceEngine::detect_and_embed(const DecodedImage& image) {
  const uint32_t W = image.width(), H = image.height();
  if (W == 0 || H == 0) return std::vector<FaceDetection>{};

  // Letterbox: resized in the image's own format, then 8-bit RGB, top-left.
  const Letterbox lb = face_letterbox(W, H);
  // The zero fill matters: the picture covers only the top-left part, and the rest of the square
  // stays black.
  std::vector<float> input(size_t(3) * FACE_DETECT_SIZE * FACE_DETECT_SIZE, 0.0f);
  {
    TRY_ASSIGN(sized, resize_exact(image.vips(), lb.width, lb.height, ResizeKernel::Linear));
    TRY_ASSIGN(px, Rgb8Pixels::of(sized->get()));
    const RgbView v = px->view();
    const size_t plane = size_t(FACE_DETECT_SIZE) * FACE_DETECT_SIZE;
    for (uint32_t r = 0; r < v.height; ++r) {
      const uint8_t* row = v.at(0, r);
      // Rows step by the square's width, not the picture's, so a narrower picture leaves its
      // padding on the right.
      float* b = input.data() + size_t(r) * FACE_DETECT_SIZE;
      float* g = b + plane;
      float* rr = g + plane;
      for (uint32_t c = 0; c < v.width; ++c) {
        rr[c] = row[3 * c];
        g[c] = row[3 * c + 1];
        b[c] = row[3 * c + 2];
      }
    }
  }
  TRY_ASSIGN(outputs, detector_.run("input", DETECT_SHAPE, input, DETECTOR_TEXTS));

  std::vector<FaceCandidate> candidates;
  for (uint32_t stride : FACE_STRIDES) {
    const std::string s = std::to_string(stride);
    TRY_ASSIGN(cls, session_output_f32(*outputs, "cls_" + s));
    TRY_ASSIGN(obj, session_output_f32(*outputs, "obj_" + s));
    TRY_ASSIGN(bbox, session_output_f32(*outputs, "bbox_" + s));
    TRY_ASSIGN(kps, session_output_f32(*outputs, "kps_" + s));
    decode_stride(StrideOutputs{stride, *cls, *obj, *bbox, *kps}, candidates);
  }
  // Run once over all strides together, so a face found at two strides is reported once.
  std::vector<FaceCandidate> kept = suppress_overlaps(std::move(candidates));
  for (auto& f : kept) {
    for (auto& p : f.landmarks) {
      // Dividing by the scale is enough to return to source pixels because the picture sits at the
      // origin with no offset. Boxes are not clamped here and may reach past the image edges.
      p[0] /= lb.scale;
      p[1] /= lb.scale;
    }
    f.x /= lb.scale;
    f.y /= lb.scale;
    f.w /= lb.scale;
    f.h /= lb.scale;
  }
  if (kept.empty()) return std::vector<FaceDetection>{};

  // Each face is cut from the source (not the letterboxed picture).
  TRY_ASSIGN(source, Rgb8Pixels::of(image.vips()));
  std::vector<FaceDetection> faces;
  faces.reserve(kept.size());
  std::vector<float> crop_input(size_t(3) * FACE_ALIGN_SIZE * FACE_ALIGN_SIZE);
  for (const auto& f : kept) {
    RgbImage crop;
    // Landmarks that give no transform fall back to a plain cut of the box, so the face is still
    // embedded, though not aligned.
    if (auto t = estimate_similarity_transform(f.landmarks, ARCFACE_TEMPLATE)) {
      crop = warp_bilinear(source->view(), *t, FACE_ALIGN_SIZE, FACE_ALIGN_SIZE);
    } else {
      TRY_ASSIGN(boxed, box_crop(*source, face_box_fallback(W, H, f.x, f.y, f.w, f.h)));
      crop = std::move(*boxed);
    }
    // The copy below reads a full 112 × 112 crop without further checks.
    if (crop.width != FACE_ALIGN_SIZE || crop.height != FACE_ALIGN_SIZE) {
      return Error::message("face embedder expects a 112x112 aligned crop, got " + std::to_string(crop.width) + "x" +
                            std::to_string(crop.height));
    }
    const size_t plane = size_t(FACE_ALIGN_SIZE) * FACE_ALIGN_SIZE;
    for (size_t i = 0; i < plane; ++i) {
      // Splits interleaved pixels into planes of 12544 floats each. The buffer is shared by all
      // faces, and each pass overwrites it completely.
      crop_input[i] = crop.px[3 * i];
      crop_input[plane + i] = crop.px[3 * i + 1];
      crop_input[2 * plane + i] = crop.px[3 * i + 2];
    }
    TRY_ASSIGN(emb_out, embedder_.run("data", EMBED_SHAPE, crop_input, EMBEDDER_TEXTS));
    TRY_ASSIGN(fc1, session_output_f32(*emb_out, "fc1"));
    FaceDetection d;
    d.landmarks = f.landmarks;
    d.x = f.x;
    d.y = f.y;
    d.w = f.w;
    d.h = f.h;
    d.det_score = f.score;
    d.embedding.assign(fc1->begin(), fc1->end());
    l2_normalise(d.embedding);
    faces.push_back(std::move(d));
  }
  return faces;
}

// ---- JSON members

void serialize_landmarks_field(JsonWriter& w, const FaceLandmarks& lm) {
  // The caller must have an object open; this adds one member to it.
  w.key("lm");
  write_landmarks(w, lm);
}

void serialize_embed_kind_field(JsonWriter& w, core::EmbedKind kind) { w.key("embed_kind").str(core::to_text(kind)); }

}  // namespace tessiva::app
