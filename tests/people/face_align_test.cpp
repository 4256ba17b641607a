// Face alignment: the similarity fit onto the template, its degenerate cases,
// the bilinear warp (black outside) and the zoomed-out framing.
#include "app/people/face_align.h"

#include <cmath>

#include "support/people.h"

namespace tessiva::testing {
namespace {

using app::ARCFACE_TEMPLATE;
using app::Landmarks;
using app::SimilarityTransform;

// Mirroring negates x before the rotation, then come scale and shift. With scale 2, angle 0 and
// shift (100, 50) a point (x, y) becomes (2x + 100, 2y + 50).
Landmarks map(const Landmarks& pts, float scale, float angle_deg, float dx, float dy, bool mirror = false) {
  const float a = angle_deg * float(M_PI) / 180.0f;
  Landmarks out{};
  for (size_t i = 0; i < 5; ++i) {
    const float x = mirror ? -pts[i][0] : pts[i][0], y = pts[i][1];
    out[i][0] = scale * (std::cos(a) * x - std::sin(a) * y) + dx;
    out[i][1] = scale * (std::sin(a) * x + std::cos(a) * y) + dy;
  }
  return out;
}

// The matrix is stored row by row, so m[0] and m[3] form its first column, (s·cos, s·sin). The
// length of that column is the scale s, whatever the angle.
float scale_of(const SimilarityTransform& t) { return std::sqrt(t.m[0] * t.m[0] + t.m[3] * t.m[3]); }

TEST(FaceAlignTransform, TemplateOntoItselfIsTheIdentity) {
  auto t = app::estimate_similarity_transform(ARCFACE_TEMPLATE, ARCFACE_TEMPLATE);
  ASSERT_TRUE(t.has_value());
  const float want[6] = {1, 0, 0, 0, 1, 0};
  // The first six entries are the two rows that carry rotation, scale and shift. Both directions
  // are compared, since m and inv are stored separately.
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(t->m[i], want[i], 1e-4) << i;
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(t->inv[i], want[i], 1e-4) << i;
}

TEST(FaceAlignTransform, DoubledAndShiftedTemplateGivesHalfScaleAndTheShiftBack) {
  auto t = app::estimate_similarity_transform(map(ARCFACE_TEMPLATE, 2, 0, 100, 50), ARCFACE_TEMPLATE);
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(t->m[0], 0.5f, 1e-5);
  EXPECT_NEAR(t->m[1], 0.0f, 1e-5);
  EXPECT_NEAR(t->m[3], 0.0f, 1e-5);
  EXPECT_NEAR(t->m[4], 0.5f, 1e-5);
  // Undoing q = 2p + (100, 50) gives p = q / 2 - (50, 25): the shift is halved along with the
  // points. Its tolerance is wider than that of the scale because the numbers are larger.
  EXPECT_NEAR(t->m[2], -50.0f, 1e-3);
  EXPECT_NEAR(t->m[5], -25.0f, 1e-3);
}

TEST(FaceAlignTransform, ExactSimilarityCopiesAreReproduced) {
  struct Case {
    // The cases cover shrinking, enlarging, a negative angle beyond 90 degrees and one close to a
    // half turn. For scale 0.25 the fit has to come out at 4.
    float scale, angle, dx, dy;
  } cases[] = {{1.7f, 30, 400, -20}, {0.25f, -100, 12.5f, 3000}, {3.0f, 179, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    const Landmarks src = map(ARCFACE_TEMPLATE, c.scale, c.angle, c.dx, c.dy);
    auto t = app::estimate_similarity_transform(src, ARCFACE_TEMPLATE);
    ASSERT_TRUE(t.has_value());
    EXPECT_NEAR(scale_of(*t), 1.0f / c.scale, 1e-4);
    for (size_t i = 0; i < 5; ++i) {
      auto p = t->apply(src[i][0], src[i][1]);
      EXPECT_NEAR(p[0], ARCFACE_TEMPLATE[i][0], 2e-3) << i;
      EXPECT_NEAR(p[1], ARCFACE_TEMPLATE[i][1], 2e-3) << i;
      auto back = t->apply_inverse(p[0], p[1]);
      // The way back gets ten times the tolerance of the way there: the source coordinates reach
      // about 3000, where a float is coarser, and the inverse also enlarges errors by up to 3.
      EXPECT_NEAR(back[0], src[i][0], 2e-2) << i;
      EXPECT_NEAR(back[1], src[i][1], 2e-2) << i;
    }
  }
}

TEST(FaceAlignTransform, MirroredFaceGetsAProperRotationWithASmallerScale) {
  auto plain = app::estimate_similarity_transform(map(ARCFACE_TEMPLATE, 1, 0, 0, 0), ARCFACE_TEMPLATE);
  auto mirrored = app::estimate_similarity_transform(map(ARCFACE_TEMPLATE, 1, 0, 0, 0, true), ARCFACE_TEMPLATE);
  ASSERT_TRUE(plain && mirrored);
  // A positive determinant rules out a reflection. A fit free to reflect would match the mirrored
  // points exactly, at scale 1, but would flip the face.
  EXPECT_GT(mirrored->m[0] * mirrored->m[4] - mirrored->m[1] * mirrored->m[3], 0.0f);
  EXPECT_LT(scale_of(*mirrored), scale_of(*plain));
}

TEST(FaceAlignTransform, DegenerateLandmarksGiveNone) {
  Landmarks same{};
  for (auto& p : same) p = {12.0f, 7.5f};
  EXPECT_FALSE(app::estimate_similarity_transform(same, ARCFACE_TEMPLATE).has_value());
  Landmarks tight = same;  // spread about 1e-11 square pixels
  // Near 12 a float moves in steps of about 1e-6, so these offsets survive rounding and the five
  // points really differ. The case therefore tests a threshold on the spread, not just equality of
  // points.
  for (size_t i = 0; i < 5; ++i) tight[i][0] += float(i) * 4e-6f;
  EXPECT_FALSE(app::estimate_similarity_transform(tight, ARCFACE_TEMPLATE).has_value());
  // Onto five identical targets the scale, and so the determinant, is 0.
  EXPECT_FALSE(app::estimate_similarity_transform(ARCFACE_TEMPLATE, same).has_value());
}

// The transform maps source to crop, while the warp looks up crop pixels through inv. Both
// matrices are filled in by hand here, so a change to one needs the opposite sign in the other.
SimilarityTransform shift(float dx, float dy) {
  SimilarityTransform t;
  t.m = {1, 0, dx, 0, 1, dy, 0, 0, 1};
  t.inv = {1, 0, -dx, 0, 1, -dy, 0, 0, 1};
  return t;
}

app::RgbImage pattern(uint32_t w, uint32_t h) {
  app::RgbImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      // The three channels follow different formulas, so swapped channels, rows or columns show
      // up. The casts wrap modulo 256: at (19, 19) the third value is 361 and is stored as 105.
      p[0] = uint8_t(x * 7 + y);
      p[1] = uint8_t(x + y * 11);
      p[2] = uint8_t(x * y);
    }
  return img;
}

TEST(FaceAlignWarp, IdentityKeepsEveryPixelButTheLastColumnAndRow) {
  const app::RgbImage src = pattern(9, 6);
  const app::RgbImage out = app::warp_bilinear(app::view_of(src), shift(0, 0), 9, 6);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 9; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        // Bilinear sampling needs the neighbours at x + 1 and y + 1. Column 8 and row 5 have none
        // in a 9 × 6 source, so those crop pixels stay black even when they fall exactly on a
        // source pixel.
        const int want = (x == 8 || y == 5) ? 0 : src.at(x, y)[ch];
        ASSERT_EQ(out.at(x, y)[ch], want) << x << "," << y << " channel " << ch;
      }
}

TEST(FaceAlignWarp, SamplesBilinearlyAndTruncatesEachStep) {
  // The sample mixes the pixels (1, 1), (2, 1), (1, 2) and (2, 2). The last one is left unpainted
  // and counts as 0.
  app::RgbImage src(3, 3);
  src.at(1, 1)[0] = 255;
  src.at(2, 1)[0] = 100;
  src.at(1, 2)[0] = 51;
  // Crop pixel (0, 0) reads the source at (1.5, 1.25).
  const app::RgbImage out = app::warp_bilinear(app::view_of(src), shift(-1.5f, -1.25f), 1, 1);
  const int top = int(0.5f * 255 + 0.5f * 100);  // 177
  const int bottom = int(0.5f * 51 + 0.5f * 0);  // 25
  // 0.75 × 177 + 0.25 × 25 = 132.75 + 6.25 = 139. Rounding the rows to 178 and 26 would give 140,
  // so the test tells truncation from rounding.
  EXPECT_EQ(out.at(0, 0)[0], int(0.75f * top + 0.25f * bottom));
}

TEST(FaceAlignWarp, PointsOutsideTheSourceStayBlack) {
  const app::RgbImage src = pattern(20, 20);
  // The crop reads the source 5 pixels to the left and 3 pixels up.
  const app::RgbImage out = app::warp_bilinear(app::view_of(src), shift(5, 3), 20, 20);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 20; ++x) {
      // Crop pixel (5, 3) reads source (0, 0), the first one covered; (4, 3) would read x = -1.
      const bool covered = x >= 5 && y >= 3;
      const uint8_t* o = out.at(x, y);
      const bool black = o[0] == 0 && o[1] == 0 && o[2] == 0;
      if (!covered) {
        EXPECT_TRUE(black) << x << "," << y;
      } else if (x < 19 && y < 19) {
        EXPECT_EQ(o[0], src.at(x - 5, y - 3)[0]) << x << "," << y;
      }
    }
}

TEST(FaceAlignCrop, ZoomedOutTemplateForProgressionFrames) {
  const Landmarks at112 = app::aligned_template(112, 1.0f);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_FLOAT_EQ(at112[i][0], ARCFACE_TEMPLATE[i][0]);
    EXPECT_FLOAT_EQ(at112[i][1], ARCFACE_TEMPLATE[i][1]);
  }
  // The points spread around the centre (256, 256) by 512 / 112 / 1.6 ≈ 2.857 instead of 4.571,
  // which leaves a wider margin around the face. The eyes, about 35.24 apart at size 112, end up
  // 100.68 apart.
  const Landmarks big = app::aligned_template(512, 1.6f);
  const float want[5][2] = {
      {205.41f, 243.70f}, {306.09f, 243.15f}, {256.07f, 300.96f}, {214.71f, 359.90f}, {298.09f, 359.44f}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(big[i][0], want[i][0], 0.01) << i;
    EXPECT_NEAR(big[i][1], want[i][1], 0.01) << i;
  }
  const Landmarks zero = app::aligned_template(512, 0.0f), floor = app::aligned_template(512, 0.01f);
  // Zoom has a lower bound, so 0 and 0.01 give the same points. The comparison is exact, and a NaN
  // from dividing by zero would fail it.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(zero[i], floor[i]);
}

TEST(FaceAlignCrop, CropsADecodedImageOrGivesNone) {
  Canvas c(300, 200, 10, 20, 30);
  c.fill(100, 50, 100, 100, 200, 100, 50);
  // A face of template size, shifted by (94, 44): its crop lies in the square.
  const Landmarks lm = map(ARCFACE_TEMPLATE, 1, 0, 94, 44);
  auto crop = app::align_face_crop(c.image(), lm, 112, 1.0f);
  ASSERT_TRUE(crop.ok()) << crop.error().text();
  // The result has two layers: an error for an image that cannot be read, and an empty optional
  // for landmarks that allow no fit. Both have to be checked before the crop is used.
  ASSERT_TRUE(crop->has_value());
  const app::RgbImage& img = **crop;
  ASSERT_EQ(img.width, 112u);
  ASSERT_EQ(img.height, 112u);
  // Crop pixel (56, 56) reads source (150, 100), the middle of the square that spans 100..200 by
  // 50..150. Being far from the edges, it is not mixed with the background.
  const uint8_t* mid = img.at(56, 56);
  EXPECT_NEAR(mid[0], 200, 1);
  EXPECT_NEAR(mid[1], 100, 1);
  EXPECT_NEAR(mid[2], 50, 1);

  Landmarks same{};
  for (auto& p : same) p = {40.0f, 40.0f};
  auto none = app::align_face_crop(c.image(), same, 512, 1.6f);
  // Identical landmarks are not an error: the call succeeds and reports that there is no crop, so
  // a caller can choose another way.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tessiva::testing
