// Photos prepared for the vision model: the size rule, channel handling,
// resampling that keeps the picture, and the decode errors.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "app/enrich/model_image.h"
#include "support/media.h"

namespace tessiva::app {
namespace {

// An image in memory of `bands` 8-bit (or 16-bit) samples from `fill(x, y, band)`.
template <class T>
DecodedImage make_image(uint32_t w, uint32_t h, int bands, VipsBandFormat format, T (*fill)(uint32_t, uint32_t, int)) {
  // libvips has to be started before the first image is made.
  ensure_vips();
  std::vector<T> px;
  // Widening `w` first makes the whole product `size_t`, so it cannot wrap at 32 bits.
  px.reserve(size_t(w) * h * bands);
  // Rows from the top, pixels from the left, bands side by side: the layout libvips expects of a
  // memory image.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int b = 0; b < bands; ++b) px.push_back(fill(x, y, b));
  // The copying variant is needed because `px` is freed on return while the image lives on.
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size() * sizeof(T), int(w), int(h), bands, format);
  EXPECT_NE(img, nullptr);
  return DecodedImage(VipsImagePtr(img));
}

// What `inspect` reads back from encoded bytes. It stays all zero when they cannot be decoded, so
// the callers' size checks fail too.
struct Jpeg {
  int width = 0, height = 0, bands = 0;
  double mean = 0;
};

// Reads the size from the header and averages the samples of all bands together, so an alpha band
// left in would shift the mean.
Jpeg inspect(const std::string& bytes) {
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    ADD_FAILURE() << "not a JPEG";
    return {};
  }
  Jpeg j{img->Xsize, img->Ysize, img->Bands, 0};
  // libvips decodes lazily: this call is what reads the pixels, so damaged image data can show up
  // here although the load succeeded.
  EXPECT_EQ(vips_avg(img, &j.mean, nullptr), 0);
  // libvips recognises other formats in a buffer as well, so the JPEG start bytes are checked
  // separately.
  EXPECT_EQ(bytes.substr(0, 3), "\xff\xd8\xff");
  g_object_unref(img);
  return j;
}

TEST(ModelImageSize, FitsTheLongSideAndNeverEnlarges) {
  struct Case {
    uint32_t w, h, limit;
    ModelImageSize want;
  };
  // The long side becomes the limit and the short side is rounded to nearest: 2000 × 1024 / 3000 =
  // 682.67 gives 683, and 1025 × 1024 / 2048 = 512.5 gives 513. A side never falls to 0: 1 × 1024
  // / 5000 = 0.2 stays 1.
  const Case cases[] = {
      {3000, 2000, 1024, {1024, 683}},  {3000, 2000, 640, {640, 427}}, {1000, 3000, 1024, {341, 1024}},
      {1024, 1024, 1024, {1024, 1024}}, {800, 600, 1024, {800, 600}},  {10, 10, 640, {10, 10}},
      {5000, 1, 1024, {1024, 1}},       {1, 5000, 640, {1, 640}},      {2048, 1025, 1024, {1024, 513}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " / " + std::to_string(c.limit));
    EXPECT_EQ(model_image_size(c.w, c.h, c.limit), c.want);
  }
}

TEST(EncodeJpegForModel, SizeChannelsAndPicture) {
  // Left half dark, right half light: the mean survives resampling.
  auto halves = +[](uint32_t x, uint32_t, int) -> uint8_t { return x < 1500 ? 40 : 200; };
  const DecodedImage rgb = make_image<uint8_t>(3000, 2000, 3, VIPS_FORMAT_UCHAR, halves);
  struct Case {
    const char* name;
    bool on_cpu;
    int width, height;
  };
  // The flag alone picks the limit, 1024 or 640, for the same picture. The mean of the halves is
  // (40 + 200) / 2 = 120, with 3 allowed for resampling and JPEG loss.
  for (const Case& c : {Case{"graphics card", false, 1024, 683}, Case{"cpu", true, 640, 427}}) {
    SCOPED_TRACE(c.name);
    auto jpeg = encode_jpeg_for_model(rgb, c.on_cpu);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    const Jpeg j = inspect(*jpeg);
    EXPECT_EQ(j.width, c.width);
    EXPECT_EQ(j.height, c.height);
    EXPECT_EQ(j.bands, 3);
    EXPECT_NEAR(j.mean, 120, 3);
  }

  // Band 1 is the alpha. Were it kept and averaged in, the mean would be (90 + 255) / 2 = 172.5
  // and not 90.
  auto grey_fill = +[](uint32_t, uint32_t, int b) -> uint8_t { return b == 0 ? 90 : 255; };
  // With alpha 0, blending onto a background would leave only the background; a mean of 90 shows
  // that the alpha is dropped and the colour kept.
  auto rgba_fill = +[](uint32_t, uint32_t, int b) -> uint8_t { return b < 3 ? 90 : 0; };  // transparent
  // 16-bit samples are brought down to 8 bits by dividing by 256: 50000 / 256 is 195 in whole
  // numbers.
  auto deep_fill = +[](uint32_t, uint32_t, int) -> uint16_t { return 50000; };
  struct Kind {
    const char* name;
    DecodedImage image;
    int want_bands;
    double want_mean;
  };
  Kind kinds[] = {
      {"grey stays grey", make_image<uint8_t>(50, 40, 1, VIPS_FORMAT_UCHAR, grey_fill), 1, 90},
      {"grey with alpha loses the alpha", make_image<uint8_t>(50, 40, 2, VIPS_FORMAT_UCHAR, grey_fill), 1, 90},
      {"RGBA loses the alpha", make_image<uint8_t>(50, 40, 4, VIPS_FORMAT_UCHAR, rgba_fill), 3, 90},
      {"16-bit grey", make_image<uint16_t>(50, 40, 1, VIPS_FORMAT_USHORT, deep_fill), 1, 50000 / 256},
  };
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto jpeg = encode_jpeg_for_model(k.image, false);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    const Jpeg j = inspect(*jpeg);
    EXPECT_EQ(j.width, 50);  // small pictures are not enlarged
    EXPECT_EQ(j.height, 40);
    EXPECT_EQ(j.bands, k.want_bands);
    EXPECT_NEAR(j.mean, k.want_mean, 2);
  }
}

TEST(LoadImageForModel, UprightAndDecodeErrors) {
  testing::TempDir dir;
  const std::string photo = dir / "turned.jpg";
  testing::run_tool({"convert", "-size", "1200x300", "xc:gray", photo});
  // Orientation 6 asks for a quarter turn on display, and `-n` makes exiftool take the bare
  // number. The stored pixels stay 1200 × 300.
  testing::run_tool({"exiftool", "-q", "-n", "-overwrite_original", "-Orientation=6", photo});
  auto jpeg = load_image_for_model(photo, false);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  const Jpeg j = inspect(*jpeg);
  EXPECT_EQ(j.width, 256);  // 300 x 1200 upright, fitted to 1024
  EXPECT_EQ(j.height, 1024);

  const std::string missing = dir / "missing.jpg";
  auto gone = load_image_for_model(missing, false);
  ASSERT_FALSE(gone);
  // Only the start of the message is fixed, the step and the path; the rest is left open.
  EXPECT_TRUE(gone.error().text().starts_with("decode " + missing + ": ")) << gone.error().text();
}

// A photo read for the model alone is decoded shrunk by libjpeg, yet the JPEG
// has exactly the size (and nearly the pixels) the whole photo would give.
TEST(ReadPhotoForModel, ShrunkWhileDecodedYetSizedAsTheWholePhoto) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string file;  // its extension picks the format
    uint32_t width, height;
    int orientation;  // 1: as stored
    bool on_cpu;
    uint32_t want_decoded_w, want_decoded_h;  // the shrunk decode, upright
  };
  // The decode shrinks by the largest step that still covers the limit. For 4000 × 3000 and 1024,
  // half gives 2000 and a quarter only 1000, so half is used; for 640 a quarter is enough. Half of
  // 1600 is 800, below 1024, so that photo is decoded whole.
  const std::vector<Case> cases = {
      {"camera size, graphics card: half", "a.jpg", 4000, 3000, 1, false, 2000, 1500},
      {"camera size, cpu: a quarter", "b.jpg", 4000, 3000, 1, true, 1000, 750},
      {"odd sides round as the whole photo's", "c.jpg", 4001, 3001, 1, false, 2000, 1500},
      {"half would be too small: whole", "d.jpg", 1600, 1200, 1, false, 1600, 1200},
      {"turned a quarter", "e.jpg", 4000, 1000, 6, false, 500, 2000},
      {"already small", "f.jpg", 500, 400, 1, false, 500, 400},
      {"not a JPEG: whole", "g.png", 2400, 1800, 1, true, 2400, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.file;
    testing::run_tool({"convert", "-size", std::to_string(c.width) + "x" + std::to_string(c.height),
                       "gradient:#204080-#e0c060", path});
    if (c.orientation != 1) {
      testing::run_tool(
          {"exiftool", "-q", "-n", "-overwrite_original", "-Orientation=" + std::to_string(c.orientation), path});
    }
    // EXIF orientations 5 to 8 swap width and height; 2 to 4 only mirror the picture or turn it by
    // 180 degrees.
    const bool turned = c.orientation >= 5;
    auto shrunk = decode_image_for_side(path, c.on_cpu ? MODEL_IMAGE_LONG_SIDE_CPU : MODEL_IMAGE_LONG_SIDE);
    ASSERT_TRUE(shrunk) << shrunk.error().text();
    EXPECT_EQ(shrunk->image.width(), c.want_decoded_w);
    EXPECT_EQ(shrunk->image.height(), c.want_decoded_h);
    // The full sides are those of the whole photo, upright, even when the decoded image is
    // smaller.
    EXPECT_EQ(shrunk->full_width, turned ? c.height : c.width);
    EXPECT_EQ(shrunk->full_height, turned ? c.width : c.height);

    auto read = read_photo_for_model(path, c.on_cpu);
    ASSERT_TRUE(read) << read.error().text();
    // The reference path: decode everything, then encode. Sizes must match it exactly, while the
    // means may differ by 2 because the pixels were reduced in different steps.
    auto whole = decode_image_oriented(path);
    ASSERT_TRUE(whole) << whole.error().text();
    auto from_whole = encode_jpeg_for_model(*whole, c.on_cpu);
    ASSERT_TRUE(from_whole) << from_whole.error().text();
    const Jpeg got = inspect(read->jpeg), want = inspect(*from_whole);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_NEAR(got.mean, want.mean, 2);
    // The reported size is the whole photo's, neither the shrunk decode's nor the JPEG's.
    EXPECT_EQ(read->width, whole->width());
    EXPECT_EQ(read->height, whole->height());
  }

  // Errors read as the whole decode's.
  const std::string missing = dir / "missing.jpg";
  auto gone = read_photo_for_model(missing, false);
  ASSERT_FALSE(gone);
  // The full text is compared, so a failed read gives the same message whichever path was taken.
  EXPECT_EQ(gone.error().text(), decode_image_oriented(missing).error().text());
}

}  // namespace
}  // namespace tessiva::app
