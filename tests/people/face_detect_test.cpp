// Face detection and embedding: the pure steps (letterbox, cell decoding,
// suppression, fallback box, norm, JSON members), then the engine on the real
// runtime with generated models steered by painted pictures.
#include "app/people/faces.h"

#include <vips/vips.h>

#include <cmath>

#include "support/people.h"

namespace tessiva::testing {
namespace {

using app::FaceCandidate;
using app::FaceDetection;
using app::FaceEngine;

// ---- Pure steps

TEST(FaceLetterbox, ScalesTheLongSideTo640AndNeverBelowOnePixel) {
  // The scale is 640 divided by the longer side, and the new sides are truncated: 1000 × 10 has
  // scale 0.64, and 6.4 becomes 6. For 3000 × 1 the height would be 0.21 and is lifted to 1.
  struct Case {
    uint32_t w, h;
    float scale;
    uint32_t nw, nh;
  } cases[] = {
      {640, 640, 1.0f, 640, 640}, {1280, 960, 0.5f, 640, 480},   {320, 200, 2.0f, 640, 400},
      {1000, 10, 0.64f, 640, 6},  {10, 1000, 0.64f, 6, 640},     {3000, 1, 640.0f / 3000, 640, 1},
      {1, 1, 640.0f, 640, 640},   {4000, 3000, 0.16f, 640, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto lb = app::face_letterbox(c.w, c.h);
    EXPECT_FLOAT_EQ(lb.scale, c.scale);
    EXPECT_EQ(lb.width, c.nw);
    EXPECT_EQ(lb.height, c.nh);
  }
}

// Raw outputs of stride 32 with one scoring cell (row 1, column 2).
struct Stride32 {
  // An input of 640 pixels at stride 32 has 20 × 20 = 400 cells, with one class score, one object
  // score, four box values and ten landmark values for each.
  std::vector<float> cls = std::vector<float>(400, 0.0f), obj = std::vector<float>(400, 0.0f);
  std::vector<float> bbox = std::vector<float>(1600, 0.0f), kps = std::vector<float>(4000, 0.0f);
  Stride32() {
    // Cells are numbered row by row, so row 1, column 2 is cell 22. Its box values start at 88 and
    // its landmarks at 220.
    const size_t i = 1 * 20 + 2;
    cls[i] = 1.5f;  // clamped to 1
    obj[i] = 0.64f;
    bbox[4 * i] = 0.5f;
    bbox[4 * i + 1] = 0.25f;
    // Width and height are stored as logarithms. The height entry stays 0, which decodes to exp(0)
    // = 1 cell, or 32 pixels.
    bbox[4 * i + 2] = std::log(2.0f);
    for (size_t k = 0; k < 10; ++k) kps[10 * i + k] = 0.125f * float(k);
  }
  // The spans point into this object's vectors, so the object must outlive the view. The counts
  // cut an output short without changing its values.
  app::StrideOutputs view(size_t cls_n, size_t obj_n, size_t bbox_n, size_t kps_n) const {
    return {32, std::span(cls).first(cls_n), std::span(obj).first(obj_n), std::span(bbox).first(bbox_n),
            std::span(kps).first(kps_n)};
  }
};

TEST(FaceDecode, CellAnchorIsItsTopLeftCornerAndStridesScale) {
  Stride32 s;
  std::vector<FaceCandidate> out;
  app::decode_stride(s.view(400, 400, 1600, 4000), out);
  ASSERT_EQ(out.size(), 1u);
  const auto& f = out[0];
  EXPECT_FLOAT_EQ(f.score, 0.8f);  // sqrt(1 × 0.64)
  EXPECT_NEAR(f.w, 64.0f, 1e-4);   // exp(ln 2) × 32
  EXPECT_FLOAT_EQ(f.h, 32.0f);
  // Offset and column add up to a centre of 2.5 cells, or 80 pixels. Half the width of 64 is taken
  // off, so the left edge is 48; in the same way the top is 40 - 16 = 24.
  EXPECT_NEAR(f.x, (0.5f + 2) * 32 - 32, 1e-4);
  EXPECT_FLOAT_EQ(f.y, (0.25f + 1) * 32 - 16);
  for (size_t k = 0; k < 5; ++k) {
    // Landmarks use the same cell corner but have no exponential: the first point is ((0 + 2) ×
    // 32, (0.125 + 1) × 32) = (64, 36).
    EXPECT_FLOAT_EQ(f.landmarks[k][0], (0.125f * float(2 * k) + 2) * 32);
    EXPECT_FLOAT_EQ(f.landmarks[k][1], (0.125f * float(2 * k + 1) + 1) * 32);
  }
}

TEST(FaceDecode, CellsWithTooShortOutputsAreSkippedQuietly) {
  Stride32 s;
  // The first case has exactly the lengths this cell needs: 23, 23, 92 and 230 values. The other
  // cases take one value away from a single output, so each length check is tested at its limit.
  const size_t i = 22;  // the scoring cell
  struct Case {
    const char* name;
    size_t cls, obj, bbox, kps;
    size_t want;
  } cases[] = {
      {"all long enough", i + 1, i + 1, 4 * i + 4, 10 * i + 10, 1},
      {"cls too short", i, 400, 1600, 4000, 0},
      {"obj too short", 400, i, 1600, 4000, 0},
      {"bbox too short", 400, 400, 4 * i + 3, 4000, 0},
      {"kps too short", 400, 400, 1600, 10 * i + 9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FaceCandidate> out;
    app::decode_stride(s.view(c.cls, c.obj, c.bbox, c.kps), out);
    EXPECT_EQ(out.size(), c.want);
  }
}

TEST(FaceDecode, ScoresBelowTheMinimumAreDropped) {
  // With a class score of 1 the result is the square root of obj: 0.3481 is 0.59² and 0.3721 is
  // 0.61², one on either side of the minimum.
  for (auto [obj, kept] : {std::pair{0.3481f, false}, {0.3721f, true}}) {  // score 0.59 and 0.61
    Stride32 s;
    s.cls[22] = 1.0f;
    s.obj[22] = obj;
    std::vector<FaceCandidate> out;
    app::decode_stride(s.view(400, 400, 1600, 4000), out);
    EXPECT_EQ(out.size(), kept ? 1u : 0u) << obj;
  }
}

// x and y are the top-left corner, not the centre. The landmarks are left as they are, since
// suppression is tested here on boxes and scores.
FaceCandidate box(float x, float y, float w, float h, float score) {
  FaceCandidate c;
  c.x = x;
  c.y = y;
  c.w = w;
  c.h = h;
  c.score = score;
  return c;
}

TEST(FaceSuppression, IouExactlyAtTheThresholdIsKeptJustAboveDropped) {
  // 10 × 5 and 10 × 8 overlapping 6 × 5: 30 / (50 + 80 - 30) = 0.3 exactly.
  auto at = app::suppress_overlaps({box(0, 0, 10, 5, 0.9f), box(4, 0, 10, 8, 0.8f)});
  EXPECT_FLOAT_EQ(app::box_iou(box(0, 0, 10, 5, 0), box(4, 0, 10, 8, 0)), 0.3f);
  EXPECT_EQ(at.size(), 2u);
  // Moving the second box left by 0.01 widens the overlap to 6.01 × 5 = 30.05 and shrinks the
  // union to 99.95. The ratio of about 0.3007 is just over the limit.
  auto above = app::suppress_overlaps({box(0, 0, 10, 5, 0.9f), box(3.99f, 0, 10, 8, 0.8f)});
  ASSERT_EQ(above.size(), 1u);
  EXPECT_FLOAT_EQ(above[0].score, 0.9f);
}

TEST(FaceSuppression, SortsByScoreStablyAndEmptyUnionsNeverSuppress) {
  auto kept = app::suppress_overlaps({box(0, 0, 10, 10, 0.7f), box(100, 0, 10, 10, 0.9f), box(200, 0, 10, 10, 0.7f),
                                      box(300, 0, 0, 0, 0.8f), box(300, 0, 0, 0, 0.8f)});
  ASSERT_EQ(kept.size(), 5u);
  // The x values serve as labels. The two boxes scored 0.7 keep their input order, 0 before 200,
  // and the two empty boxes at 300 both survive: their union is 0, so no overlap ratio can be
  // formed.
  const float xs[] = {100, 300, 300, 0, 200};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(kept[i].x, xs[i]) << i;
}

TEST(FaceFallbackBox, ClampsToTheImageAndKeepsAtLeastOnePixel) {
  struct Case {
    const char* name;
    float x, y, w, h;
    app::PixelRect want;
  } cases[] = {
      {"inside", 10, 20, 30, 40, {10, 20, 30, 40}},
      {"past the top-left", -5, -5, 20, 20, {0, 0, 15, 15}},
      {"fractional past the right", 95.5f, 10, 30, 10, {95, 10, 4, 10}},
      {"wholly right of the image", 150, 10, 20, 10, {99, 10, 1, 10}},
      {"empty box", 10, 10, 0, 0, {10, 10, 1, 1}},
      {"not a number", NAN, 10, NAN, 10, {0, 10, 1, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is 100 × 80. A box from -5 with width 20 ends at 15 and keeps 15 pixels; one from
    // 95.5 has 4.5 pixels left, which truncate to 4. A box beyond the right edge gets the last
    // column, 99, with width 1.
    auto r = app::face_box_fallback(100, 80, c.x, c.y, c.w, c.h);
    EXPECT_EQ(r.left, c.want.left);
    EXPECT_EQ(r.top, c.want.top);
    EXPECT_EQ(r.width, c.want.width);
    EXPECT_EQ(r.height, c.want.height);
  }
}

TEST(FaceEmbeddingNorm, NormalisesUnlessTheNormIsTiny) {
  std::vector<float> v{3, 4};
  app::l2_normalise(v);
  // The norm of (3, 4) is 5, which gives 0.6 and 0.8.
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  std::vector<float> zero{0, 0, 0};
  app::l2_normalise(zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0, 0}));
  std::vector<float> tiny{1e-10f, 0};
  app::l2_normalise(tiny);
  // The comparison is exact: a vector with a norm this small must be left untouched. Dividing by
  // it would blow noise up to full length, and a zero vector would turn into NaN.
  EXPECT_EQ(tiny[0], 1e-10f);
}

TEST(FaceJson, LandmarksAndEmbedKindMembers) {
  app::FaceLandmarks lm;
  for (auto& p : lm) p = {12.0f, 7.5f};
  app::JsonWriter w;
  w.begin_object();
  app::serialize_landmarks_field(w, lm);
  app::serialize_embed_kind_field(w, core::EmbedKind::Region);
  w.end_object();
  // Whole numbers keep their ".0", so a landmark is written as a float even when it has no
  // fraction.
  EXPECT_EQ(w.text(), R"({"lm":[[12.0,7.5],[12.0,7.5],[12.0,7.5],[12.0,7.5],[12.0,7.5]],"embed_kind":"region"})");

  lm[1] = {NAN, 0.1f};
  app::JsonWriter w2;
  // A member written beforehand checks that the field helpers add the separating comma themselves
  // when the object is not empty.
  w2.begin_object().key("id").str("a");
  app::serialize_landmarks_field(w2, lm);
  w2.end_object();
  // JSON has no NaN, so that coordinate becomes null and the pair keeps its two places. The float
  // 0.1 is written in its short form, without the extra digits of a conversion to double.
  EXPECT_EQ(w2.text(), R"({"id":"a","lm":[[12.0,7.5],[null,0.1],[12.0,7.5],[12.0,7.5],[12.0,7.5]]})");
}

// ---- The engine on generated models

class FaceEngineTest : public OnnxTest {
 protected:
  // Installs the two generated models under the names the engine looks for and loads it directly,
  // without a slot, so these tests depend neither on leasing nor on the load log.
  FaceEngine load(const std::string& detector = "face_detect_cells", const std::string& embedder = "face_embed_echo") {
    install_face(detector, embedder);
    auto e = FaceEngine::load(st_->tools.onnxruntime, models_dir());
    EXPECT_TRUE(e.ok()) << e.error().text();
    return std::move(*e);
  }
};


TEST_F(FaceEngineTest, ScriptedCellGivesItsBoxAndLandmarksInSourcePixels) {
  FaceEngine engine = load();
  // Cell (5, 6) of stride 32: box centre (6.5, 5.25) cells, 32 × 32; painted at
  // 1 and 2 source pixels per detector pixel (the second letterboxed by 0.5).
  for (uint32_t zoom : {1u, 2u}) {
    SCOPED_TRACE(zoom);
    // At zoom 2 the picture is 1280 × 960 and is scaled by 0.5 to the same detector input.
    // Expected values are therefore the zoom 1 values times the zoom, which checks the division by
    // the letterbox scale.
    Canvas c(640 * zoom, 480 * zoom);
    paint_face_cell(c, 32, 5, 6, 255, {0.5f, 0.25f, 0.0f, 0.0f}, FACE_KPS, zoom);
    auto faces = engine.detect_and_embed(c.image());
    ASSERT_TRUE(faces.ok()) << faces.error().text();
    ASSERT_EQ(faces->size(), 1u);
    const FaceDetection& f = (*faces)[0];
    const float z = float(zoom);
    EXPECT_FLOAT_EQ(f.det_score, 1.0f);
    // The centre 6.5 × 32 = 208 less half the width gives 192; vertically 5.25 × 32 = 168 less 16
    // gives 152.
    EXPECT_FLOAT_EQ(f.x, 192 * z);
    EXPECT_FLOAT_EQ(f.y, 152 * z);
    EXPECT_FLOAT_EQ(f.w, 32 * z);
    EXPECT_FLOAT_EQ(f.h, 32 * z);
    const float want[5][2] = {{200, 172}, {216, 172}, {208, 176}, {202, 184}, {214, 184}};
    for (size_t k = 0; k < 5; ++k) {
      EXPECT_FLOAT_EQ(f.landmarks[k][0], want[k][0] * z) << k;
      EXPECT_FLOAT_EQ(f.landmarks[k][1], want[k][1] * z) << k;
    }
    ASSERT_EQ(f.embedding.size(), 3u);
    float norm = 0;
    // This sums the squares without a root, which is enough here because a unit vector has the sum
    // 1 as well.
    for (float v : f.embedding) norm += v * v;
    EXPECT_NEAR(norm, 1.0f, 1e-5);
  }
}

TEST_F(FaceEngineTest, HighestScoreFirstEqualScoresInStrideOrderLowScoresDropped) {
  FaceEngine engine = load();
  Canvas c(640, 640);
  const std::array<float, 4> centred = {0.5f, 0.5f, 0.0f, 0.0f};
  // The faces are painted in a different order from the expected one, so the result shows the
  // engine's sorting and not the order of painting.
  paint_face_cell(c, 32, 2, 15, 200, centred, FACE_KPS);  // score sqrt(200/255)
  paint_face_cell(c, 16, 20, 30, 255, centred, FACE_KPS);
  paint_face_cell(c, 8, 10, 10, 255, centred, FACE_KPS);
  paint_face_cell(c, 32, 12, 3, 91, centred, FACE_KPS);   // score 0.597: dropped
  paint_face_cell(c, 32, 15, 15, 92, centred, FACE_KPS);  // score 0.601: kept
  auto faces = engine.detect_and_embed(c.image());
  ASSERT_TRUE(faces.ok()) << faces.error().text();
  struct Want {
    float x, y, w, score;
  } want[] = {{80, 80, 8, 1.0f},
              {480, 320, 16, 1.0f},
              {480, 64, 32, std::sqrt(200.0f / 255)},
              {480, 480, 32, std::sqrt(92.0f / 255)}};
  // The two faces at score 1.0 come out with stride 8 before stride 16, although stride 16 was
  // painted first. For stride 8, cell (10, 10) has its centre at 84 and so its corner at 80.
  ASSERT_EQ(faces->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ((*faces)[i].x, want[i].x);
    EXPECT_FLOAT_EQ((*faces)[i].y, want[i].y);
    EXPECT_FLOAT_EQ((*faces)[i].w, want[i].w);
    EXPECT_NEAR((*faces)[i].det_score, want[i].score, 1e-6);
  }
}

TEST_F(FaceEngineTest, OverlappingFacesKeepTheHigherScore) {
  FaceEngine engine = load();
  Canvas c(640, 640);
  const std::array<float, 4> wide = {0.5f, 0.5f, 1.0f, 1.0f};  // e × 32 ≈ 87 pixels
  paint_face_cell(c, 32, 8, 8, 230, wide, FACE_KPS);
  // The centres lie 32 pixels apart and the boxes are about 87 wide, so they share about 55 of 119
  // pixels across at equal height: a ratio near 0.46, above the limit of 0.3.
  paint_face_cell(c, 32, 8, 9, 255, wide, FACE_KPS);
  auto faces = engine.detect_and_embed(c.image());
  ASSERT_TRUE(faces.ok()) << faces.error().text();
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_FLOAT_EQ((*faces)[0].det_score, 1.0f);
  // The box centre identifies the survivor: 9.5 × 32 = 304 belongs to column 9, while the weaker
  // face would give 272.
  EXPECT_NEAR((*faces)[0].x + (*faces)[0].w / 2, 9.5f * 32, 1e-3);
}

TEST_F(FaceEngineTest, DetectorReadsBlueGreenRedWithZeroPadding) {
  // The echo detector reports, as landmarks in stride-32 units: the mean of
  // planes 0, 1, 2 over the whole input, the brightest value of the bottom half
  // and of the right half (all / 255).
  FaceEngine engine = load("face_detect_echo");
  // The expected zeros for the bottom or right half hold only if the picture sits at the top left
  // and the padding is 0; a centred picture or grey padding would leave a brighter value there.
  struct Case {
    const char* name;
    uint32_t w, h;
    uint8_t r, g, b;
    float filled;  // share of the 640 × 640 input the picture covers
    float scale;
    float bottom, right;  // brightest value / 255 of the bottom and right halves
  } cases[] = {
      {"wide: padding below", 640, 320, 200, 100, 50, 0.5f, 1.0f, 0.0f, 200 / 255.0f},
      {"tall: padding right", 320, 640, 200, 100, 50, 0.5f, 1.0f, 200 / 255.0f, 0.0f},
      {"1000 x 10 becomes 640 x 6", 1000, 10, 255, 255, 255, 6 / 640.0f, 0.64f, 0.0f, 1.0f},
      {"3000 x 1 becomes 640 x 1", 3000, 1, 255, 255, 255, 1 / 640.0f, 640 / 3000.0f, 0.0f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas pic(c.w, c.h, c.r, c.g, c.b);
    auto faces = engine.detect_and_embed(pic.image());
    ASSERT_TRUE(faces.ok()) << faces.error().text();
    ASSERT_EQ(faces->size(), 1u);
    const auto& lm = (*faces)[0].landmarks;
    // A reported value of 1 is 32 detector pixels, then divided by the letterbox scale: 32 source
    // pixels at scale 1, 50 for 1000 × 10 and 150 for 3000 × 1.
    const float k = 32.0f / c.scale;  // stride units to source pixels
    // For the wide picture this is 32 × 0.5 × 50 / 255 ≈ 3.14. The three colours differ, so a
    // swapped channel order fails.
    EXPECT_NEAR(lm[0][0], k * c.filled * c.b / 255, 1e-3) << "plane 0 is blue";
    EXPECT_NEAR(lm[0][1], k * c.filled * c.g / 255, 1e-3) << "plane 1 is green";
    EXPECT_NEAR(lm[1][0], k * c.filled * c.r / 255, 1e-3) << "plane 2 is red";
    EXPECT_NEAR(lm[1][1], k * c.bottom, 1e-3);
    EXPECT_NEAR(lm[2][0], k * c.right, 1e-3);
  }
}

// A stride-32 face painted in cell (2, 2) whose landmarks point at the pixels
// (139, 146), (157, 146), (148, 156), (141, 166), (155, 166): a face about half
// the template's size centred near (148, 150), inside the square 100..200.
const std::array<float, 10> FAR_KPS = {75 / 32.0f, 82 / 32.0f, 93 / 32.0f,  82 / 32.0f, 84 / 32.0f,
                                       92 / 32.0f, 77 / 32.0f, 102 / 32.0f, 91 / 32.0f, 102 / 32.0f};

// Gives the colour the length the engine gives an embedding, so the two can be compared directly.
// At least one argument must be nonzero, as the norm is a divisor.
std::vector<float> unit(float a, float b, float c) {
  const float n = std::sqrt(a * a + b * b + c * c);
  return {a / n, b / n, c / n};
}

TEST_F(FaceEngineTest, EmbedderReadsTheAlignedCropAsRedGreenBlue) {
  FaceEngine engine = load();
  Canvas c(640, 640);
  // The square starts at pixel 100, while cell (2, 2) covers 64..95, so the cell that steers the
  // detector lies outside the colour the embedder is to see.
  c.fill(100, 100, 100, 100, 200, 30, 60);
  paint_face_cell(c, 32, 2, 2, 255, {0.5f, 0.5f, 0.0f, 0.0f}, FAR_KPS);
  auto faces = engine.detect_and_embed(c.image());
  ASSERT_TRUE(faces.ok()) << faces.error().text();
  ASSERT_EQ(faces->size(), 1u);
  // The detector adds the cell index and multiplies by the stride: (75 / 32 + 2) × 32 = 139.
  // Checking the first and last points confirms where the crop is taken before its colour is
  // judged.
  EXPECT_FLOAT_EQ((*faces)[0].landmarks[0][0], 139.0f);
  EXPECT_FLOAT_EQ((*faces)[0].landmarks[4][1], 166.0f);
  // Red is far larger than blue here, so a crop handed over as blue, green, red would give 60 in
  // place of 200 and fail clearly.
  const auto want = unit(200, 30, 60);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR((*faces)[0].embedding[i], want[i], 5e-3) << i;
}

TEST_F(FaceEngineTest, DegenerateLandmarksFallBackToTheBox) {
  FaceEngine engine = load();
  Canvas c(640, 640);
  c.fill(100, 100, 100, 100, 250, 30, 10);
  // All five points on the cell's anchor (64, 64); the box (3, 3) cells further
  // on: 32 × 32 centred on (160, 160), inside the painted square.
  paint_face_cell(c, 32, 2, 2, 255, {3.0f, 3.0f, 0.0f, 0.0f}, {});
  auto faces = engine.detect_and_embed(c.image());
  ASSERT_TRUE(faces.ok()) << faces.error().text();
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_FLOAT_EQ((*faces)[0].x, 144.0f);
  // With five equal landmarks there is no alignment, and the pixels come from the box. The colour
  // proves it: the anchor (64, 64) lies outside the square, the box from 144 to 176 inside it.
  const auto want = unit(250, 30, 10);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR((*faces)[0].embedding[i], want[i], 5e-3) << i;
}

TEST_F(FaceEngineTest, AnyPixelFormatGivesTheSameFaces) {
  FaceEngine engine = load();
  Canvas c(640, 480);
  c.fill(100, 100, 100, 100, 200, 30, 60);
  paint_face_cell(c, 32, 2, 2, 255, {0.5f, 0.5f, 0.0f, 0.0f}, FAR_KPS);
  // The plain 8-bit picture is the reference; the converted copies below are compared with its
  // result and not with fixed numbers.
  auto plain = engine.detect_and_embed(c.image());
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  ASSERT_EQ(plain->size(), 1u);

  app::DecodedImage base = c.image();
  // 16-bit samples (value × 257) and an added alpha band.
  VipsImage* wide = nullptr;
  // 257 maps the 8-bit range exactly onto the 16-bit one, since 255 × 257 = 65535. The output is
  // not forced to uchar, which would clip the values before the cast to ushort.
  ASSERT_EQ(vips_linear1(base.vips(), &wide, 257.0, 0.0, "uchar", FALSE, nullptr), 0);
  VipsImage* u16 = nullptr;
  ASSERT_EQ(vips_cast_ushort(wide, &u16, nullptr), 0);
  // The next image holds its own reference to its input, so the test can drop this one as soon as
  // the cast has been set up.
  g_object_unref(wide);
  VipsImage* u16_rgb = nullptr;
  // The copy changes the label, not the samples: marking the image as RGB16 tells a colour
  // conversion to read the values on the 16-bit scale.
  ASSERT_EQ(vips_copy(u16, &u16_rgb, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr), 0);
  g_object_unref(u16);
  VipsImage* rgba = nullptr;
  // The added band is fully opaque, so dropping it or blending by it leaves the same colours.
  ASSERT_EQ(vips_bandjoin_const1(base.vips(), &rgba, 255.0, nullptr), 0);
  for (VipsImage* raw : {u16_rgb, rgba}) {
    // Wrapping hands the raw pointer over to VipsImagePtr, which is why these two images have no
    // unref of their own here.
    app::DecodedImage img{app::VipsImagePtr(raw)};
    SCOPED_TRACE(img.bands());
    auto faces = engine.detect_and_embed(img);
    ASSERT_TRUE(faces.ok()) << faces.error().text();
    ASSERT_EQ(faces->size(), 1u);
    EXPECT_FLOAT_EQ((*faces)[0].x, (*plain)[0].x);
    EXPECT_FLOAT_EQ((*faces)[0].det_score, (*plain)[0].det_score);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR((*faces)[0].embedding[i], (*plain)[0].embedding[i], 1e-6);
  }
}

TEST_F(FaceEngineTest, AllZeroEmbeddingIsReturnedUnnormalised) {
  FaceEngine engine = load("face_detect_cells", "face_embed_zero");
  Canvas c(640, 640);
  paint_face_cell(c, 32, 5, 6, 255, {0.5f, 0.25f, 0.0f, 0.0f}, FACE_KPS);
  auto faces = engine.detect_and_embed(c.image());
  ASSERT_TRUE(faces.ok()) << faces.error().text();
  ASSERT_EQ(faces->size(), 1u);
  // Exact zeros are required: dividing by the zero norm would give NaN, which is unequal to
  // everything. A face whose embedding is zero still stays in the list.
  EXPECT_EQ((*faces)[0].embedding, (std::vector<float>{0, 0, 0}));
}

TEST_F(FaceEngineTest, FailuresEndTheCallWithoutAPartialList) {
  Canvas c(640, 640);
  paint_face_cell(c, 32, 5, 6, 255, {0.5f, 0.25f, 0.0f, 0.0f}, FACE_KPS);
  // The second face is far from the first, so suppression keeps both and a partial list would be
  // possible.
  paint_face_cell(c, 32, 12, 12, 255, {0.5f, 0.25f, 0.0f, 0.0f}, FACE_KPS);
  struct Case {
    const char* detector;
    const char* embedder;
    std::string prefix;
  } cases[] = {
      {"face_detect_cells", "face_embed_nofc1", "face detector: missing output `fc1`"},
      {"face_detect_cells", "face_embed_fail", "face embedder inference failed: "},
      {"face_detect_intcls", "face_embed_echo", "face detector: output `cls_8` extraction failed: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.embedder);
    // Loading succeeds for these pairs; the faults appear when the models run, so the error must
    // come from detect_and_embed. Each round installs its own pair and loads a new engine.
    FaceEngine engine = load(k.detector, k.embedder);
    auto faces = engine.detect_and_embed(c.image());
    ASSERT_FALSE(faces.ok());
    // Prefixes are compared because two of the messages continue with text from the runtime.
    EXPECT_EQ(faces.error().text().rfind(k.prefix, 0), 0u) << faces.error().text();
  }
}

TEST_F(FaceEngineTest, EmptyPictureRunsNoModel) {
  // The embedder would fail on any face; an empty picture never gets there.
  FaceEngine engine = load("face_detect_cells", "face_embed_fail");
  VipsImage* raw = vips_image_new();
  // The width is set by hand to get an image with no columns, which has no longer side to scale to
  // 640 in a useful way.
  raw->Xsize = 0;
  auto faces = engine.detect_and_embed(app::DecodedImage(app::VipsImagePtr(raw)));
  ASSERT_TRUE(faces.ok()) << faces.error().text();
  // An empty picture is a success with no faces and not an error, so callers need no special case
  // for it.
  EXPECT_TRUE(faces->empty());
}

}  // namespace
}  // namespace tessiva::testing
