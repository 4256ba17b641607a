// The media cache and thumbnails: key bytes and hashes, fitting and the area
// average, cache hits that decode nothing, failures that leave nothing behind,
// publishing that never writes through a link, and the four-job limit.
#include "app/media/thumbs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/media.h"

namespace tessiva::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Going through unsigned char matters: a byte above 0x7F held in a signed char would give a
// negative index into the digit table.
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Vectors computed with an independent SipHash-1-3 (zero keys) and stream builder.
TEST(CacheKey, StreamBytesAndHash) {
  struct Case {
    const char* name;
    std::string path;
    // Size and time are optional independently of each other, so a file can contribute its size
    // without a time.
    std::optional<uint64_t> size;
    std::optional<int64_t> mtime;
    std::string want_stream;
    std::string want_key;
  };
  const Case cases[] = {
      {"plain path with size and time", "/photos/IMG_0001.jpg", 1000, 1700000000,
       "70686f746f73494d475f303030312e6a70670300000000000060e80300000000000000f1536500000000", "17fb2f2491bb3ffd"},
      {"'.' after a separator and empty pieces skipped, no metadata", "/a/./b//c/", std::nullopt, std::nullopt,
       "6162630000000000000054", "da512403de630c20"},
      {"leading '.' kept, time before 1970 left out", "./x", 7, -5, "2e7800000000000000500700000000000000",
       "5ca9f66b3d727b44"},
      {"root only", "/", 0, 0, "000000000000000000000000000000000000000000000000", "f9003207cf9e4d4c"},
      {"UTF-8 pieces", "/M\xC3\xBCnchen/\xE6\x97\xA5\xE6\x9C\xAC.png", 123456789, 1234567890,
       "4dc3bc6e6368656ee697a5e69cac2e706e67030000000000000015cd5b0700000000d202964900000000", "28fc0c32d52a0e62"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is compared before its hash, so a failure shows whether the bytes or the hash
    // function went wrong.
    std::string stream = cache_key_stream(c.path, c.size, c.mtime);
    EXPECT_EQ(hex(stream), c.want_stream);
    // Sixteen hex digits and the terminating zero. The format pads with leading zeros, so a small
    // hash still gives a full-length key, and the cast matches the argument to %llx whatever type
    // uint64_t is.
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(siphash13(stream)));
    EXPECT_EQ(std::string(key), c.want_key);
  }
}

TEST(CacheKey, CanonicalPathSizeAndTime) {
  TempDir dir;
  // The folder must exist for the sub/../ spelling below, since resolving a path on disk looks up
  // each component on the way.
  std::filesystem::create_directories(dir / "sub");
  const std::string file = dir / "a.jpg";
  testing::write_file(file, "0123456789");
  std::filesystem::create_symlink(file, dir / "link.jpg");
  const std::string key = thumb_cache_key(file);
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    const char* name;
    std::string path;
  };
  // Different spellings of one file must share one cache entry. The symbolic link counts as a
  // spelling too: the key is made from the resolved path.
  const Case same[] = {
      {"with ./", dir.path().string() + "/./a.jpg"},
      {"with ../", dir.path().string() + "/sub/../a.jpg"},
      {"doubled separator", dir.path().string() + "//a.jpg"},
      {"through a symbolic link", dir / "link.jpg"},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thumb_cache_key(c.path), key);
  }

  // A later modification second, or another size, gives another key.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000123, 0}};
  // The first entry is the access time, which UTIME_OMIT leaves alone. Only the modification time
  // is set, to a whole second.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::string touched = thumb_cache_key(file);
  EXPECT_NE(touched, key);
  testing::write_file(file, "01234567890");
  // Writing the file also moved its modification time. Setting the same time again leaves the
  // size, now 11 bytes instead of 10, as the only difference.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_NE(thumb_cache_key(file), touched);

  // A missing file is hashed from the given text alone.
  const std::string gone = dir / "gone.jpg";
  char want[17];
  // Without a file there is neither a resolved path nor metadata, so the expected key is built
  // from the path as given and two empty options.
  std::snprintf(want, sizeof want, "%016llx",
                static_cast<unsigned long long>(siphash13(cache_key_stream(gone, std::nullopt, std::nullopt))));
  EXPECT_EQ(thumb_cache_key(gone), std::string(want));
}

// The longer side becomes 512 even when that enlarges the image, and the other side keeps the
// proportion, rounded to the nearest pixel: 4000 * 512 / 6000 is 341.33, so 341. The short side
// never drops below 1, as 1 × 5000 shows, where it would come to 0.1.
TEST(Thumbnail, FitWithin) {
  struct Case {
    uint32_t w, h;
    PixelSize want;
  };
  const Case cases[] = {
      {6000, 4000, {512, 341}}, {4000, 6000, {341, 512}}, {100, 50, {512, 256}},
      {1, 5000, {1, 512}},      {3000, 4000, {384, 512}}, {512, 512, {512, 512}},
      {5000, 1, {512, 1}},      {1023, 2, {512, 1}},      {1000, 3, {512, 2}},  // 1.536 rounds to 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(fit_within(c.w, c.h, 512), c.want);
  }
}

TEST(Thumbnail, AreaAverageBlocks) {
  // One row of grey values (R = G = B) per case.
  auto row = [](std::vector<int> v) {
    // Each grey value is written three times because the function under test takes packed RGB.
    std::vector<uint8_t> px;
    for (int x : v) px.insert(px.end(), {uint8_t(x), uint8_t(x), uint8_t(x)});
    return px;
  };
  struct Case {
    const char* name;
    std::vector<int> src;
    uint32_t new_w;
    // Mirroring changes only where the blocks start, not the order of the output. For {10, 30,
    // 200} reduced to 2, counting from the right puts 30 and 200 into one block (115) and leaves
    // 10 alone, and the result still reads left to right.
    bool mirror;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"halving averages pairs", {0, 100, 200, 250}, 2, false, {50, 225}},
      {"3 to 2: blocks [0,2) and [2,3)", {10, 30, 200}, 2, false, {20, 200}},
      {"3 to 2 mirrored: blocks laid out from the right", {10, 30, 200}, 2, true, {10, 115}},
      // Enlarging: a block that holds a pixel copies it; an empty one blends the
      // two pixels around its sample position.
      {"enlarging copies or blends", {0, 200}, 4, false, {0, 50, 200, 200}},
      {"same size copies", {7, 8, 9}, 3, false, {7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = row(c.src);
    // Source and result are both one row high, so only the horizontal blocks are exercised. In the
    // enlarging case the 50 is three quarters of 0 plus one quarter of 200.
    auto out = area_average_rgb8(src.data(), uint32_t(c.src.size()), 1, c.new_w, 1, c.mirror, false);
    ASSERT_EQ(out.size(), size_t(c.new_w) * 3);
    std::vector<int> got;
    // One byte in three is enough, since the three channels of a source pixel are equal.
    for (size_t i = 0; i < out.size(); i += 3) got.push_back(out[i]);
    EXPECT_EQ(got, c.want);
  }
}

// Writes a JPEG of the given size whose top-left quarter is red and the rest blue
// (built lazily, so even 24 megapixels stream straight into the encoder).
void write_quarter_jpeg(const std::string& path, int w, int h) {
  // libvips has to be started before its first call. The ASSERT macros return from this helper
  // alone, which is why it is void; a caller carries on after a failure here.
  ensure_vips();
  VipsImage* black = nullptr;
  // Halving a side of 1 gives 0, which is not a valid image size, so the patch is kept at least 1
  // pixel wide and high. For 1 × 5000 it is 1 × 2500 and spans the full width.
  ASSERT_EQ(vips_black(&black, std::max(1, w / 2), std::max(1, h / 2), "bands", 3, nullptr), 0);
  double one[3] = {1, 1, 1}, red[3] = {255, 0, 0};
  VipsImage* quarter = nullptr;
  // Computes in * 1 + red for each band, which turns the black patch red. The uchar option keeps
  // the result at 8 bits instead of floating point.
  ASSERT_EQ(vips_linear(black, &quarter, one, red, 3, "uchar", TRUE, nullptr), 0);
  // The new image holds its own reference to its input, so ours can be dropped before any pixel
  // has been computed.
  g_object_unref(black);
  VipsArrayDouble* blue = vips_array_double_newv(3, 0.0, 0.0, 255.0);
  VipsImage* img = nullptr;
  // Places the red patch at the top left of a w × h canvas and fills the remainder with the blue
  // background.
  ASSERT_EQ(vips_embed(quarter, &img, 0, 0, w, h, "extend", VIPS_EXTEND_BACKGROUND, "background", blue, nullptr), 0);
  vips_area_unref(VIPS_AREA(blue));
  g_object_unref(quarter);
  ASSERT_EQ(vips_jpegsave(img, path.c_str(), "Q", 60, nullptr), 0);
  g_object_unref(img);
}

TEST(Thumbnail, SizesAndOrientation) {
  TempDir dir;
  const std::string thumbs = dir / "thumbs";
  struct Case {
    const char* name;
    int w, h;
    int orientation;  // 0: no tag
    int want_w, want_h;
    int red_x, red_y;  // a point that must be red in the thumbnail
  };
  const Case cases[] = {
      // The large ones are scaled by the JPEG decoder first (by 8, by 2).
      {"6000x4000", 6000, 4000, 0, 512, 341, 100, 60},
      {"400x600", 400, 600, 0, 341, 512, 60, 100},
      {"100x50 is enlarged", 100, 50, 0, 512, 256, 100, 60},
      {"1x5000", 1, 5000, 0, 1, 512, 0, 100},
      // Turned clockwise: the stored top-left quarter ends up top-right.
      {"1600x1200 with orientation 6", 1600, 1200, 6, 384, 512, 300, 60},
      {"400x300 with orientation 6", 400, 300, 6, 384, 512, 300, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is part of the name, so two cases of equal size would write to the same source
    // file.
    const std::string src = dir / (std::string("src_") + std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg");
    write_quarter_jpeg(src, c.w, c.h);
    if (c.orientation) {
      testing::run_tool(
          {"exiftool", "-q", "-n", "-overwrite_original", "-Orientation=" + std::to_string(c.orientation), src});
    }
    auto t = make_thumbnail(src, thumbs);
    ASSERT_TRUE(t) << t.error().text();
    // The entry is named after the key of the source as it is now. Tagging rewrites the file and
    // can change its key, so it has to come before both calls.
    EXPECT_EQ(*t, thumbs + "/" + thumb_cache_key(src) + ".jpg");
    auto px = testing::read_pixels(*t);
    EXPECT_EQ(px.width, c.want_w);
    EXPECT_EQ(px.height, c.want_h);
    // The sample point was chosen for the expected size, so it is read only if the size is right.
    // For 6000 × 4000 the red quarter covers about 256 × 170 pixels of the thumbnail, and (100,
    // 60) lies well inside.
    if (px.width == c.want_w && px.height == c.want_h) {
      EXPECT_TRUE(testing::near(px.at(c.red_x, c.red_y), {255, 0, 0}, 60)) << px.at(c.red_x, c.red_y);
    }
  }
  EXPECT_FALSE(testing::has_temp_file(thumbs));
}

TEST(Thumbnail, TransparentPixelsKeepTheirStoredColour) {
  TempDir dir;
  // The PNG32 prefix forces an alpha channel into the file, so the pixels are stored as red with
  // zero opacity.
  testing::run_tool({"convert", "-size", "8x8", "xc:rgba(255,0,0,0)", "PNG32:" + (dir / "clear.png")});
  auto t = make_thumbnail(dir / "clear.png", dir / "thumbs");
  ASSERT_TRUE(t) << t.error().text();
  auto px = testing::read_pixels(*t);
  // Blending with a background, or multiplying by alpha, would lose the red. The 8 × 8 image is
  // enlarged to 512 × 512, so this point is its centre.
  EXPECT_TRUE(testing::near(px.at(256, 256), {255, 0, 0}, 20)) << px.at(256, 256);
}

TEST(Thumbnail, RepeatsAndChangesOfTheFile) {
  TempDir dir;
  const std::string thumbs = dir / "thumbs";
  const std::string src = dir / "photo.jpg";
  write_quarter_jpeg(src, 64, 48);
  auto first = make_thumbnail(src, thumbs);
  ASSERT_TRUE(first) << first.error().text();

  // Same size and modification second but undecodable content: a second request
  // must be answered from the cache without decoding anything.
  struct stat st;
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  // The filler has exactly the old length, because size is part of the key. With the old
  // modification time put back below, the key is unchanged although no decoder could read the
  // file.
  testing::write_file(src, std::string(size_t(st.st_size), 'x'));
  struct timespec keep[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), keep, 0), 0);
  auto again = make_thumbnail(src, thumbs);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  // Note the argument order: cached_jpeg takes the cache folder first, make_thumbnail the source
  // first.
  EXPECT_EQ(cached_jpeg(thumbs, src), *first);

  // Edited (new content, new second): a new entry; the old one stays.
  write_quarter_jpeg(src, 64, 48);
  struct timespec later[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 0}};
  // The rewritten picture has the same dimensions and content and may fall into the same second as
  // the first one, so the time is moved on by 10 seconds to be sure of another key.
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), later, 0), 0);
  auto edited = make_thumbnail(src, thumbs);
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_NE(*edited, *first);
  EXPECT_TRUE(std::filesystem::exists(*first));
  EXPECT_EQ(testing::list_dir(thumbs).size(), 2u);
}

TEST(Thumbnail, FailuresLeaveNoEntryAndNoTemporaryFile) {
  TempDir dir;
  const std::string thumbs = dir / "thumbs";
  write_quarter_jpeg(dir / "ok.jpg", 32, 32);
  const std::string jpeg = testing::read_file(dir / "ok.jpg");
  testing::write_file(dir / "a.heic", jpeg);
  testing::write_file(dir / "a.avif", jpeg);
  testing::write_file(dir / "jpeg.png", jpeg);
  testing::write_file(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  testing::write_file(dir / "clip.mp4", jpeg);
  std::string huge = jpeg;
  size_t sof = huge.find("\xFF\xC0");
  // The test must stop here if no header was found: npos + 5 wraps round to 4, and the writes
  // below would hit unrelated bytes near the start of the file.
  ASSERT_NE(sof, std::string::npos);
  // High byte first, height before width, as the frame header stores them: 10000 becomes 27 10.
  huge[sof + 5] = char(10000 >> 8), huge[sof + 6] = char(10000 & 0xFF);
  huge[sof + 7] = char(20000 >> 8), huge[sof + 8] = char(20000 & 0xFF);
  testing::write_file(dir / "huge.jpg", huge);
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // exact, or a prefix ending in ": " when the decoder's text follows
  };
  const std::string gone = dir / "gone.jpg";
  // A photo replaced by a link to a readable picture is not read through.
  testing::write_file(dir / "elsewhere.jpg", jpeg);
  // The link's target decodes well on its own, so the expected failure comes from opening the link
  // and not from the picture.
  std::filesystem::create_symlink(dir / "elsewhere.jpg", dir / "linked.jpg");
  const std::string linked = dir / "linked.jpg";
  const Case cases[] = {
      {"heic", dir / "a.heic", "decode failed: unsupported image format: .heic"},
      {"a link in the photo's place", linked,
       "decode failed: cannot open \"" + linked + "\": Too many levels of symbolic links (os error 40)"},
      {"avif", dir / "a.avif", "decode failed: unsupported image format: .avif"},
      {"a video", dir / "clip.mp4", "decode failed: unsupported image format: .mp4"},
      {"vanished file", gone, "decode failed: cannot open \"" + gone + "\": No such file or directory (os error 2)"},
      {"over the budget", dir / "huge.jpg",
       "decode failed: image too large: 20000\u00d710000 needs 600000000 bytes, over the 512 MiB decode limit"},
      {"wrong extension", dir / "jpeg.png", "decode failed: "},
      {"truncated jpeg", dir / "cut.jpg", "decode failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make_thumbnail(c.file, thumbs);
    ASSERT_FALSE(t);
    // A want ending in a colon and a space is only a prefix. The size check then demands some
    // decoder text after it, since an empty cause would satisfy the prefix alone.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(t.error().text().starts_with(c.want)) << t.error().text();
      EXPECT_GT(t.error().text().size(), c.want.size());
    } else {
      EXPECT_EQ(t.error().text(), c.want);
    }
    EXPECT_FALSE(cached_jpeg(thumbs, c.file));
    // All cases share one cache folder, so anything left behind by one failure would show up here.
    EXPECT_TRUE(testing::list_dir(thumbs).empty());
  }
}

TEST(Thumbnail, PublishingNeverWritesThroughWhatIsThere) {
  TempDir dir;
  const std::string thumbs = dir / "thumbs";
  // The folder is made by hand because entries are planted in it before the first thumbnail is
  // requested.
  std::filesystem::create_directories(thumbs);
  const std::string src = dir / "photo.jpg";
  write_quarter_jpeg(src, 16, 16);
  // The planted entries must sit exactly where make_thumbnail will publish, so their names are
  // computed from the source's key. Each source therefore has to be written first.
  const std::string target = thumbs + "/" + thumb_cache_key(src) + ".jpg";

  // A symbolic link at the target is no hit, and the rename replaces the link
  // itself: the file it pointed at is untouched.
  const std::string victim = dir / "victim.txt";
  testing::write_file(victim, "keep me");
  std::filesystem::create_symlink(victim, target);
  EXPECT_FALSE(cached_jpeg(thumbs, src));
  auto t = make_thumbnail(src, thumbs);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(testing::read_file(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  // The 16 × 16 source is enlarged to 512, so this width shows that a real thumbnail has replaced
  // the link.
  EXPECT_EQ(testing::read_pixels(target).width, 512);

  // A zero-byte regular file at the target is served as a hit.
  const std::string src2 = dir / "other.jpg";
  write_quarter_jpeg(src2, 16, 16);
  const std::string target2 = thumbs + "/" + thumb_cache_key(src2) + ".jpg";
  testing::write_file(target2, "");
  auto hit = make_thumbnail(src2, thumbs);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, target2);
  // The size is still zero, so the entry was neither rewritten nor checked for being a valid JPEG.
  EXPECT_EQ(std::filesystem::file_size(target2), 0u);

  // A folder in the way: the rename fails, and its temporary file goes too.
  const std::string src3 = dir / "third.jpg";
  write_quarter_jpeg(src3, 16, 16);
  const std::string target3 = thumbs + "/" + thumb_cache_key(src3) + ".jpg";
  // A file cannot be renamed over a folder, so publishing must fail here. The folder is no cache
  // hit either, otherwise the call would have succeeded.
  std::filesystem::create_directories(target3 + "/inside");
  auto blocked = make_thumbnail(src3, thumbs);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("failed to publish cache entry: ")) << blocked.error().text();
  EXPECT_FALSE(testing::has_temp_file(thumbs));
}

TEST(Thumbnail, CacheFolderIsCreatedOrTheWriteFails) {
  TempDir dir;
  const std::string src = dir / "photo.jpg";
  write_quarter_jpeg(src, 16, 16);
  // None of the three folder levels exists yet, so the parents have to be created as well.
  auto made = make_thumbnail(src, dir / "deep/er/thumbs");
  ASSERT_TRUE(made) << made.error().text();

  testing::write_file(dir / "a-file", "");
  // A regular file stands where the cache folder should be, so no temporary file can be created
  // inside it. Only the start of the temporary name is checked below.
  auto blocked = make_thumbnail(src, dir / "a-file");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(
      blocked.error().text().starts_with("encode failed: cannot create \"" + dir.path().string() + "/a-file/.tmp-"))
      << blocked.error().text();
}

TEST(ThumbnailJob, AtMostFourRunAtOnceAndHitsTakeNoPermit) {
  TempDir dir;
  MediaJobLimiter limiter(4);
  std::mutex mu;
  std::condition_variable cv;
  // mu guards all four counters. may_leave works as a stock of tickets: each job inside the maker
  // needs one to get out.
  int inside = 0, entered = 0, max_inside = 0, may_leave = 0;
  ThumbnailMaker maker = [&](const std::string& path, const std::string&) -> Result<std::string> {
    std::unique_lock lock(mu);
    ++inside;
    ++entered;
    max_inside = std::max(max_inside, inside);
    cv.notify_all();
    // Waiting releases mu, so other jobs can enter and be counted while this one is held inside.
    // The thread then takes one ticket, which keeps a single ticket from freeing several jobs.
    cv.wait(lock, [&] { return may_leave > 0; });
    --may_leave;
    --inside;
    return path;
  };
  auto wait_for = [&](auto pred) {
    std::unique_lock lock(mu);
    // The time limit turns a count that is never reached into a false result instead of an endless
    // wait.
    return cv.wait_for(lock, 20s, pred);
  };
  // Declared after everything the threads refer to, so it is destroyed first, and each jthread
  // joins while the limiter, the mutex and the counters still exist.
  std::vector<std::jthread> jobs;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop changes it while the thread may still be starting.
    jobs.emplace_back([&, i] {
      auto r = thumbnail_job(dir / ("p" + std::to_string(i) + ".jpg"), dir / "thumbs", limiter, maker);
      EXPECT_TRUE(r);
    });
  }
  ASSERT_TRUE(wait_for([&] { return entered == 4; }));
  // All four permits are held, so the other two are waiting for one.
  EXPECT_FALSE(limiter.try_acquire());

  // A cache hit is answered while every permit is taken.
  testing::write_file(dir / "hit.jpg", "x");
  std::filesystem::create_directories(dir / "thumbs");
  // The entry is planted under the key of hit.jpg, so the lookup finds it. An empty file is
  // enough.
  testing::write_file(dir / "thumbs" + "/" + thumb_cache_key(dir / "hit.jpg") + ".jpg", "");
  // No ticket has been handed out yet, so this call could not return if it waited for a permit or
  // entered the maker.
  auto hit = thumbnail_job(dir / "hit.jpg", dir / "thumbs", limiter, maker);
  ASSERT_TRUE(hit);

  {
    std::lock_guard lock(mu);
    // A single ticket lets one job out, and its returned permit lets one waiting job in, which
    // brings entered from 4 to 5.
    may_leave = 1;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_for([&] { return entered == 5; }));
  {
    std::lock_guard lock(mu);
    // More tickets than the five remaining jobs need, so none of them is held back.
    may_leave = 100;
  }
  cv.notify_all();
  // Clearing the vector joins all threads, so the counters can be read below without the lock.
  jobs.clear();
  EXPECT_EQ(entered, 6);
  EXPECT_EQ(max_inside, 4);
  // Every permit came back.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.try_acquire());
}

TEST(ThumbnailJob, AThrowingMakerBecomesAnErrorAndReturnsItsPermit) {
  TempDir dir;
  // With a single permit, one that was not given back makes the last check fail at once.
  MediaJobLimiter limiter(1);
  auto r = thumbnail_job(
      dir / "x.jpg", dir / "thumbs", limiter,
      [](const std::string&, const std::string&) -> Result<std::string> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  // The exception must not escape thumbnail_job. Its what() text follows a fixed prefix in the
  // returned error.
  EXPECT_EQ(r.error().text(), "thumbnail task failed: boom");
  EXPECT_TRUE(limiter.try_acquire());
}

}  // namespace
}  // namespace tessiva::app
