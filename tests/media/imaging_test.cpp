// Upright decoding: every orientation value moves each stored pixel to the place
// the EXIF rules give, in every container we read EXIF from; formats are chosen
// by extension only; failures carry the decoder's or the system's text.
#include "app/media/imaging.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>

#include "support/media.h"

namespace tessiva::app {
namespace {

using testing::Rgb;
using testing::TempDir;

// The 3 × 2 grid: six colours far apart, so even a JPEG keeps them apart.
const Rgb kGrid[2][3] = {
    {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
    {{255, 255, 0}, {0, 255, 255}, {255, 0, 255}},
};
// These sizes count stored grid cells, not pixels. An image has kW * block by kH * block pixels,
// and lands_at works purely in cells.
constexpr int kW = 3, kH = 2;

// Where the stored pixel (x, y) of a W × H image lands for orientation o.
std::pair<int, int> lands_at(int o, int x, int y) {
  // Cases 5 to 8 exchange the axes, so their first result ranges over the kH rows and their second
  // over the kW columns. Orientation 6, for example, sends cell (0, 0) to (1, 0) and cell (2, 1)
  // to (0, 2).
  switch (o) {
    case 2: return {kW - 1 - x, y};
    case 3: return {kW - 1 - x, kH - 1 - y};
    case 4: return {x, kH - 1 - y};
    case 5: return {y, x};
    case 6: return {kH - 1 - y, x};
    case 7: return {kH - 1 - y, kW - 1 - x};
    case 8: return {y, kW - 1 - x};
    default: return {x, y};  // 1, and values outside 1–8
  }
}

// One image format under test. The test parameter is an index into containers(), and ext serves
// both as the file extension and as the name of the test instance.
struct Container {
  const char* ext;
  int block;  // pixels per grid cell (lossy JPEG gets big cells)
  // The number of elements matters: a single element is glued to the front of the output name,
  // while several are passed as separate arguments before it. A lone plain option would therefore
  // be misread as a prefix.
  std::vector<std::string> convert_args;
};

// The list is built on the first call and lives until the program ends, so returned references
// stay valid. The suite's parameter range must match its length.
const std::vector<Container>& containers() {
  static const std::vector<Container> list = {
      {"png", 1, {"PNG24:"}},
      {"webp", 1, {"-define", "webp:lossless=true"}},
      {"tif", 1, {"-compress", "none"}},
      {"jpg", 16, {"-quality", "100", "-sampling-factor", "1x1"}},
  };
  return list;
}

// 0 and 9 lie just outside the valid values 1 to 8. Files carrying them must decode like
// orientation 1, which is what the default case of lands_at expects.
const int kOrientationValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// One container per test: its ten fixtures are made with one exiftool run.
class OrientationGrid : public ::testing::TestWithParam<int> {
 protected:
  // The grid is converted only once per container. Each orientation gets a byte copy of that base
  // file, so the fixtures differ in nothing but what exiftool writes.
  void SetUp() override {
    const Container& c = container();
    std::vector<Rgb> px;
    for (int y = 0; y < kH * c.block; ++y) {
      // Integer division repeats each grid colour over a block × block square. With blocks of 16,
      // pixel columns 0–15 take cell 0, 16–31 take cell 1 and 32–47 take cell 2, giving a 48 × 32
      // image.
      for (int x = 0; x < kW * c.block; ++x) px.push_back(kGrid[y / c.block][x / c.block]);
    }
    std::string ppm = dir_ / "grid.ppm";
    testing::write_ppm(ppm, kW * c.block, kH * c.block, px);
    std::string base = dir_ / (std::string("base.") + c.ext);
    std::vector<std::string> conv = {"convert", ppm};
    if (c.convert_args.size() == 1) {
      conv.push_back(c.convert_args[0] + base);  // a "PNG24:" style prefix
    } else {
      conv.insert(conv.end(), c.convert_args.begin(), c.convert_args.end());
      conv.push_back(base);
    }
    testing::run_tool(conv);
    std::vector<std::string> exif = {"exiftool"};
    for (int o : kOrientationValues) {
      std::string f = path_for(o);
      std::filesystem::copy_file(base, f);
      // -execute separates the commands of one exiftool run. The list holds only the program name
      // before the first file, so no separator is placed there, and none follows the last file.
      if (exif.size() > 1) exif.push_back("-execute");
      exif.push_back("-Orientation=" + std::to_string(o));
      exif.push_back(f);
    }
    // What follows -common_args applies to every command split off by -execute, so this must stay
    // at the end. -n lets the orientation be written as a raw number, and -overwrite_original
    // stops exiftool from keeping a backup beside each file.
    for (const char* a : {"-common_args", "-q", "-n", "-overwrite_original"}) exif.push_back(a);
    testing::run_tool(exif);
  }
  const Container& container() const { return containers()[static_cast<size_t>(GetParam())]; }
  // SetUp and the test both build names here, so they agree on them: orientation 6 in the PNG
  // container is o6.png.
  std::string path_for(int o) const { return dir_ / ("o" + std::to_string(o) + "." + container().ext); }

  TempDir dir_;
};

// The expected picture comes from lands_at rather than from a second decoder. Size checks stop the
// test on a mismatch, because the sample offsets further down are computed from those sizes and
// would otherwise run past the buffer.
TEST_P(OrientationGrid, EveryPixelLandsWhereTheTagSays) {
  const Container& c = container();
  for (int o : kOrientationValues) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    auto img = decode_image_oriented(path_for(o));
    ASSERT_TRUE(img) << img.error().text();
    // Orientations 5 to 8 are the ones that exchange width and height. The 48 × 32 JPEG must come
    // out as 32 × 48 for them and keep its size for the rest.
    const bool swapped = o >= 5 && o <= 8;
    ASSERT_EQ(img->width(), uint32_t((swapped ? kH : kW) * c.block));
    ASSERT_EQ(img->height(), uint32_t((swapped ? kW : kH) * c.block));
    auto rgb = img->rgb8();
    ASSERT_TRUE(rgb) << rgb.error().text();
    const int out_w = static_cast<int>(img->width());
    // The containers with one pixel per cell are stored losslessly and must match exactly. JPEG
    // gets a tolerance of 40, for the error its compression adds.
    const int tol = c.block == 1 ? 0 : 40;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        auto [X, Y] = lands_at(o, x, y);
        // Centre pixel of the output cell.
        int px = X * c.block + c.block / 2, py = Y * c.block + c.block / 2;
        // Rows are packed without padding at three bytes per pixel. For the PNG with orientation
        // 6, stored cell (0, 0) lands at (1, 0) in an image 2 pixels wide, so its red sample is at
        // offset (0 * 2 + 1) * 3 = 3.
        size_t i = (size_t(py) * size_t(out_w) + size_t(px)) * 3;
        Rgb got{(*rgb)[i], (*rgb)[i + 1], (*rgb)[i + 2]};
        EXPECT_TRUE(testing::near(got, kGrid[y][x], tol))
            << "stored (" << x << "," << y << ") should land at (" << X << "," << Y << "), found " << got
            << " there, want " << kGrid[y][x];
      }
    }
  }
}

// Range leaves out its upper bound, so the parameters are 0 to 3, one for each entry of
// containers(). A new container needs a larger bound, and its extension must be unique and
// alphanumeric because GoogleTest uses it in the test name.
INSTANTIATE_TEST_SUITE_P(Containers, OrientationGrid, ::testing::Range(0, 4),
                         [](const auto& info) { return std::string(containers()[size_t(info.param)].ext); });

// ---- Formats and failures

class DecodeFiles : public ::testing::Test {
 protected:
  // The left two columns are red and the right two blue. Each colour fills a 2 × 2 square, so JPEG
  // chroma averaged over 2 × 2 pixels does not mix them.
  void SetUp() override {
    testing::write_ppm(dir_ / "src.ppm", 4, 2,
                       {{200, 10, 10},
                        {200, 10, 10},
                        {10, 10, 200},
                        {10, 10, 200},
                        {200, 10, 10},
                        {200, 10, 10},
                        {10, 10, 200},
                        {10, 10, 200}});
  }
  // The extra arguments go between input and output, where convert applies them to the image
  // already read. The extension in the given name selects the format that convert writes.
  std::string make(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"convert", dir_ / "src.ppm"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir_ / name);
    testing::run_tool(args);
    return dir_ / name;
  }
  TempDir dir_;
};

TEST_F(DecodeFiles, FormatsChosenByExtensionDecode) {
  struct Case {
    const char* name;
    std::string file;
  };
  std::string jpeg_upper = make("photo.jpg");
  // The file is written as .jpg and then renamed, so its content is ordinary JPEG and only the
  // name is unusual.
  std::filesystem::rename(jpeg_upper, dir_ / "photo.JPEG");
  const Case cases[] = {
      {"upper-case JPEG extension", dir_ / "photo.JPEG"},
      {"jpg", make("a.jpg", {"-quality", "100"})},
      {"png", make("a.png")},
      {"gif", make("a.gif")},
      {"bmp", make("a.bmp")},
      {"tiff", make("a.tiff")},
      {"tif", make("a.tif")},
      {"webp", make("a.webp", {"-define", "webp:lossless=true"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode_image_oriented(c.file);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->width(), 4u);
    EXPECT_EQ(img->height(), 2u);
    auto rgb = img->rgb8();
    ASSERT_TRUE(rgb);
    EXPECT_TRUE(testing::near({(*rgb)[0], (*rgb)[1], (*rgb)[2]}, {200, 10, 10}, 40));
    // Samples 9 to 11 belong to the fourth pixel of the first row (3 * 3 = 9), the rightmost one.
    // Checking both ends of the row also catches a mirrored image.
    EXPECT_TRUE(testing::near({(*rgb)[9], (*rgb)[10], (*rgb)[11]}, {10, 10, 200}, 40));
  }
}

TEST_F(DecodeFiles, AnimatedGifGivesItsFirstFrame) {
  testing::run_tool({"convert", "-size", "4x4", "xc:red", "xc:blue", dir_ / "anim.gif"});
  auto img = decode_image_oriented(dir_ / "anim.gif");
  ASSERT_TRUE(img) << img.error().text();
  // A loader that stacked all frames on top of each other would report a height of 8 here.
  EXPECT_EQ(img->height(), 4u);
  auto rgb = img->rgb8();
  ASSERT_TRUE(rgb);
  EXPECT_TRUE(testing::near({(*rgb)[0], (*rgb)[1], (*rgb)[2]}, {255, 0, 0}, 2));
}

// Patches the frame header of a small JPEG to claim another size.
std::string with_jpeg_size(std::string jpeg, int width, int height) {
  // FF C0 marks a baseline frame header. Two marker bytes, two length bytes and one precision byte
  // come first, so the height sits at offsets 5–6 and the width at 7–8, high byte first. A height
  // of 10000 is stored as 27 10, a width of 20000 as 4E 20.
  size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) return jpeg;
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

// The first files hold the same valid JPEG bytes under different names, so only the name can cause
// their rejection. The later ones keep a supported extension and must fail on their content or
// their claimed size instead.
TEST_F(DecodeFiles, FailuresCarryTheCause) {
  const std::string jpeg = testing::read_file(make("base.jpg"));
  const std::string png = testing::read_file(make("base.png"));
  testing::write_file(dir_ / "photo", jpeg);
  testing::write_file(dir_ / "photo.heic", jpeg);
  testing::write_file(dir_ / "photo.HEIF", jpeg);
  testing::write_file(dir_ / "photo.avif", jpeg);
  testing::write_file(dir_ / "jpeg-inside.png", jpeg);
  testing::write_file(dir_ / "png-inside.bmp", png);
  testing::write_file(dir_ / "truncated.jpg", jpeg.substr(0, jpeg.size() * 2 / 3));
  // Only the header claims this size; the file itself stays small. 20000 * 10000 * 3 is 600000000
  // bytes, while 512 MiB is 536870912.
  testing::write_file(dir_ / "huge.jpg", with_jpeg_size(jpeg, 20000, 10000));
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // exact text, or "" for "any decoder text"
  };
  const std::string missing = dir_ / "gone.jpg";
  // The link has a supported extension and points at readable JPEG bytes, so the refusal can only
  // come from its being a link. Error 40 is the Linux number for ELOOP.
  std::filesystem::create_symlink(dir_ / "photo", dir_ / "linked.jpg");
  const std::string linked = dir_ / "linked.jpg";
  const Case cases[] = {
      {"missing file", missing, "cannot open \"" + missing + "\": No such file or directory (os error 2)"},
      {"a link in the photo's place", linked,
       "cannot open \"" + linked + "\": Too many levels of symbolic links (os error 40)"},
      {"no extension", dir_ / "photo", "unsupported image format: no file extension"},
      {"heic", dir_ / "photo.heic", "unsupported image format: .heic"},
      {"heif in upper case", dir_ / "photo.HEIF", "unsupported image format: .heif"},
      {"avif", dir_ / "photo.avif", "unsupported image format: .avif"},
      {"over the decode budget", dir_ / "huge.jpg",
       "image too large: 20000\u00d710000 needs 600000000 bytes, over the 512 MiB decode limit"},
      {"jpeg content under a png name", dir_ / "jpeg-inside.png", ""},
      {"png content under a bmp name", dir_ / "png-inside.bmp", ""},
      {"truncated jpeg", dir_ / "truncated.jpg", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode_image_oriented(c.file);
    ASSERT_FALSE(img);
    if (!c.want.empty()) {
      EXPECT_EQ(img.error().text(), c.want);
    } else {
      EXPECT_FALSE(img.error().text().empty());
      // Content that does not fit its extension must get past the format check and fail in
      // decoding, so the unsupported-format message would be wrong here.
      EXPECT_EQ(img.error().text().find("unsupported image format"), std::string::npos) << img.error().text();
    }
  }
}

TEST_F(DecodeFiles, DamagedExifLeavesTheImageUnturned) {
  std::string jpeg = testing::read_file(make("ok.jpg", {"-quality", "100"}));
  // An APP1 "Exif" segment whose TIFF header is garbage, right after SOI.
  std::string app1 = std::string(
                         "\xFF\xE1\x00\x10"
                         "Exif\0\0",
                         10) +
                     "garbage!";
  // The segment goes after the two SOI bytes. Its length field is 16: 2 for itself, 6 for the Exif
  // marker and 8 for the garbage. The literal above is split because E is a hex digit and would
  // join the \x10 escape, and it has an explicit length because it contains zero bytes.
  testing::write_file(dir_ / "damaged.jpg", jpeg.substr(0, 2) + app1 + jpeg.substr(2));
  auto img = decode_image_oriented(dir_ / "damaged.jpg");
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->width(), 4u);
  EXPECT_EQ(img->height(), 2u);
}

TEST_F(DecodeFiles, SixteenBitGreyKeepsItsLayoutWhenTurned) {
  // Left column dark, right column light, 16 bits per sample.
  testing::write_file(dir_ / "g.pgm", std::string("P5\n2 1\n65535\n\x10\x00\xF0\x00", 17));
  // The PGM holds the big-endian samples 0x1000 and 0xF000 after a 13-byte header, 17 bytes in
  // all. The depth option keeps the PNG at 16 bits.
  testing::run_tool({"convert", dir_ / "g.pgm", "-depth", "16", dir_ / "g16.png"});
  testing::run_tool({"exiftool", "-q", "-n", "-overwrite_original", "-Orientation=3", dir_ / "g16.png"});
  auto img = decode_image_oriented(dir_ / "g16.png");
  ASSERT_TRUE(img) << img.error().text();
  // Turning must not convert the image: it stays one band of 16-bit samples, and the reduction to
  // 8-bit RGB happens only in rgb8().
  EXPECT_EQ(img->bands(), 1);
  EXPECT_EQ(img->format(), SampleFormat::U16);
  auto rgb = img->rgb8();
  ASSERT_TRUE(rgb);
  // Turned by 180°: the light sample is now on the left.
  EXPECT_EQ((*rgb)[0], 0xF0);
  // Offset 3 is the first sample of the second pixel. rgb8() has spread the single grey band over
  // three.
  EXPECT_EQ((*rgb)[3], 0x10);
}

// ---- The IFD0 reader on hand-made TIFF structures

std::string tiff_block(bool little, std::vector<std::array<uint32_t, 4>> entries, std::string tail = {}) {
  // Writes the low byte first for little-endian and last for big-endian, so 42 becomes 2A 00 or 00
  // 2A.
  auto u16 = [&](uint32_t v) {
    std::string s(2, '\0');
    s[little ? 0 : 1] = char(v & 0xFF);
    s[little ? 1 : 0] = char((v >> 8) & 0xFF);
    return s;
  };
  auto u32 = [&](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(little ? i : 3 - i)] = char((v >> (8 * i)) & 0xFF);
    return s;
  };
  std::string b = little ? "II" : "MM";
  // The header takes 8 bytes: byte-order mark, the number 42 and the offset of the first
  // directory. That offset is 8, so the directory follows at once, starting with its entry count.
  b += u16(42) + u32(8) + u16(uint32_t(entries.size()));
  for (auto& e : entries) {
    // {tag, type, count, value}; SHORT and BYTE values sit at the front of the field.
    b += u16(e[0]) + u16(e[1]) + u32(e[2]);
    if (e[1] == 3 && e[2] <= 2)
      b += u16(e[3]) + u16(0);
    else if (e[1] == 1 && e[2] <= 4)
      b += std::string(1, char(e[3])) + std::string(3, '\0');
    else
      b += u32(e[3]);
  }
  // The zero ends the chain of directories. The tail starts at 8 + 2 + 12 * entries + 4, and an
  // entry whose value is an offset into the tail must be given that number by the caller.
  return b + u32(0) + tail;
}

TEST(OrientationTag, TypesCountsAndValues) {
  // These are the TIFF type codes. tiff_block tests for 1 and 3 as bare numbers to place BYTE and
  // SHORT values, so the two must stay in step.
  const uint32_t BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5;
  // Out-of-line SHORT values: the block is 8 + 2 + 12 + 4 = 26 bytes long, the data follows.
  std::string two_shorts_out_of_line =
      tiff_block(true, {{274, SHORT, 3, 26}}, std::string("\x06\x00\x01\x00\x01\x00", 6));
  struct Case {
    const char* name;
    std::string block;
    int want;
  };
  const Case cases[] = {
      {"SHORT 6, little-endian", tiff_block(true, {{256, SHORT, 1, 3000}, {274, SHORT, 1, 6}}), 6},
      {"SHORT 8, big-endian", tiff_block(false, {{274, SHORT, 1, 8}}), 8},
      {"BYTE 3", tiff_block(true, {{274, BYTE, 1, 3}}), 3},
      {"LONG 5", tiff_block(false, {{274, LONG, 1, 5}}), 5},
      {"SHORT with two elements uses the first", tiff_block(true, {{274, SHORT, 2, 7}}), 7},
      {"SHORT with three elements, stored out of line", two_shorts_out_of_line, 6},
      {"ASCII type does not count", tiff_block(true, {{274, ASCII, 1, 6}}), 1},
      {"RATIONAL type does not count", tiff_block(true, {{274, RATIONAL, 1, 6}}), 1},
      {"zero elements", tiff_block(true, {{274, SHORT, 0, 6}}), 1},
      {"value 0", tiff_block(true, {{274, SHORT, 1, 0}}), 1},
      {"value 9", tiff_block(true, {{274, SHORT, 1, 9}}), 1},
      {"value 65535", tiff_block(true, {{274, SHORT, 1, 65535}}), 1},
      {"no orientation tag", tiff_block(true, {{256, SHORT, 1, 6}}), 1},
      {"not a TIFF header", std::string("XX*\0\x08\0\0\0", 8), 1},
      {"IFD offset past the end", tiff_block(true, {{274, SHORT, 1, 6}}).substr(0, 12), 1},
      {"empty", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& b = c.block;
    // Serves the block like a file that may end early. An offset at or past the end gives nothing,
    // which also keeps substr from throwing, and a longer request is cut short: 12 bytes asked for
    // at offset 10 of a 12-byte block give 2.
    int got = orientation_from_tiff([&](uint64_t off, size_t len) -> std::string {
      if (off >= b.size()) return {};
      return b.substr(size_t(off), len);
    });
    EXPECT_EQ(got, c.want);
  }
}

// The paths are plain text, and the test creates no files for them. An empty want means an error
// is expected, as for a dot that belongs to a folder name or a name that merely starts with one.
TEST(ImageFormat, ByExtensionOnly) {
  struct Case {
    const char* path;
    std::optional<ImageFormat> want;
  };
  const Case cases[] = {
      {"/a/IMG_0001.JPG", ImageFormat::Jpeg},
      {"/a/b.jpeg", ImageFormat::Jpeg},
      {"/a/b.Png", ImageFormat::Png},
      {"/a/b.gif", ImageFormat::Gif},
      {"/a/b.bmp", ImageFormat::Bmp},
      {"/a/b.TIF", ImageFormat::Tiff},
      {"/a/b.tiff", ImageFormat::Tiff},
      {"/a/b.webp", ImageFormat::WebP},
      {"/a.jpg/photo", std::nullopt},
      {"/a/.jpg", std::nullopt},
      {"/a/b.", std::nullopt},
      {"/a/b.mp4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = image_format_for_path(c.path);
    EXPECT_EQ(f.ok(), c.want.has_value());
    // Both sides are dereferenced only when both hold a value, so a wrong result is reported by
    // the check above instead of reading an empty one.
    if (f && c.want) {
      EXPECT_EQ(*f, *c.want);
    }
  }
}

}  // namespace
}  // namespace tessiva::app
