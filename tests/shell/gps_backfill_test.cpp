// The GPS back-fill of done videos, run against real ffmpeg on tiny clips.
#include "app/shell/startup_jobs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/catalog.h"
#include "support/media.h"

namespace tessiva::testing {
namespace {

// Runs the back-fill over catalog rows that point at generated clips, then reads the rows back
// with SQL and compares the lines it reported. A probe that finds no usable position still sets
// the probed mark, so the clip is not tried again, while an ffmpeg that cannot start leaves the
// mark unset for a later pass. The sink appends to a member, so a test clears it between passes.
class GpsBackfillTest : public CatalogTest {
 protected:
  std::vector<std::string> lines_;
  app::LineSink sink() {
    return [this](const std::string& l) { lines_.push_back(l); };
  }
  std::string db_path() { return dir_ / "catalog.db"; }
};

TEST_F(GpsBackfillTest, ProbesDoneVideosAndStoresOnlyRealPositions) {
  TempDir clips;
  add({.id = "v1", .kind = "video", .path = make_clip(clips, "a.mp4", "+48.8584+002.2945/"), .status = "done"});
  add({.id = "v2", .kind = "video", .path = make_clip(clips, "b.mp4", ""), .status = "done"});
  add({.id = "v3", .kind = "video", .path = make_clip(clips, "c.mp4", "+00.0000+000.0000/"), .status = "done"});
  // Not yet processed: left for a later pass.
  add({.id = "v4", .kind = "video", .path = make_clip(clips, "d.mp4", "+10.0+20.0/"), .status = "pending"});
  // A stored null-island position is cleared, never kept as a place.
  add({.id = "v5", .kind = "video", .status = "done", .lat = 0.0, .lon = 0.0, .gps_probed = 1});

  app::backfill_gps(db_path(), app::ffmpeg_gps_prober(FFMPEG), sink());

  EXPECT_EQ(cell("SELECT gps_probed FROM media WHERE id='v1'"), "1");
  EXPECT_EQ(cell("SELECT gps_probed FROM media WHERE id='v2'"), "1");
  EXPECT_EQ(cell("SELECT gps_probed FROM media WHERE id='v3'"), "1");
  EXPECT_EQ(cell("SELECT gps_probed FROM media WHERE id='v4'"), "0");
  // Formatting to four decimals keeps the comparison free of the last bits of the stored
  // floating-point values.
  EXPECT_EQ(cell("SELECT printf('%.4f,%.4f', gps_lat, gps_lon) FROM media WHERE id='v1'"), "48.8584,2.2945");
  EXPECT_EQ(cell("SELECT gps_lat FROM media WHERE id='v2'"), std::nullopt);
  EXPECT_EQ(cell("SELECT gps_lat FROM media WHERE id='v3'"), std::nullopt);
  EXPECT_EQ(cell("SELECT gps_lat FROM media WHERE id='v4'"), std::nullopt);
  EXPECT_EQ(cell("SELECT gps_lat FROM media WHERE id='v5'"), std::nullopt);
  EXPECT_EQ(cell("SELECT gps_lon FROM media WHERE id='v5'"), std::nullopt);
  // The three probed clips are v1 to v3: v2 has no location and v3 holds 0,0, so only v1 counts as
  // having coordinates. v5 was already probed and enters only the clearing count; the pending v4
  // is in neither line.
  EXPECT_EQ(lines_, (std::vector<std::string>{"gps: cleared 1 null-island coordinates",
                                              "gps: probed 3 videos, 1 had coordinates"}));

  // A second pass finds nothing left to probe and touches nothing.
  lines_.clear();
  app::backfill_gps(db_path(), app::ffmpeg_gps_prober(FFMPEG), sink());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(GpsBackfillTest, FfmpegThatCannotStartMarksNothing) {
  TempDir clips;
  add({.id = "v1", .kind = "video", .path = make_clip(clips, "a.mp4", "+48.8584+002.2945/"), .status = "done"});
  add({.id = "v2", .kind = "video", .path = make_clip(clips, "b.mp4", ""), .status = "done"});

  app::backfill_gps(db_path(), app::ffmpeg_gps_prober(clips / "no-such-ffmpeg"), sink());

  EXPECT_EQ(cell("SELECT count(*) FROM media WHERE gps_probed = 1 OR gps_lat IS NOT NULL"), "0");
  // Two clips were waiting, yet the count is 0: the first failed start ends the pass instead of
  // being charged to each video.
  EXPECT_EQ(lines_, (std::vector<std::string>{"gps: ffmpeg could not be run; back-fill stopped after 0 videos"}));

  // Once ffmpeg works again the same videos are picked up.
  lines_.clear();
  app::backfill_gps(db_path(), app::ffmpeg_gps_prober(FFMPEG), sink());
  // Both count, though v2 has no location: the mark records that a probe ran, not that it found a
  // place.
  EXPECT_EQ(cell("SELECT count(*) FROM media WHERE gps_probed = 1"), "2");
  EXPECT_EQ(cell("SELECT printf('%.4f', gps_lat) FROM media WHERE id='v1'"), "48.8584");
}

}  // namespace
}  // namespace tessiva::testing
