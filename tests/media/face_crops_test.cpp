// Face crops: where a box is cut and how it is scaled and centred, the pixels of a
// gradient landing where the box says, degenerate boxes, and the crop files
// (ids checked before they become names; first failure stops; existing crops kept).
#include "app/media/face_crops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/identity.h"
#include "support/media.h"

namespace tessiva::app {
namespace {

using testing::TempDir;

// Checks face crops from arithmetic to files on disk: first the cutting plan and the resampler
// alone, then crops drawn from a decoded image, then the job that answers a request for one face.
// The plan widens a box by a margin, clips it to the image, scales the shorter side to 256 and
// keeps the centre square; the later tests rely on those numbers. This helper builds a row without
// an item, so tests that store faces must set item_id themselves.
core::FaceRow face(std::string id, float x, float y, float w, float h) {
  core::FaceRow f;
  f.id = std::move(id);
  f.x = x;
  f.y = y;
  f.w = w;
  f.h = h;
  return f;
}

TEST(FaceCropPlan, CutScaleAndCentre) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    uint32_t W, H;
    float x, y, w, h;
    FaceCropPlan want;
  };
  // The margin is a fifth of the box on each side. First case: 200 wide gives 40, so left is 100 -
  // 40 = 60 and width 280; 300 high gives 60, so top is -10, raised to 0, and the bottom stays at
  // 410. Scaling by 256/280 makes 410 into 375, and (375 - 256) / 2 rounds down to 59. With a
  // negative width of -50 the margin turns inwards, 100 + 10 = 110, and the size is raised to 1.
  const Case cases[] = {
      {"margins, top raised to 0, rows 59.. kept", 1000, 800, 100, 50, 200, 300, {60, 0, 280, 410, 256, 375, 0, 59}},
      {"box past the right edge is cut there", 1000, 800, 900, 100, 200, 100, {860, 80, 140, 140, 256, 256, 0, 0}},
      {"box wholly right of the image: the last column",
       1000,
       800,
       1200,
       100,
       50,
       50,
       {999, 90, 1, 70, 256, 17920, 0, 8832}},
      {"zero width: one pixel wide", 1000, 800, 100, 100, 0, 50, {100, 90, 1, 70, 256, 17920, 0, 8832}},
      {"negative size: one pixel", 1000, 800, 100, 100, -50, -50, {110, 110, 1, 1, 256, 256, 0, 0}},
      {"undefined position", 1000, 800, nan, nan, 10, 10, {0, 0, 1, 1, 256, 256, 0, 0}},
      {"wide cut keeps centre columns", 1000, 800, 100, 100, 300, 100, {40, 80, 420, 140, 768, 256, 256, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaceCropPlan p = plan_face_crop(c.W, c.H, c.x, c.y, c.w, c.h);
    EXPECT_EQ(p.left, c.want.left);
    EXPECT_EQ(p.top, c.want.top);
    EXPECT_EQ(p.width, c.want.width);
    EXPECT_EQ(p.height, c.want.height);
    EXPECT_EQ(p.scaled_width, c.want.scaled_width);
    EXPECT_EQ(p.scaled_height, c.want.scaled_height);
    EXPECT_EQ(p.keep_x, c.want.keep_x);
    EXPECT_EQ(p.keep_y, c.want.keep_y);
  }
}

TEST(Lanczos3, SameSizeIsIdentityAndFlatStaysFlat) {
  std::vector<uint8_t> src;
  // With i up to 19 the values stay within 27 to 228, so nothing wraps in a byte.
  for (int i = 0; i < 5 * 4; ++i) src.insert(src.end(), {uint8_t(i * 12), uint8_t(255 - i * 12), 7});
  EXPECT_EQ(lanczos3_rgb8(src.data(), 5, 4, 5, 4), src);

  std::vector<uint8_t> flat(7 * 3 * 3, 90);
  // Covers enlarging and shrinking. The filter has negative weights, so an even colour survives
  // only if the weights for each output pixel add up to one, at the borders too.
  for (auto [w, h] : {std::pair{20u, 9u}, std::pair{2u, 1u}, std::pair{256u, 256u}}) {
    auto out = lanczos3_rgb8(flat.data(), 7, 3, w, h);
    ASSERT_EQ(out.size(), size_t(w) * h * 3);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 90; }));
  }
}

TEST(Lanczos3, WindowIsTheSameRegionOfTheFullResample) {
  std::vector<uint8_t> src;
  for (int i = 0; i < 6 * 5; ++i) src.insert(src.end(), {uint8_t(i * 8), uint8_t((i * 37) % 256), uint8_t(i)});
  auto full = lanczos3_rgb8(src.data(), 6, 5, 40, 33);
  // The last four numbers are left, top, width and height: columns 7 to 26 and rows 11 to 19 of
  // the 40 by 33 result.
  auto window = lanczos3_window_rgb8(src.data(), 6, 5, 40, 33, 7, 11, 20, 9);
  ASSERT_EQ(window.size(), size_t(20) * 9 * 3);
  for (uint32_t r = 0; r < 9; ++r) {
    for (uint32_t c = 0; c < 20 * 3; ++c) {
      // A window row is 20 * 3 = 60 bytes. Its first byte matches byte (11 * 40 + 7) * 3 = 1341 of
      // the full result.
      ASSERT_EQ(window[size_t(r) * 60 + c], full[(size_t(r + 11) * 40 + 7) * 3 + c]) << r << "," << c;
    }
  }
}

class FaceCrops : public ::testing::Test {
 protected:
  void SetUp() override {
    // R = x, G = y: every pixel says where it came from.
    std::vector<testing::Rgb> px;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) px.push_back({x, y, 0});
    }
    testing::write_ppm(dir_ / "g.ppm", kW, kH, px);
    // PNG loses nothing, so the colours still give exact positions after decoding.
    testing::run_tool({"convert", dir_ / "g.ppm", "PNG24:" + (dir_ / "g.png")});
    auto img = decode_image_oriented(dir_ / "g.png");
    ASSERT_TRUE(img) << img.error().text();
    image_ = std::make_unique<DecodedImage>(std::move(*img));
    thumbs_ = dir_ / "thumbs";
  }
  // Both stay below 256, so a coordinate fits in one colour channel.
  static constexpr int kW = 250, kH = 200;
  TempDir dir_;
  std::unique_ptr<DecodedImage> image_;
  std::string thumbs_;
};

TEST_F(FaceCrops, GradientPixelsLandWhereTheBoxSays) {
  const std::string id = "00000000000000aa";
  // The cache folder does not exist yet; ensure_face_crops makes it, whereas tests that call
  // render_face_crop create it first.
  ASSERT_TRUE(ensure_face_crops(*image_, {face(id, 50, 40, 60, 80)}, thumbs_));
  const std::string file = thumbs_ + "/face-" + id + ".jpg";
  auto px = testing::read_pixels(file);
  ASSERT_EQ(px.width, 256);
  ASSERT_EQ(px.height, 256);
  // Cut 38,24 84×112, scaled ×256/84 to 256×341, rows from 42 kept.
  const double s = 256.0 / 84.0;
  for (auto [i, j] : {std::pair{10, 10}, std::pair{128, 128}, std::pair{245, 245}, std::pair{30, 200}}) {
    SCOPED_TRACE("output pixel " + std::to_string(i) + "," + std::to_string(j));
    // Maps the centre of an output pixel back to the source. For 128,128: 128.5 / 3.048 is 42.2,
    // so red should be about 38 + 42.2 - 0.5 = 79.7; down the image 170.5 / 3.048 is 55.9, so
    // green should be about 79.4.
    double want_x = 38 + (i + 0.5) / s - 0.5;
    double want_y = 24 + (j + 42 + 0.5) / s - 0.5;
    testing::Rgb got = px.at(i, j);
    // The tolerance leaves room for JPEG loss and for rounding the scaled height from 341.33 to
    // 341.
    EXPECT_NEAR(got.r, want_x, 3.0);
    EXPECT_NEAR(got.g, want_y, 3.0);
  }
  EXPECT_FALSE(testing::has_temp_file(thumbs_));
}

TEST_F(FaceCrops, DegenerateBoxesStillGiveFullCrops) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    core::FaceRow f;
  };
  const Case cases[] = {
      {"zero size", face("0000000000000001", 10, 10, 0, 0)},
      {"negative size", face("0000000000000002", 10, 10, -30, -30)},
      {"wholly right and below", face("0000000000000003", 400, 300, 20, 20)},
      {"wholly left and above", face("0000000000000004", -400, -300, 20, 20)},
      {"undefined", face("0000000000000005", nan, nan, nan, nan)},
      {"larger than the image", face("0000000000000006", -100, -100, 1000, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = face_crop_path(thumbs_, c.f.id);
    ASSERT_TRUE(path);
    std::filesystem::create_directories(thumbs_);
    auto made = render_face_crop(*image_, c.f, *path, thumbs_);
    ASSERT_TRUE(made) << made.error().text();
    auto px = testing::read_pixels(*made);
    EXPECT_EQ(px.width, 256);
    EXPECT_EQ(px.height, 256);
  }
  // The box wholly right and below comes from the image's last pixel.
  auto corner = testing::read_pixels(thumbs_ + "/face-0000000000000003.jpg");
  // The cut starts beyond both edges and is pulled back to 249,199, one pixel in size, so the
  // whole crop has that pixel's colour.
  EXPECT_TRUE(testing::near(corner.at(128, 128), {kW - 1, kH - 1, 0}, 4)) << corner.at(128, 128);
}

TEST_F(FaceCrops, ASliverOfATallImageIsNotScaledWhole) {
  // One column 20,000 rows high fills 256 columns: the scaled cut would be
  // 256 × 5,120,000 pixels, of which only the centre square is made.
  {
    VipsImage* ramp = nullptr;  // 0 at the top to 255 at the bottom
    VipsImage* tall_ramp = nullptr;
    // Makes a ramp 20000 wide and 3 high; the quarter turn below stands it upright, 3 columns
    // wide.
    ASSERT_EQ(vips_grey(&ramp, 20000, 3, "uchar", TRUE, nullptr), 0);
    ASSERT_EQ(vips_rot(ramp, &tall_ramp, VIPS_ANGLE_D90, nullptr), 0);
    ASSERT_EQ(vips_pngsave(tall_ramp, (dir_ / "tall.png").c_str(), "compression", 1, nullptr), 0);
    g_object_unref(tall_ramp);
    g_object_unref(ramp);
  }
  auto tall = decode_image_oriented(dir_ / "tall.png");
  ASSERT_TRUE(tall) << tall.error().text();
  std::filesystem::create_directories(thumbs_);
  // Zero width at x = 1 cuts only the middle column. Each source row becomes 256 output rows, so
  // the kept square shows little more than row 10000, halfway down the ramp.
  auto made = render_face_crop(*tall, face("00000000000000ff", 1, 0, 0, 20000), thumbs_ + "/face-00000000000000ff.jpg",
                               thumbs_);
  ASSERT_TRUE(made) << made.error().text();
  auto px = testing::read_pixels(*made);
  EXPECT_EQ(px.width, 256);
  EXPECT_EQ(px.height, 256);
  // The middle of the gradient.
  EXPECT_NEAR(px.at(128, 128).r, 128, 6);
}

TEST_F(FaceCrops, EnsureStopsAtTheFirstFailureAndKeepsExistingCrops) {
  const std::string a = "000000000000000a", b = "000000000000000b", c = "000000000000000c";
  // A file cannot be renamed over a folder, so drawing works for this face and only the last step,
  // putting the crop in place, fails.
  std::filesystem::create_directories(thumbs_ + "/face-" + b + ".jpg/blocker");  // cannot be replaced
  auto r =
      ensure_face_crops(*image_, {face(a, 10, 10, 20, 20), face(b, 10, 10, 20, 20), face(c, 10, 10, 20, 20)}, thumbs_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to publish cache entry: ")) << r.error().text();
  // Faces are handled in the order given: the first crop was finished before the failure and
  // stays, and the third was never begun.
  EXPECT_TRUE(std::filesystem::is_regular_file(thumbs_ + "/face-" + a + ".jpg"));
  EXPECT_FALSE(std::filesystem::exists(thumbs_ + "/face-" + c + ".jpg"));
  EXPECT_FALSE(testing::has_temp_file(thumbs_));

  // An existing crop is not redrawn, even for a moved box; render always redraws.
  testing::write_file(thumbs_ + "/face-" + a + ".jpg", "old");
  ASSERT_TRUE(ensure_face_crops(*image_, {face(a, 100, 100, 50, 50)}, thumbs_));
  // "old" is no JPEG, so an existing file is enough; its contents are not looked at.
  EXPECT_EQ(testing::read_file(thumbs_ + "/face-" + a + ".jpg"), "old");
  auto redrawn = render_face_crop(*image_, face(a, 100, 100, 50, 50), thumbs_ + "/face-" + a + ".jpg", thumbs_);
  ASSERT_TRUE(redrawn);
  EXPECT_EQ(testing::read_pixels(*redrawn).width, 256);
}

TEST_F(FaceCrops, OnlyFaceIdsBecomeFileNames) {
  // With this folder present, "face-x/../../victim.jpg" under the cache folder really leads to
  // victim.jpg beside it. Without it the path would not resolve, and the file would survive even
  // with no check on ids.
  std::filesystem::create_directories(thumbs_ + "/face-x");
  testing::write_file(dir_ / "victim.jpg", "keep");
  struct Case {
    std::string id;
    bool valid;
  };
  // A valid id is exactly 16 lower-case hex digits: 15, 17, a capital or a "g" is enough to refuse
  // it.
  const Case cases[] = {
      {"0123456789abcdef", true},   {"0123456789ABCDEF", false}, {"0123456789abcde", false},
      {"0123456789abcdef0", false}, {"x/../../victim", false},   {"", false},
      {"0123456789abcdeg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_face_id(c.id), c.valid);
    auto p = face_crop_path(thumbs_, c.id);
    EXPECT_EQ(p.ok(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(p.error().text(), "invalid face id: " + c.id);
      auto r = ensure_face_crops(*image_, {face(c.id, 1, 1, 5, 5)}, thumbs_);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "invalid face id: " + c.id);
    }
  }
  // This call gives no result to check, so the untouched file is the evidence that the id was
  // refused.
  remove_face_crops(thumbs_, {"x/../../victim"});
  EXPECT_EQ(testing::read_file(dir_ / "victim.jpg"), "keep");
}

TEST_F(FaceCrops, RemoveDeletesOnlyTheNamedCrops) {
  const std::string a = "00000000000000a1", b = "00000000000000b2", gone = "00000000000000c3";
  ASSERT_TRUE(ensure_face_crops(*image_, {face(a, 1, 1, 9, 9), face(b, 1, 1, 9, 9)}, thumbs_));
  // The id without a crop comes both before and after the real one, and twice: a missing file must
  // not stop the rest.
  remove_face_crops(thumbs_, {gone, a, gone});
  EXPECT_FALSE(std::filesystem::exists(thumbs_ + "/face-" + a + ".jpg"));
  EXPECT_TRUE(std::filesystem::exists(thumbs_ + "/face-" + b + ".jpg"));
}

}  // namespace
}  // namespace tessiva::app

namespace tessiva::app {
namespace {

// Each test gets a new catalog with three faces on one readable photo, one on a video that cannot
// be decoded, and one whose item does not exist. No crops are made here, so the first request has
// to do the work.
class FaceThumb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "catalog.db";
    thumbs_ = dir_ / "thumbs";
    testing::write_ppm(dir_ / "g.ppm", 40, 30, std::vector<testing::Rgb>(40 * 30, {30, 160, 90}));
    photo_ = dir_ / "photo.png";
    testing::run_tool({"convert", dir_ / "g.ppm", "PNG24:" + photo_});
    video_ = dir_ / "clip.mp4";
    testing::write_file(video_, "not a video");
    auto cat = core::Catalog::open(db_);
    ASSERT_TRUE(cat) << cat.error().text();
    for (const std::string& p : {photo_, video_}) {
      auto f = core::media_file_for_path(p);
      ASSERT_TRUE(f);
      ASSERT_TRUE(cat->insert_media(*f, 1700000000));
      ids_.push_back(f->id);
    }
    for (const auto& f : {face(kA, 1, 1, 10, 10), face(kB, 20, 5, 8, 8), face(kC, 5, 15, 12, 12)}) {
      auto row = f;
      row.item_id = ids_[0];
      ASSERT_TRUE(cat->put_face(row));
    }
    auto on_video = face(kV, 1, 1, 5, 5);
    on_video.item_id = ids_[1];
    ASSERT_TRUE(cat->put_face(on_video));
    auto orphan = face(kOrphan, 1, 1, 5, 5);
    // No media row has this id; the face is stored all the same, which lets the job find the face
    // but not its item.
    orphan.item_id = "00000000deadbeef";
    ASSERT_TRUE(cat->put_face(orphan));
  }

  // The last argument stands in for the runner of blocking work: it runs the job at once on this
  // thread and counts it, so a test can tell a drawn crop from one found on disk.
  Result<std::string> thumb(const std::string& id) {
    return face_thumb_job(db_, thumbs_, id, limiter_, [this](std::function<Result<std::string>()> fn) {
      ++blocking_runs_;
      return fn();
    });
  }
  std::string crop(const std::string& id) { return thumbs_ + "/face-" + id + ".jpg"; }

  static constexpr const char* kA = "00000000000000a0";
  static constexpr const char* kB = "00000000000000b0";
  static constexpr const char* kC = "00000000000000c0";
  static constexpr const char* kV = "00000000000000d0";
  static constexpr const char* kOrphan = "00000000000000e0";
  TempDir dir_;
  std::string db_, thumbs_, photo_, video_;
  std::vector<std::string> ids_;
  std::counting_semaphore<4> limiter_{4};
  int blocking_runs_ = 0;
};

TEST_F(FaceThumb, OneDecodeServesEveryFaceOfThePhoto) {
  auto a = thumb(kA);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, crop(kA));
  EXPECT_EQ(testing::read_pixels(*a).width, 256);
  // Only the first face was asked for, yet the crops of the other two faces on the photo exist as
  // well.
  EXPECT_TRUE(std::filesystem::is_regular_file(crop(kB)));
  EXPECT_TRUE(std::filesystem::is_regular_file(crop(kC)));
  // The others are now answered from disk, without a job.
  auto b = thumb(kB);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, crop(kB));
  EXPECT_EQ(blocking_runs_, 1);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter_.try_acquire());
}

TEST_F(FaceThumb, RefusalsAndFailures) {
  // A crop on disk is answered even for a face the catalog no longer knows.
  const std::string gone = "00000000000000f0";
  std::filesystem::create_directories(thumbs_);
  // The file is empty, so the answer depends on its presence and not on a readable picture.
  testing::write_file(crop(gone), "");
  struct Case {
    std::string id;
    std::string want;  // "" when the reply is the crop's path
  };
  // Each group gets further than the one before: answered from disk, no such face, a face without
  // its item, then a face and item whose file cannot be decoded. "A0" differs from the stored kA
  // only in case and is still not found.
  const Case cases[] = {
      {gone, ""},
      {"../../etc/passwd", "face not found"},
      {"00000000000000A0", "face not found"},
      {"0000000000000099", "face not found"},
      {kOrphan, "face's item not found"},
      {kV, "decode " + video_ + ": unsupported image format: .mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = thumb(c.id);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, crop(c.id));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(crop(kV)));
  // Failed jobs must give their permits back too; one kept would leave fewer than four to take.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter_.try_acquire());
}

}  // namespace
}  // namespace tessiva::app
