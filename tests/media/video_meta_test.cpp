// The video probe and its parsers of ffmpeg's diagnostic text, run against
// real ffmpeg on tiny clips.
#include "app/media/video_meta.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/media.h"

namespace tessiva::testing {
namespace {

using app::parse_ffmpeg_location;

// Each row gives the parser one diagnostic text, and nullopt means no position is reported. The
// rows fix the rules: both numbers need a sign, a latitude of 91 or a longitude of 181 is refused,
// and exactly 0,0 counts as no position. A refused line does not end the search, so "+0+0"
// followed by "+1.5+2.5" gives (1.5, 2.5).
TEST(ParseLocation, Table) {
  struct Case {
    const char* name;
    std::string diag;
    std::optional<std::pair<double, double>> want;
  };
  const std::vector<Case> cases = {
      {"plain", "    location        : +48.8584+002.2945/\n", std::make_pair(48.8584, 2.2945)},
      {"language suffix", "    location-eng    : -33.8568+151.2153/\n", std::make_pair(-33.8568, 151.2153)},
      {"with altitude", "  location: +27.9881+086.9250+8848.000/\r\n", std::make_pair(27.9881, 86.925)},
      {"no slash", "  location: +10.5-020.25\n", std::make_pair(10.5, -20.25)},
      {"null island", "  location: +00.0000+000.0000/\n", std::nullopt},
      {"null island then real", "  location: +0+0/\n  location-eng: +1.5+2.5/\n", std::make_pair(1.5, 2.5)},
      {"latitude out of range", "  location: +91.0+010.0/\n", std::nullopt},
      {"longitude out of range", "  location: +10.0+181.0/\n", std::nullopt},
      {"no sign", "  location: 48.8+2.2/\n", std::nullopt},
      {"single value", "  location: +48.8/\n", std::nullopt},
      {"garbage", "  location: +abc+def/\n", std::nullopt},
      {"not a location key", "  encoder: +48.8584+002.2945/\n", std::nullopt},
      {"absent", "  Duration: 00:00:01.00, start: 0.000000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_ffmpeg_location(c.diag);
    // Fatal, so that c.want is not dereferenced below when it is empty.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(got->first, c.want->first, 1e-9);
      EXPECT_NEAR(got->second, c.want->second, 1e-9);
    }
  }
}

// The time is hours, minutes and seconds summed into seconds: 01:02:03.50 is 3600 + 120 + 3.5 =
// 3723.5. All three fields are required, while the comma after them may be missing.
TEST(ParseDuration, Table) {
  struct Case {
    const char* name;
    std::string diag;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"seconds", "  Duration: 00:00:01.00, start: 0.000000, bitrate: 18 kb/s\n", 1.0},
      {"hours and minutes", "  Duration: 01:02:03.50, start: 0.0\n", 3723.5},
      {"no comma", "  Duration: 00:01:00.00", 60.0},
      {"not available", "  Duration: N/A, bitrate: N/A\n", std::nullopt},
      {"too few fields", "  Duration: 01:02, start: 0\n", std::nullopt},
      {"absent", "Input #0, mov,mp4\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = app::parse_ffmpeg_duration(c.diag);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9);
    }
  }
}

TEST(ProbeVideoMetadata, ReadsDurationAndLocationFromRealClips) {
  TempDir dir;
  const std::string tagged = make_clip(dir, "tagged.mp4", "+48.8584+002.2945/");
  const std::string plain = make_clip(dir, "plain.mp4", "");
  // A clip that really carries the 0,0 tag, to show that the parser's rule for it also holds in
  // the whole probe.
  const std::string zero = make_clip(dir, "zero.mp4", "+00.0000+000.0000/");

  auto m = app::probe_video_metadata(FFMPEG, tagged);
  EXPECT_TRUE(m.probed);
  ASSERT_TRUE(m.duration_secs);
  // The length comes from a real encode, so it is compared within 0.05 s and not exactly.
  EXPECT_NEAR(*m.duration_secs, 1.0, 0.05);
  ASSERT_TRUE(m.gps);
  EXPECT_NEAR(m.gps->first, 48.8584, 1e-6);
  EXPECT_NEAR(m.gps->second, 2.2945, 1e-6);

  m = app::probe_video_metadata(FFMPEG, plain);
  EXPECT_TRUE(m.probed);
  EXPECT_TRUE(m.duration_secs);
  EXPECT_FALSE(m.gps);

  m = app::probe_video_metadata(FFMPEG, zero);
  EXPECT_TRUE(m.probed);
  EXPECT_FALSE(m.gps);

  // A missing file is still a probe that ran: it simply knows nothing.
  m = app::probe_video_metadata(FFMPEG, dir / "missing.mp4");
  EXPECT_TRUE(m.probed);
  EXPECT_FALSE(m.duration_secs);
  EXPECT_FALSE(m.gps);

  // Here the program itself cannot be started. That is the case that clears probed, which lets a
  // caller tell "ffmpeg is not there" from "the file told us nothing".
  m = app::probe_video_metadata(dir / "no-such-ffmpeg", tagged);
  EXPECT_FALSE(m.probed);
  EXPECT_FALSE(m.duration_secs);
  EXPECT_FALSE(m.gps);
}

}  // namespace
}  // namespace tessiva::testing
