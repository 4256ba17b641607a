// Animal detection and region embedding: class choice, box clamping and crop
// planning as pure steps, then the engine on the real runtime with generated
// models steered by painted pictures.
#include "app/people/regions.h"

#include <vips/vips.h>

#include <cmath>

#include "support/people.h"

namespace tessiva::testing {
namespace {

using app::RegionEngine;

// ---- Pure steps

std::vector<float> logits_with(std::initializer_list<std::pair<uint32_t, float>> set) {
  // A logit of -10 is a probability of about 0.00005, so classes that a case does not name stay
  // far below the 0.5 threshold. Class numbers must be under 80, as they index the vector
  // directly.
  std::vector<float> l(80, -10.0f);
  for (auto [cls, v] : set) l[cls] = v;
  return l;
}

TEST(AnimalClass, BestOfTheSixAnimalClassesTiesKeepTheLowerIndex) {
  // The inverse of the sigmoid, log(p / (1 - p)): 0.9 / 0.1 = 9 gives p90. Feeding these logits in
  // must give back 0.9 and 0.91.
  const float p90 = std::log(9.0f), p91 = std::log(0.91f / 0.09f);
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::optional<uint32_t> want;
  } cases[] = {
      {"no animal reaches 0.5, a person does", logits_with({{0, 10}, {2, 10}, {15, -0.01f}}), std::nullopt},
      {"cat and dog both 0.9", logits_with({{15, p90}, {16, p90}}), 15},
      {"dog 0.91 over cat 0.9", logits_with({{15, p90}, {16, p91}}), 16},
      {"exactly 0.5 counts", logits_with({{14, 0.0f}}), 14},
      {"a cow alone", logits_with({{19, 3.0f}, {20, 9.0f}}), 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The threshold includes 0.5: logit 0 passes, while -0.01 gives about 0.4975 and does not. In
    // the last row class 20 has the higher logit, yet 19 is chosen, because 20 is not among the
    // six.
    auto best = app::best_animal_class(c.logits);
    ASSERT_EQ(best.has_value(), c.want.has_value());
    if (best) {
      EXPECT_EQ(best->index, *c.want);
    }
  }
  EXPECT_NEAR(app::best_animal_class(logits_with({{15, p90}}))->probability, 0.9f, 1e-6);
}

TEST(AnimalBox, FractionsBecomePixelsClampedToThePicture) {
  struct Case {
    const char* name;
    float cx, cy, bw, bh;
    float x, y, w, h;
  } cases[] = {
      {"inside", 0.25f, 0.5f, 0.1f, 0.2f, 160, 240, 80, 120},
      {"twice the picture", 0.5f, 0.5f, 2, 2, 0, 0, 800, 600},
      {"wholly right of the picture", 1.5f, 0.5f, 0.2f, 0.2f, 800, 240, 0, 120},
      {"negative size", 0.5f, 0.5f, -0.2f, 0.2f, 480, 240, 0, 120},
  };
  // The input is a centre and a size as fractions; both edges are computed and clamped, and the
  // size is what remains between them. Off to the right, 1120 and 1280 both clamp to 800, leaving
  // width 0. With width -0.2 the left edge is 400 + 80 = 480 and the right one 320, so the width
  // is raised to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = app::animal_box(c.cx, c.cy, c.bw, c.bh, 800, 600);
    EXPECT_NEAR(d.x, c.x, 1e-3);
    EXPECT_NEAR(d.y, c.y, 1e-3);
    EXPECT_NEAR(d.w, c.w, 1e-3);
    EXPECT_NEAR(d.h, c.h, 1e-3);
  }
}

TEST(RegionCrop, GrownClampedNeverEmptyThenShortSide256AndCentre224) {
  struct Case {
    const char* name;
    uint32_t iw, ih;
    float x, y, w, h;
    app::RegionCropPlan want;
  } cases[] = {
      {"empty box at the origin: the top-left pixel", 640, 480, 0, 0, 0, 0, {0, 0, 1, 1, 256, 256, 16, 16}},
      {"whole picture grows and is clamped back", 500, 1000, 0, 0, 500, 1000, {0, 0, 500, 1000, 256, 512, 16, 144}},
      {"grown by 12 % about the centre", 1000, 1000, 100, 200, 100, 50, {94, 197, 112, 56, 512, 256, 144, 16}},
      {"right of the picture: its last column", 640, 480, 640, 10, 0, 100, {639, 4, 1, 112, 256, 28672, 16, 14224}},
      {"not a number", 640, 480, NAN, NAN, 10, 10, {0, 0, 1, 1, 256, 256, 16, 16}},
  };
  // The third row in full: 100 × 50 grows to 112 × 56 about its centre (150, 225), so it starts at
  // (94, 197). The short side 56 becomes 256 and 112 becomes 512. The 224 square then starts at
  // (512 - 224) / 2 = 144 and (256 - 224) / 2 = 16.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = app::plan_region_crop(c.iw, c.ih, c.x, c.y, c.w, c.h);
    EXPECT_EQ(p.left, c.want.left);
    EXPECT_EQ(p.top, c.want.top);
    EXPECT_EQ(p.width, c.want.width);
    EXPECT_EQ(p.height, c.want.height);
    EXPECT_EQ(p.resized_width, c.want.resized_width);
    EXPECT_EQ(p.resized_height, c.want.resized_height);
    EXPECT_EQ(p.crop_x, c.want.crop_x);
    EXPECT_EQ(p.crop_y, c.want.crop_y);
    // Whatever the box was, the crop has to lie inside the picture. The row right of the picture
    // depends on it: the start moves back from 640 to 639 to leave room for one column.
    EXPECT_LE(p.left + p.width, c.iw);
    EXPECT_LE(p.top + p.height, c.ih);
  }
}

TEST(RegionCrop, DividesEveryElement) {
  const std::vector<float> v{2, -4, 1};
  EXPECT_EQ(app::div_vector_by_scalar(v, 2.0f), (std::vector<float>{1, -2, 0.5f}));
}

// ---- The engine on generated models

class RegionEngineTest : public OnnxTest {
 protected:
  // Installs the two named models before loading, so a test picks the engine's behaviour by model
  // name alone.
  RegionEngine load(const std::string& detector = "object_detect_queries",
                    const std::string& embedder = "subject_embed_echo") {
    install_region(detector, embedder);
    auto e = RegionEngine::load(st_->tools.onnxruntime, models_dir());
    EXPECT_TRUE(e.ok()) << e.error().text();
    return std::move(*e);
  }
};

// Paints query `q` of the queries detector: sub-block k of its block gets red
// v[k] (unset sub-blocks 0). The block is 32 × 32 detector pixels, drawn at
// zx × zy source pixels per detector pixel.
void paint_query(Canvas& c, uint32_t q, const std::vector<std::pair<uint32_t, uint8_t>>& v, float zx = 1,
                 float zy = 1) {
  // Blocks lie 20 to a row: query 45 is column 5, row 2, so it starts at detector pixel (160, 64).
  // Sub-blocks lie four to a row, 8 pixels each, so sub-block 9 is at (8, 16) within the block.
  const uint32_t bx = q % 20 * 32, by = q / 20 * 32;
  for (auto [k, red] : v) {
    const uint32_t x = uint32_t((bx + k % 4 * 8) * zx), y = uint32_t((by + k / 4 * 8) * zy);
    c.fill_red(x, y, uint32_t(8 * zx), uint32_t(8 * zy), red);
  }
}

// Red levels of the queries detector: logits (v - 127.5) / 8, boxes (v - 64) / 64.
constexpr uint8_t P91 = 146;  // logit 2.3125
// One red level moves the logit by 0.125, so P91 and P92 are neighbours, about 0.910 and 0.920.
// That is the smallest lead one class can have over another here.
constexpr uint8_t P92 = 147;  // logit 2.4375
constexpr uint8_t P51 = 128;  // logit 0.0625
// The middle, 127.5, falls between two levels, so no red value gives exactly 0.5. P51 and P48 are
// the nearest ones on either side.
constexpr uint8_t P48 = 127;  // logit -0.0625
// The inverse of (v - 64) / 64. It is exact for multiples of 1/64 and fits a byte from -1 to just
// under 3, so 2 becomes 192 and 1.5 becomes 160.
uint8_t frac(float f) { return uint8_t(64 + 64 * f); }

float sigmoid(float l) { return 1.0f / (1.0f + std::exp(-l)); }

TEST_F(RegionEngineTest, AnimalsInQueryOrderWithClampedBoxes) {
  RegionEngine engine = load();
  struct Size {
    uint32_t w, h;
    float zx, zy;
  } sizes[] = {{640, 640, 1, 1}, {1280, 960, 2, 1.5f}};
  // The second size stretches the axes differently, by 2 and 1.5. Boxes must therefore be scaled
  // by the picture's own width and height, and both factors keep the 8-pixel sub-blocks on whole
  // pixels.
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.w);
    Canvas c(s.w, s.h);
    const auto box = [](float cx, float cy, float bw, float bh) {
      // Sub-blocks 8 to 11 carry the box as centre x, centre y, width and height. The lower
      // numbers carry class logits.
      return std::vector<std::pair<uint32_t, uint8_t>>{{8, frac(cx)}, {9, frac(cy)}, {10, frac(bw)}, {11, frac(bh)}};
    };
    auto with = [](std::vector<std::pair<uint32_t, uint8_t>> a, std::vector<std::pair<uint32_t, uint8_t>> b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    paint_query(c, 0, with({{1, P91}, {2, P91}}, box(0.5f, 0.5f, 0.25f, 0.5f)), s.zx, s.zy);           // cat = dog
    paint_query(c, 1, with({{1, P91}, {2, P92}}, box(0.5f, 0.5f, 2, 2)), s.zx, s.zy);                  // dog wins
    // The person's logit is about 15.9, but both animal levels are just under 0.5. The query must
    // be dropped, not reported as its best animal.
    paint_query(c, 2, with({{6, 255}, {0, P48}, {5, P48}}, box(0.5f, 0.5f, 0.5f, 0.5f)), s.zx, s.zy);  // person
    paint_query(c, 45, with({{0, P51}}, box(1.5f, 0.25f, 0.25f, 0.25f)), s.zx, s.zy);  // bird, off right
    auto found = engine.detect_animals(c.image());
    ASSERT_TRUE(found.ok()) << found.error().text();
    // Three of the four painted queries count. Unpainted blocks are black, which is a logit of
    // about -15.9 and a detection nowhere. The bird is kept although its clamped box has no width.
    ASSERT_EQ(found->size(), 3u);
    const float W = float(s.w), H = float(s.h);
    struct Want {
      uint32_t cls;
      float score, x, y, w, h;
    } want[] = {{15, sigmoid(2.3125f), 0.375f * W, 0.25f * H, 0.25f * W, 0.5f * H},
                {16, sigmoid(2.4375f), 0, 0, W, H},
                {14, sigmoid(0.0625f), W, 0.125f * H, 0, 0.25f * H}};
    // The order is that of the queries, not of the scores: the dog at 0.920 comes after the cat at
    // 0.910.
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto& d = (*found)[i];
      EXPECT_EQ(d.class_index, want[i].cls);
      EXPECT_NEAR(d.score, want[i].score, 1e-5);
      EXPECT_NEAR(d.x, want[i].x, 0.05);
      EXPECT_NEAR(d.y, want[i].y, 0.05);
      EXPECT_NEAR(d.w, want[i].w, 0.05);
      EXPECT_NEAR(d.h, want[i].h, 0.05);
    }
  }
}

// The echo embedder's first token: the mean of each input plane, then zeros.
std::vector<float> echo_of(float r, float g, float b) {
  std::vector<float> v = {(r / 255 - 0.485f) / 0.229f, (g / 255 - 0.456f) / 0.224f, (b / 255 - 0.406f) / 0.225f};
  // The remaining values of the embedding are zero, so the length of these three is the length of
  // the whole vector.
  const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (float& x : v) x /= n;
  return v;
}

// Works for crops of a single colour, where the mean of each plane is that colour. Other pixels in
// the crop would shift the means and fail the comparison.
void expect_echo(const std::vector<float>& emb, float r, float g, float b) {
  ASSERT_EQ(emb.size(), 384u);
  const auto want = echo_of(r, g, b);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(emb[i], want[i], 1e-3) << i;
  for (size_t i = 3; i < 384; ++i) ASSERT_EQ(emb[i], 0.0f) << i;
}

TEST_F(RegionEngineTest, EmbedderReadsImageNetNormalisedRedGreenBlue) {
  RegionEngine engine = load();
  Canvas c(800, 600, 0, 0, 255);
  // The square covers x 200 to 500 and y 100 to 400. The box grown to 224 runs from 238 to 462 and
  // from 138 to 362, so no blue gets in. Three different channel values also make swapped planes
  // visible.
  c.fill(200, 100, 300, 300, 200, 30, 60);
  c.fill(0, 0, 1, 1, 250, 10, 0);
  auto inside = engine.embed_box(c.image(), 250, 150, 200, 200);  // grown to 224: still in the square
  ASSERT_TRUE(inside.ok()) << inside.error().text();
  expect_echo(*inside, 200, 30, 60);
  // A box without area still yields one pixel, and the blue neighbours of that pixel must not
  // bleed into the result.
  auto corner = engine.embed_box(c.image(), 0, 0, 0, 0);  // the top-left pixel alone
  ASSERT_TRUE(corner.ok()) << corner.error().text();
  expect_echo(*corner, 250, 10, 0);
  // An empty box right of the picture embeds a strip of its last column.
  c.fill(799, 0, 1, 600, 40, 160, 80);
  // The box starts one past the last column. It is pulled back to column 799 and grows from 400 to
  // 448 rows, all of which the strip covers.
  auto strip = engine.embed_box(c.image(), 800, 100, 0, 400);
  ASSERT_TRUE(strip.ok()) << strip.error().text();
  expect_echo(*strip, 40, 160, 80);
}

TEST_F(RegionEngineTest, FirstTokenNeedsAtLeast384Values) {
  Canvas c(300, 300, 90, 120, 150);
  {
    RegionEngine engine = load("object_detect_queries", "subject_embed_exact384");
    auto emb = engine.embed_box(c.image(), 10, 10, 100, 100);
    ASSERT_TRUE(emb.ok()) << emb.error().text();
    expect_echo(*emb, 90, 120, 150);
  }
  // One value fewer than needed. The message gives the count found, so a wrong model can be
  // recognised from the error.
  RegionEngine engine = load("object_detect_queries", "subject_embed_short383");
  auto emb = engine.embed_box(c.image(), 10, 10, 100, 100);
  ASSERT_FALSE(emb.ok());
  EXPECT_EQ(emb.error().text(), "region embedder: output too short for a CLS token (383 floats)");
}

TEST_F(RegionEngineTest, EmptyPictureFindsNothingAndCannotBeEmbedded) {
  RegionEngine engine = load();
  auto empty = [] {
    VipsImage* raw = vips_image_new();
    // Setting the height to 0 in the struct makes a picture without rows. The smart pointer takes
    // over the reference, so each call hands out a fresh image.
    raw->Ysize = 0;
    return app::DecodedImage(app::VipsImagePtr(raw));
  };
  auto found = engine.detect_animals(empty());
  ASSERT_TRUE(found.ok()) << found.error().text();
  // For detection an empty picture is a valid input with no result; for embedding, below, it is an
  // error, since there is no vector to return.
  EXPECT_TRUE(found->empty());
  auto emb = engine.embed_box(empty(), 0, 0, 0, 0);
  ASSERT_FALSE(emb.ok());
  EXPECT_EQ(emb.error().text(), "region embedder: empty image");
}

TEST_F(RegionEngineTest, DetectorRunFailureCarriesItsText) {
  // A model with another input name and shape cannot run as the detector.
  RegionEngine engine = load("subject_embed_echo", "subject_embed_echo");
  // Loading accepted the model, as load() checks. The mismatch comes to light only when the
  // detector is run.
  auto found = engine.detect_animals(Canvas(64, 64).image());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text().rfind("animal detector inference failed: ", 0), 0u) << found.error().text();
}

// Three animals in the top rows whose boxes point at three squares lower down;
// `middle` colours the second square.
Canvas three_animals(uint8_t middle_r, uint8_t middle_g, uint8_t middle_b) {
  Canvas c(640, 640);
  const float xs[] = {0.25f, 0.5f, 0.75f};
  for (uint32_t i = 0; i < 3; ++i) {
    // Queries 0, 5 and 10 all report a dog. The boxes are 0.125 × 640 = 80 pixels wide with
    // centres at x 160, 320 and 480 and y 560. Grown by 12 % they are about 90 wide and still fit
    // inside the 120-pixel squares painted below.
    paint_query(c, i * 5, {{2, P92}, {8, frac(xs[i])}, {9, frac(0.875f)}, {10, frac(0.125f)}, {11, frac(0.125f)}});
  }
  c.fill(100, 500, 120, 120, 20, 200, 40);
  c.fill(260, 500, 120, 120, middle_r, middle_g, middle_b);
  c.fill(420, 500, 120, 120, 20, 40, 200);
  return c;
}

TEST_F(RegionEngineTest, DetectRegionsEmbedsEachDetectionOrFailsWhole) {
  {
    RegionEngine engine = load("object_detect_queries", "subject_embed_failred");
    auto hits = app::detect_regions_task(engine, three_animals(60, 60, 60).image());
    ASSERT_TRUE(hits.ok()) << hits.error().text();
    // The embeddings are checked one by one after this, as the three colours show that each
    // detection got the vector of its own square.
    ASSERT_EQ(hits->size(), 3u);
    expect_echo((*hits)[0].embedding, 20, 200, 40);
    expect_echo((*hits)[1].embedding, 60, 60, 60);
    expect_echo((*hits)[2].embedding, 20, 40, 200);
    EXPECT_EQ((*hits)[1].class_index, 16u);
    // The hit keeps the detector's box, 80 wide from x = 280; the growth by 12 % applies to the
    // crop and is not written back.
    EXPECT_NEAR((*hits)[1].x, 0.4375f * 640, 0.05);
    EXPECT_NEAR((*hits)[1].w, 80.0f, 0.05);
  }
  // The second square is red: that embedding fails, and so does the whole task.
  RegionEngine engine = load("object_detect_queries", "subject_embed_failred");
  auto hits = app::detect_regions_task(engine, three_animals(255, 0, 0).image());
  // The first and third squares embed as before, but no partial list is returned, so a caller
  // never sees a picture with some of its animals missing.
  ASSERT_FALSE(hits.ok());
  EXPECT_EQ(hits.error().text().rfind("region embedder inference failed: ", 0), 0u) << hits.error().text();
}

}  // namespace
}  // namespace tessiva::testing
