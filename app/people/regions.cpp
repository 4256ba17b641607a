// Animal detection (640 × 640 stretch, six classes, clamped boxes) and region
// embedding (grown box, shorter side 256 by Catmull-Rom, centre 224 crop,
// ImageNet normalisation, first token).
#include "app/people/regions.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/people/faces.h"
#include "app/people/pixels.h"

namespace tessiva::app {

namespace {

constexpr int64_t DETECT_SHAPE[] = {1, 3, REGION_DETECT_SIZE, REGION_DETECT_SIZE};
constexpr int64_t EMBED_SHAPE[] = {1, 3, REGION_CROP_SIZE, REGION_CROP_SIZE};
constexpr RunTexts DETECTOR_TEXTS{"animal detector input tensor: ", "animal detector inference failed: "};
constexpr RunTexts EMBEDDER_TEXTS{"region embedder input tensor: ", "region embedder inference failed: "};

// std::clamp would hand a NaN through, and converting that to an unsigned integer later is
// undefined, so NaN becomes the lower bound.
float clamp_nan0(float v, float lo, float hi) {
  if (!(v == v)) return lo;
  return std::clamp(v, lo, hi);
}

}  // namespace

// ---- Pure steps

std::optional<AnimalClass> best_animal_class(std::span<const float> logits) {
  std::optional<AnimalClass> best;
  for (uint32_t j = ANIMAL_CLASS_FIRST; j <= ANIMAL_CLASS_LAST && j < logits.size(); ++j) {
    // Each class gets its own sigmoid, independent of the others. A logit of 0 gives exactly 0.5
    // and still counts; a logit of 2 gives about 0.88. The negated test below also drops NaN.
    const float p = 1.0f / (1.0f + std::exp(-logits[j]));
    if (!(p >= ANIMAL_SCORE_MIN)) continue;
    if (!best || p > best->probability) best = AnimalClass{j, p};
  }
  return best;
}

// The edges are clamped, not the width, so a box hanging over the border loses only its outer
// part: in an image 1000 wide, centre 0.05 and width 0.2 give edges of about -50 and 150, hence x
// = 0 and w = 150. A negative width ends as 0.
RegionDetection animal_box(float cx, float cy, float bw, float bh, uint32_t width, uint32_t height) {
  const float W = float(width), H = float(height);
  const float x1 = clamp_nan0((cx - bw / 2) * W, 0.0f, W), x2 = clamp_nan0((cx + bw / 2) * W, 0.0f, W);
  const float y1 = clamp_nan0((cy - bh / 2) * H, 0.0f, H), y2 = clamp_nan0((cy + bh / 2) * H, 0.0f, H);
  RegionDetection d;
  d.x = x1;
  d.y = y1;
  d.w = std::max(0.0f, x2 - x1);
  d.h = std::max(0.0f, y2 - y1);
  return d;
}

// For a 1000 × 800 image and the box x 100, y 100, w 200, h 100, the growth gives left 88, top 94
// and 224 × 112 pixels. The scale is 256 / 112, so the resize is 512 × 256 and the crop offset is
// (144, 16).
RegionCropPlan plan_region_crop(uint32_t image_width, uint32_t image_height, float x, float y, float w, float h) {
  // One axis: the grown span clamped to [0, limit], at least one pixel wide.
  auto axis = [](float pos, float size, float limit, uint32_t& start, uint32_t& extent) {
    const float centre = pos + size / 2;
    const float half = std::max(0.0f, size * REGION_BOX_GROWTH) / 2;
    float lo = clamp_nan0(centre - half, 0.0f, limit);
    const float hi = clamp_nan0(centre + half, 0.0f, limit);
    const float len = std::min(limit, std::max(1.0f, hi - lo));
    // Moves the start back when the one-pixel minimum would overrun the edge: a box wholly right
    // of an image 1000 wide has lo = hi = 1000, so len is 1 and lo becomes 999.
    lo = std::min(limit - len, lo);
    start = static_cast<uint32_t>(std::max(0.0f, lo));
    // Start and length are both rounded down, so their sum cannot pass the limit.
    extent = std::max<uint32_t>(1, static_cast<uint32_t>(len));
  };
  RegionCropPlan p;
  axis(x, w, float(image_width), p.left, p.width);
  axis(y, h, float(image_height), p.top, p.height);
  const float k = float(REGION_RESIZE_SHORT) / float(std::min(p.width, p.height));
  // Neither side may fall below the crop size, or the unsigned subtractions for the offsets would
  // wrap around.
  p.resized_width = std::max(REGION_CROP_SIZE, round_half_away(float(p.width) * k));
  p.resized_height = std::max(REGION_CROP_SIZE, round_half_away(float(p.height) * k));
  p.crop_x = (p.resized_width - REGION_CROP_SIZE) / 2;
  p.crop_y = (p.resized_height - REGION_CROP_SIZE) / 2;
  return p;
}

std::vector<float> div_vector_by_scalar(std::span<const float> v, float divisor) {
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] / divisor;
  return out;
}

// ---- The engine

Result<RegionEngine> RegionEngine::load(const std::filesystem::path& runtime_library,
                                        const std::filesystem::path& models_dir) {
  if (auto ok = init_face_runtime(runtime_library); !ok) return ok.error();
  TRY_ASSIGN(detector, open_onnx_session(models_dir / OBJECT_DETECT_MODEL));
  TRY_ASSIGN(embedder, open_onnx_session(models_dir / SUBJECT_EMBED_MODEL));
  return RegionEngine(std::move(*detector), std::move(*embedder));
}

Result<std::vector<RegionDetection>> RegionEngine::detect_animals(const DecodedImage& image) {
  const uint32_t W = image.width(), H = image.height();
  if (W == 0 || H == 0) return std::vector<RegionDetection>{};

  std::vector<float> input(size_t(3) * REGION_DETECT_SIZE * REGION_DETECT_SIZE, 0.0f);
  {
    // The stretch ignores the aspect ratio. That needs no undoing later, because the boxes come
    // back as fractions of each axis and animal_box scales them by the source width and height.
    TRY_ASSIGN(sized, resize_exact(image.vips(), REGION_DETECT_SIZE, REGION_DETECT_SIZE, ResizeKernel::Linear));
    TRY_ASSIGN(px, Rgb8Pixels::of(sized->get()));
    const RgbView v = px->view();
    const size_t plane = size_t(REGION_DETECT_SIZE) * REGION_DETECT_SIZE;
    // Interleaved RGB becomes three planes of 409600 values: the first pixel of the second row (i
    // = 640) puts red at 640, green at 410240 and blue at 819840.
    for (size_t i = 0; i < plane; ++i) {
      input[i] = float(v.px[3 * i]) / 255.0f;
      input[plane + i] = float(v.px[3 * i + 1]) / 255.0f;
      input[2 * plane + i] = float(v.px[3 * i + 2]) / 255.0f;
    }
  }
  TRY_ASSIGN(outputs, detector_.run("pixel_values", DETECT_SHAPE, input, DETECTOR_TEXTS));
  TRY_ASSIGN(logits, session_output_f32(*outputs, "logits"));
  TRY_ASSIGN(boxes, session_output_f32(*outputs, "pred_boxes"));

  std::vector<RegionDetection> found;
  for (size_t q = 0; q < DETECTOR_QUERIES; ++q) {
    // A query is read only if both outputs hold it completely: the third one needs 240 logits and
    // 12 box values. Shorter outputs give fewer animals, not an error.
    if (logits->size() < DETECTOR_CLASSES * (q + 1) || boxes->size() < 4 * (q + 1)) continue;
    auto best = best_animal_class(logits->subspan(DETECTOR_CLASSES * q, DETECTOR_CLASSES));
    if (!best) continue;
    const float* b = boxes->data() + 4 * q;
    RegionDetection d = animal_box(b[0], b[1], b[2], b[3], W, H);
    d.score = best->probability;
    d.class_index = best->index;
    found.push_back(d);
  }
  return found;
}

Result<std::vector<float>> RegionEngine::embed_box(const DecodedImage& image, float x, float y, float w, float h) {
  const uint32_t W = image.width(), H = image.height();
  if (W == 0 || H == 0) return Error::message("region embedder: empty image");
  // The plan needs a non-empty image, which the check above ensures: its divisions and its
  // one-pixel minimum rely on sides of at least 1.
  const RegionCropPlan plan = plan_region_crop(W, H, x, y, w, h);

  std::vector<float> input(size_t(3) * REGION_CROP_SIZE * REGION_CROP_SIZE);
  {
    // Crop first: only the box's pixels are converted and resampled, and only
    // the centre window of the resize is ever computed.
    TRY_ASSIGN(cut, crop_area(image.vips(), plan.left, plan.top, plan.width, plan.height));
    TRY_ASSIGN(rgb, to_rgb8_image(cut->get()));
    TRY_ASSIGN(sized, resize_exact(rgb->get(), plan.resized_width, plan.resized_height, ResizeKernel::Cubic));
    TRY_ASSIGN(centre, crop_area(sized->get(), plan.crop_x, plan.crop_y, REGION_CROP_SIZE, REGION_CROP_SIZE));
    TRY_ASSIGN(px, Rgb8Pixels::of(centre->get()));
    const RgbView v = px->view();
    const size_t plane = size_t(REGION_CROP_SIZE) * REGION_CROP_SIZE;
    for (size_t i = 0; i < plane; ++i) {
      for (size_t ch = 0; ch < 3; ++ch) {
        // The same planar layout as in detect_animals, but shifted and scaled per channel: red 255
        // becomes (1 - 0.485) / 0.229, about 2.25, and red 0 about -2.12.
        input[ch * plane + i] = (float(v.px[3 * i + ch]) / 255.0f - IMAGENET_MEAN[ch]) / IMAGENET_STD[ch];
      }
    }
  }
  TRY_ASSIGN(outputs, embedder_.run("pixel_values", EMBED_SHAPE, input, EMBEDDER_TEXTS));
  TRY_ASSIGN(hidden, session_output_f32(*outputs, "last_hidden_state"));
  if (hidden->size() < REGION_EMBED_DIM) {
    return Error::message("region embedder: output too short for a CLS token (" + std::to_string(hidden->size()) +
                          " floats)");
  }
  std::span<const float> token = hidden->first(REGION_EMBED_DIM);
  float sum = 0.0f;
  for (float v : token) sum += v * v;
  const float norm = std::sqrt(sum);
  // Unit length lets a plain dot product act as cosine similarity. A vector with almost no length
  // is returned unscaled, since dividing by a norm near zero would blow it up.
  if (norm > EMBED_NORM_FLOOR) return div_vector_by_scalar(token, norm);
  return std::vector<float>(token.begin(), token.end());
}

Result<std::vector<RegionHit>> detect_regions_task(RegionEngine& engine, const DecodedImage& image) {
  TRY_ASSIGN(found, engine.detect_animals(image));
  std::vector<RegionHit> hits;
  hits.reserve(found->size());
  for (const auto& d : *found) {
    // Boxes clamped to zero area are embedded as well, from the minimum one-pixel crop; dropping
    // them is left to the caller.
    TRY_ASSIGN(emb, engine.embed_box(image, d.x, d.y, d.w, d.h));
    hits.push_back(RegionHit{d.x, d.y, d.w, d.h, d.score, d.class_index, std::move(*emb)});
  }
  return hits;
}

}  // namespace tessiva::app
