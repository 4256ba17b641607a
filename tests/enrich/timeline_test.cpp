// The pure half of a video's description: showinfo's frame times, the
// difference hash of a frame, near-duplicate scene lines and the timeline text.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <bit>
#include <cmath>
#include <limits>

#include "app/enrich/scenes.h"
#include "app/media/imaging.h"

namespace tessiva::app {
namespace {

TEST(ShowinfoTimes, Table) {
  struct Case {
    const char* name;
    std::string diag;
    std::vector<double> want;
  };
  // A time counts when it directly follows the first `pts_time:` of its line and is a complete
  // number: "1.2.3" is refused whole instead of being read as 1.2. ffmpeg ends its progress text
  // with a carriage return, so a frame's line may begin in the middle of a text line.
  const Case cases[] = {
      {"lines in order", "[x] n: 0 pts: 10 pts_time:1 pos: 9\n[x] n: 1 pts: 25 pts_time:2.5 pos: 9\n", {1.0, 2.5}},
      {"progress before a line on the same line", "frame= 1 fps=0.0\r[x] n: 1 pts_time:3.75 pos:\r\n", {3.75}},
      {"space after the key adds nothing", "[x] pts_time: 4 pos:\n[x] pts_time:5\n", {5.0}},
      {"letter after the key adds nothing", "[x] pts_time:abc\n", {}},
      {"negative time", "[x] pts_time:-0.04 pos:\n", {-0.04}},
      {"only the first key of a line", "[x] pts_time:1 pts_time:9\n", {1.0}},
      {"not a number", "[x] pts_time:1.2.3\n[x] pts_time:-\n", {}},
      {"no lines", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_showinfo_times(c.diag), c.want);
  }
}

// A grey image whose pixel (x, y) is value(x, y).
DecodedImage grey_image(int w, int h, const std::function<int(int, int)>& value) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The clamp matters for the noise test, whose values reach 257: that must become 255, since
      // a bare cast would wrap it to 1 and turn a bright pixel black.
      const auto v = static_cast<uint8_t>(std::clamp(value(x, y), 0, 255));
      for (int k = 0; k < 3; ++k) rgb[(size_t(y) * w + x) * 3 + k] = v;
    }
  auto img = image_from_rgb8(rgb, w, h);
  EXPECT_TRUE(img.ok());
  return DecodedImage(std::move(*img));
}

TEST(FrameDhash, GradientsAndShapes) {
  struct Case {
    const char* name;
    int w, h;
    std::function<int(int, int)> value;
    uint64_t want;
  };
  // A bit is set where a cell is brighter than its right neighbour, so equal cells give 0. In the
  // last case 90 pixels make nine cells of ten. The fifth cell, with a mean of 40, is the darkest,
  // so brightness falls over the first four steps and rises over the other four: 0x0f for each
  // row.
  const Case cases[] = {
      {"brighter to the right", 90, 80, [](int x, int) { return x * 255 / 89; }, 0},
      {"darker to the right", 90, 80, [](int x, int) { return 255 - x * 255 / 89; }, ~uint64_t{0}},
      {"flat", 90, 80, [](int, int) { return 128; }, 0},
      {"darker downwards only", 90, 80, [](int, int y) { return 255 - y * 3; }, 0},
      {"odd size, darker to the right", 333, 37, [](int x, int) { return 250 - x * 250 / 332; }, ~uint64_t{0}},
      {"smaller than the grid, brighter to the right", 3, 2, [](int x, int) { return 20 + x * 90; }, 0},
      // Left half darkening, right half brightening: only the first columns'
      // bits are set, in every row.
      {"darker then brighter", 90, 80, [](int x, int) { return x < 45 ? 255 - x * 5 : x * 5 - 200; },
       0x0f0f0f0f0f0f0f0full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_dhash(grey_image(c.w, c.h, c.value)), c.want);
  }
}

TEST(FrameDhash, RowsOwnTheirByteFromTheLowEnd) {
  // Row r of the 9 × 8 grid owns bits r*8 .. r*8+7 (bit 0 least significant);
  // eight rows high, so no row mixes with another.
  const auto top_darkens = grey_image(90, 8, [](int x, int y) { return y == 0 ? 255 - x * 2 : 100; });
  EXPECT_EQ(frame_dhash(top_darkens), 0xffull);
  const auto bottom_darkens = grey_image(90, 8, [](int x, int y) { return y == 7 ? 255 - x * 2 : 100; });
  // Row 7 owns the bits from 7 * 8 = 56 upwards. The other rows are a flat 100 and add nothing, so
  // the eight falling steps of this row fill the top byte alone.
  EXPECT_EQ(frame_dhash(bottom_darkens), 0xffull << 56);
}

TEST(FrameDhash, SlightNoiseStaysWithinTheSameShotDistance) {
  const auto a = grey_image(320, 240, [](int x, int y) { return (x * 7 + y * 3) % 256; });
  const auto b = grey_image(320, 240, [](int x, int y) { return (x * 7 + y * 3) % 256 + ((x + y) % 3 == 0 ? 2 : 0); });
  const auto other = grey_image(320, 240, [](int x, int y) { return 255 - (x * 5 + y * 11) % 256; });
  // XOR leaves a 1 for each differing bit, so the count is the number of the 64 comparisons that
  // changed. Up to 6 counts as the same shot; adding 2 to every third pixel must stay within that,
  // and a different pattern must exceed it.
  EXPECT_LE(std::popcount(frame_dhash(a) ^ frame_dhash(b)), 6);
  EXPECT_GT(std::popcount(frame_dhash(a) ^ frame_dhash(other)), 6);
}

std::vector<TimelineEntry> entries(std::initializer_list<std::pair<double, const char*>> list) {
  std::vector<TimelineEntry> out;
  for (auto& [t, s] : list) out.push_back({t, s});
  return out;
}

// Times are compared exactly, without a tolerance, because merging passes entries through and does
// not compute new times.
bool same(const std::vector<TimelineEntry>& a, const std::vector<TimelineEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].ts_secs != b[i].ts_secs || a[i].text != b[i].text) return false;
  return true;
}

TEST(MergeSimilarSceneLines, Table) {
  struct Case {
    const char* name;
    std::vector<TimelineEntry> in, want;
  };
  // Similarity is the number of shared words divided by the number of distinct words in both
  // lines, and a line is dropped from 0.5 upwards. "red car parked" and "red car driving fast"
  // share 2 of 5, or 0.4, and both stay. In the boat case the third line shares 1 of 5 with the
  // first, but 3 of 5 with the dropped second, so it survives only because the dropped line is no
  // reference.
  const Case cases[] = {
      // {dog, runs, the, beach} and {dog, running, the, beach}: 3/5 = 0.6.
      {"similar line dropped", entries({{0, "A dog runs on the beach"}, {4, "A dog is running on the beach"}}),
       entries({{0, "A dog runs on the beach"}})},
      // {cat, sleeps, sofa} and {cat, sleeps, bed}: 2/4 = 0.5 is dropped too.
      {"exactly one half dropped", entries({{0, "cat sleeps sofa"}, {1, "cat sleeps bed"}}),
       entries({{0, "cat sleeps sofa"}})},
      {"below one half kept", entries({{0, "red car parked"}, {1, "red car driving fast"}}),
       entries({{0, "red car parked"}, {1, "red car driving fast"}})},
      {"short words only: empty sets are kept", entries({{0, "a b to"}, {1, "a b to"}}),
       entries({{0, "a b to"}, {1, "a b to"}})},
      {"blank entries dropped, the rest untrimmed",
       entries({{0, "  "}, {1, " A street at night "}, {2, "\t\n"}, {3, "Crowd cheering loudly"}}),
       entries({{1, " A street at night "}, {3, "Crowd cheering loudly"}})},
      // C is compared with B (the last kept), not with A.
      {"compared with the last kept only",
       entries({{0, "kitchen table breakfast"}, {5, "garden flowers sunshine"}, {9, "kitchen table breakfast"}}),
       entries({{0, "kitchen table breakfast"}, {5, "garden flowers sunshine"}, {9, "kitchen table breakfast"}})},
      {"dropped lines never become the reference",
       entries({{0, "boat harbour sunset"}, {1, "boat harbour sunset waves gulls"}, {2, "waves gulls boat"}}),
       entries({{0, "boat harbour sunset"}, {2, "waves gulls boat"}})},
      {"letter case ignored", entries({{0, "Mountain Lake View"}, {1, "mountain lake view"}}),
       entries({{0, "Mountain Lake View"}})},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(merge_similar_scene_lines(c.in), c.want));
  }
}

TEST(FormatTimeline, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<TimelineEntry> in;
    std::string want;
  };
  // Seconds are rounded before they are split into minutes, so 59.5 becomes 60 and prints as 1:00,
  // not 0:60. Halves go up, so 2.5 gives 3, where rounding to even would give 2. Minutes run past
  // 59 without an hours field: 3723 is 62 * 60 + 3.
  const Case cases[] = {
      {"rounds up to a minute", {{59.5, "x"}}, "[1:00] x"},
      {"rounds down", {{0.4, "x"}}, "[0:00] x"},
      {"half away from zero", {{2.5, "x"}}, "[0:03] x"},
      {"minutes past an hour", {{3723, "x"}}, "[62:03] x"},
      {"no hours", {{4503, "x"}}, "[75:03] x"},
      {"negative and NaN as zero", {{-3, "a"}, {nan, "b"}}, "[0:00] a\n[0:00] b"},
      {"lines joined, none after the last", {{1, "one"}, {61, "two"}}, "[0:01] one\n[1:01] two"},
      {"text as given", {{5, " spaced "}}, "[0:05]  spaced "},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_timeline(c.in), c.want);
  }
}

}  // namespace
}  // namespace tessiva::app
