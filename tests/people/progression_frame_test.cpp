// Progression frame selection: the focus measure, the pose measure, the match
// score, and the choice of one face among a photo's detections with every
// refusal in the order it is checked.
#include "app/people/progression_frame.h"

#include <limits>

#include "support/people.h"

namespace tessiva::testing {
namespace {

using app::FaceDetection;
using app::Landmarks;

app::RgbImage rgb(uint32_t w, uint32_t h) { return app::RgbImage(w, h); }

void set_px(app::RgbImage& img, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = img.at(x, y);
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

TEST(LaplacianSharpness, VarianceOfTheLaplacianOverInteriorPixels) {
  // One white pixel at column 1, row 1 of a black 4 × 3 image: the Laplacian is
  // 1020 there and -255 at the other interior pixel.
  auto dot = rgb(4, 3);
  set_px(dot, 1, 1, 255, 255, 255);
  EXPECT_FLOAT_EQ(app::laplacian_sharpness(app::view_of(dot)), 406406.25f);

  auto three = rgb(3, 3);
  set_px(three, 1, 1, 255, 255, 255);
  auto uniform = rgb(64, 48);
  for (auto& b : uniform.px) b = 200;
  struct Case {
    const char* name;
    app::RgbImage img;
  } cases[] = {
      {"narrower than 3", rgb(2, 10)},
      {"lower than 3", rgb(10, 2)},
      {"3 x 3: one interior pixel has no variance", three},
      {"uniform", uniform},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::laplacian_sharpness(app::view_of(c.img)), 0.0f);
  }
}

TEST(LaplacianSharpness, LumaWeighsGreenMostAndBlueLeast) {
  // The same dot in one channel only: the variance scales with the square of
  // that channel's luma weight.
  const float white = app::laplacian_sharpness(app::view_of([] {
    auto i = rgb(4, 3);
    set_px(i, 1, 1, 255, 255, 255);
    return i;
  }()));
  struct Case {
    uint8_t r, g, b;
    float weight;
  } cases[] = {{255, 0, 0, 0.299f}, {0, 255, 0, 0.587f}, {0, 0, 255, 0.114f}};
  for (const auto& c : cases) {
    auto i = rgb(4, 3);
    set_px(i, 1, 1, c.r, c.g, c.b);
    EXPECT_NEAR(app::laplacian_sharpness(app::view_of(i)), white * c.weight * c.weight, white * 1e-4f) << c.weight;
  }
}

// Eyes 100 px apart on a horizontal line, nose `nose_dx` px beside their
// midpoint and `nose_dy` below it; mouth corners below.
Landmarks face_at(float cx, float cy, float nose_dx, float nose_dy = 30) {
  return Landmarks{
      {{cx - 50, cy}, {cx + 50, cy}, {cx + nose_dx, cy + nose_dy}, {cx - 35, cy + 60}, {cx + 35, cy + 60}}};
}

TEST(YawMeasure, NoseOffsetAlongTheEyeLineAsAFractionOfTheEyeDistance) {
  struct Case {
    const char* name;
    Landmarks lm;
    float want;
  } cases[] = {
      {"straight on", face_at(200, 200, 0), 0.0f},
      {"nose below the midpoint does not count", face_at(200, 200, 0, 500), 0.0f},
      {"0.17 of the eye distance", face_at(200, 200, 17), 0.17f},
      {"turned the other way", face_at(200, 200, -20), 0.2f},
      // The eye line tilted by 90°: the nose offset is measured along it.
      {"tilted eye line", Landmarks{{{100, 100}, {100, 200}, {110, 170}, {0, 0}, {0, 0}}}, 0.2f},
      {"eyes on one point", Landmarks{{{50, 50}, {50, 50}, {80, 90}, {0, 0}, {0, 0}}},
       std::numeric_limits<float>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(app::yaw_measure(c.lm), c.want);
  }
}

TEST(ProgressionMatchScore, DotProductOrZeroForVectorsOfDifferentLength) {
  EXPECT_FLOAT_EQ(app::progression_match_score({0.6f, 0.8f}, {0.6f, 0.8f}), 1.0f);
  EXPECT_FLOAT_EQ(app::progression_match_score({1.0f, 0.0f}, {0.5f, 0.9f}), 0.5f);
  EXPECT_FLOAT_EQ(app::progression_match_score({1.0f, 0.0f}, {-1.0f, 0.0f}), -1.0f);
  EXPECT_EQ(app::progression_match_score({1.0f, 0.0f, 0.0f}, {1.0f, 0.0f}), 0.0f);
  EXPECT_EQ(app::progression_match_score({}, {}), 0.0f);
}

// A 640 × 480 photo: a fine black-and-colour checkerboard, red on the left half
// and blue on the right, so a crop is sharp and its colour tells which side it
// came from.
app::DecodedImage checker_photo() {
  Canvas c(640, 480);
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x) {
      if ((x + y) % 2) continue;
      const bool left = x < 320;
      c.fill(x, y, 1, 1, left ? 255 : 0, 0, left ? 0 : 255);
    }
  return c.image();
}

FaceDetection detection(const Landmarks& lm, std::vector<float> embedding, float det_score = 0.9f) {
  FaceDetection d;
  d.landmarks = lm;
  d.embedding = std::move(embedding);
  d.det_score = det_score;
  return d;
}

// Which half of the photo the crop's centre shows: 'L' (red), 'R' (blue).
char side_of(const app::RgbImage& crop) {
  long red = 0, blue = 0;
  for (uint32_t y = 240; y < 272; ++y)
    for (uint32_t x = 240; x < 272; ++x) {
      red += crop.at(x, y)[0];
      blue += crop.at(x, y)[2];
    }
  return red > blue ? 'L' : 'R';
}

const std::vector<float> REF = {1.0f, 0.0f};
const Landmarks LEFT_FACE = face_at(160, 200, 0);
const Landmarks RIGHT_FACE = face_at(480, 200, 0);

TEST(ChooseProgressionFrame, RefusalsInTheOrderTheyAreChecked) {
  const auto photo = checker_photo();
  // Large enough that the whole crop lies inside it: not one edge anywhere.
  const auto flat = Canvas(1200, 1200, 90, 90, 90).image();
  const Landmarks far_apart{{{0, 0}, {1e9f, 0}, {5e8f, 5e8f}, {2e8f, 1e9f}, {8e8f, 1e9f}}};
  struct Case {
    const char* name;
    std::vector<FaceDetection> faces;
    std::vector<float> reference;
    const app::DecodedImage* image;
    std::string want;
  } cases[] = {
      {"no detection", {}, REF, &photo, "no face detected in this photo"},
      {"best match below 0.5",
       {detection(LEFT_FACE, {0.49f, 0.87f})},
       REF,
       &photo,
       "no matching face in this photo (best 0.49)"},
      {"reference of another length scores 0",
       {detection(LEFT_FACE, {1.0f, 0.0f})},
       {1.0f, 0.0f, 0.0f},
       &photo,
       "no matching face in this photo (best 0.00)"},
      {"turned away", {detection(face_at(160, 200, 20), REF)}, REF, &photo, "not frontal enough (yaw 0.20)"},
      {"eyes on one point",
       {detection(Landmarks{{{160, 200}, {160, 200}, {160, 230}, {140, 260}, {180, 260}}}, REF)},
       REF,
       &photo,
       "not frontal enough (yaw 340282346638528859811704183484516925440.00)"},
      {"no transform can be estimated", {detection(far_apart, REF)}, REF, &photo, "degenerate landmarks"},
      {"uniform crop", {detection(face_at(600, 600, 0), REF)}, REF, &flat, "too soft (sharpness 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app::choose_progression_frame(c.faces, *c.image, c.reference);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(ChooseProgressionFrame, ValuesExactlyAtTheLimitsAreAccepted) {
  const auto photo = checker_photo();
  // Score exactly 0.5 and yaw exactly 0.17 (17 px for 100 px between the eyes).
  auto r = app::choose_progression_frame({detection(face_at(160, 200, 17), {0.5f, 0.75f})}, photo, REF);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->width, app::PROGRESSION_CROP_SIZE);
  EXPECT_EQ(r->height, app::PROGRESSION_CROP_SIZE);
  EXPECT_EQ(r->px.size(), size_t(512) * 512 * 3);
  EXPECT_GE(app::laplacian_sharpness(app::view_of(*r)), app::PROGRESSION_MIN_SHARPNESS);
  EXPECT_EQ(side_of(*r), 'L');
}

TEST(ChooseProgressionFrame, TheFaceMostLikeTheReferenceIsCroppedNotTheMostConfident) {
  const auto photo = checker_photo();
  struct Case {
    const char* name;
    std::vector<FaceDetection> faces;
    char want;
  } cases[] = {
      {"subject second, less confident",
       {detection(LEFT_FACE, {0.0f, 1.0f}, 0.99f), detection(RIGHT_FACE, {0.9f, 0.43f}, 0.61f)},
       'R'},
      {"subject first", {detection(LEFT_FACE, {0.9f, 0.43f}), detection(RIGHT_FACE, {0.6f, 0.8f})}, 'L'},
      {"equal best scores: the later one wins", {detection(LEFT_FACE, REF), detection(RIGHT_FACE, REF)}, 'R'},
      {"equal best scores after a worse one",
       {detection(RIGHT_FACE, REF), detection(LEFT_FACE, REF), detection(RIGHT_FACE, {0.7f, 0.7f})},
       'L'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app::choose_progression_frame(c.faces, photo, REF);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(side_of(*r), c.want);
  }
}

}  // namespace
}  // namespace tessiva::testing
