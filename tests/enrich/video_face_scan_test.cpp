// The video face scan over the whole library, driven through the command
// table on real clips made by ffmpeg, with generated face models and the
// llama-server stand-in as the local engine: which videos are queued, progress
// events, failures that come back, no engine start without sightings, known
// subjects propagated to new sightings, and a cancel that falls between videos.
#include <vips/vips.h>

#include "app/people/face_pass.h"
#include "app/platform/child.h"
#include "support/enrich_run.h"
#include "support/media.h"
#include "support/people.h"

namespace tessiva::testing {
namespace {

constexpr const char* ANNA = "00000000000000aa";

class VideoFaceScanTest : public EnrichRunTest {
 protected:
  void SetUp() override {
    EnrichRunTest::SetUp();
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string why = install_face_models(st().onnx_models_dir);
    ASSERT_TRUE(why.empty()) << why;
    st().tools.ffmpeg = "ffmpeg";
  }

  // A lossless 1280 × 960 picture with, when asked for, one face about 135 px
  // wide (wide enough to be propagated to). Cells of 64 px with 16 px
  // sub-blocks keep the painted levels through ffmpeg's JPEG frames.
  fs::path frame(const std::string& name, bool face) {
    Canvas c(1280, 960, 10, 10, 10);
    if (face) paint_face_cell(c, 32, 5, 6, 255, {0.5f, 0.5f, 0.75f, 0.75f}, FACE_KPS, 2);
    const fs::path p = tmp() / "frames" / (name + ".png");
    fs::create_directories(p.parent_path());
    EXPECT_EQ(vips_image_write_to_file(c.image().vips(), p.c_str(), nullptr), 0);
    return p;
  }

  // A 3 s lossless clip of one still picture, in the videos folder.
  fs::path clip(const std::string& name, bool face) {
    const fs::path still = frame(name, face);
    const fs::path p = tmp() / "videos" / name;
    fs::create_directories(p.parent_path());
    platform::ChildOptions o;
    o.time_limit = std::chrono::seconds(60);
    auto r = platform::run_child("ffmpeg", {"-y", "-loop", "1", "-i", still.string(), "-t", "3", "-r", "5", "-c:v",
                                            "ffv1", "-pix_fmt", "bgr0", p.string()},
                                 o);
    EXPECT_TRUE(r && r->success()) << p;
    return p;
  }

  // Anna, named by hand on a photo of the same face.
  void anna_on_a_photo() {
    const fs::path still = frame("anna", true);
    auto image = app::decode_image_oriented(still.string());
    ASSERT_TRUE(image);
    auto found =
        app::scan_item_faces(st(), st().db_path.string(), st().thumbs_dir.string(), "annaphoto", std::move(*image), 1);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    sql(std::string("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('") + ANNA + "', 'human', 'Anna', 0)");
    sql("UPDATE faces SET subject_id = '" + std::string(ANNA) + "' WHERE id = '" + (*found)[0].row.id + "'");
  }

  // An old face row of `item`: with a video time it is a sighting.
  void old_face(const std::string& item, const std::string& id, std::optional<double> ts) {
    core::FaceRow f;
    f.id = id;
    f.item_id = item;
    f.w = f.h = 120;
    f.vec = {0, 0, 1};
    f.ts_secs = ts;
    ASSERT_TRUE(cat().put_face(f));
  }

  std::vector<core::FaceRow> faces_of(const std::string& item) {
    auto rows = cat().faces_of_item(item);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<core::FaceRow>{};
  }

  // The videos' file names in the order the scan takes them (the library's
  // newest-first listing).
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    auto rows = cat().list_media(core::MediaKind::Video, false, 0, -1);
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.push_back(r.filename);
    return out;
  }
};

TEST_F(VideoFaceScanTest, NoVideoWithoutSightingsRepliesZerosWithoutEventsOrEngine) {
  clip("seen.mkv", false);
  index(tmp() / "videos");
  old_face(id_of("seen.mkv"), "00000000000000f1", 4.0);

  EXPECT_EQ(run("scan_videos_for_faces", "{}")->text, R"({"scanned":0,"sightings":0,"failed":0})");
  EXPECT_TRUE(events("videos:progress").empty());
  EXPECT_FALSE(engine_touched());
  EXPECT_EQ(faces_of(id_of("seen.mkv")).size(), 1u);
}

TEST_F(VideoFaceScanTest, EveryVideoWithoutSightingsIsScannedAndAnnaIsNamed) {
  anna_on_a_photo();
  clip("anna.mkv", true);
  clip("blank.mkv", false);
  clip("seen.mkv", true);
  clip("untimed.mkv", false);
  write_file(tmp() / "videos" / "broken.mp4", "not a video");
  index(tmp() / "videos");
  old_face(id_of("seen.mkv"), "00000000000000f1", 4.0);
  old_face(id_of("untimed.mkv"), "00000000000000f2", std::nullopt);
  std::vector<std::string> order;
  for (const auto& name : listing())
    if (name != "seen.mkv") order.push_back(name);
  ASSERT_EQ(order.size(), 4u);

  StderrCapture err;
  EXPECT_EQ(run("scan_videos_for_faces", "{}")->text, R"({"scanned":3,"sightings":1,"failed":1})");
  const std::string lines = err.text();
  EXPECT_NE(lines.find("scan_videos_for_faces: broken.mp4: "), std::string::npos) << lines;

  const auto progress = events("videos:progress");
  ASSERT_EQ(progress.size(), 4u);
  uint64_t sightings = 0;
  for (size_t i = 0; i < progress.size(); ++i) {
    SCOPED_TRACE(order[i]);
    sightings += order[i] == "anna.mkv";
    // Keys in name order, exactly.
    EXPECT_EQ(progress[i], (json{{"done", i + 1}, {"filename", order[i]}, {"sightings", sightings}, {"total", 4}}.dump()));
  }

  // Propagation named the new sighting and the video's people text.
  const auto anna = faces_of(id_of("anna.mkv"));
  ASSERT_EQ(anna.size(), 1u);
  EXPECT_EQ(anna[0].ts_secs, 0.0);
  EXPECT_EQ(anna[0].subject_id, ANNA);
  EXPECT_TRUE(anna[0].auto_tagged);
  EXPECT_NE(fts_body(id_of("anna.mkv")).find("People: Anna"), std::string::npos) << fts_body(id_of("anna.mkv"));
  // The untimed row was the video's old unassigned face: replaced by nothing.
  EXPECT_TRUE(faces_of(id_of("untimed.mkv")).empty());
  EXPECT_EQ(faces_of(id_of("seen.mkv")).size(), 1u);
  EXPECT_TRUE(engine_touched());
  // The scan announces nothing of the enrichment run.
  EXPECT_TRUE(events("enrich:videoscan").empty());
  EXPECT_TRUE(events("enrich:videofaces").empty());

  // What found no face, and what failed, comes back; nothing new starts the
  // engine's work again.
  clear_events();
  EXPECT_EQ(run("scan_videos_for_faces", "{}")->text, R"({"scanned":2,"sightings":0,"failed":1})");
  EXPECT_EQ(events("videos:progress").size(), 3u);
}

TEST_F(VideoFaceScanTest, VideosWithoutFacesLeaveTheEngineAlone) {
  clip("blank.mkv", false);
  index(tmp() / "videos");
  EXPECT_EQ(run("scan_videos_for_faces", "{}")->text, R"({"scanned":1,"sightings":0,"failed":0})");
  EXPECT_EQ(events("videos:progress"), std::vector<std::string>{R"({"done":1,"filename":"blank.mkv","sightings":0,"total":1})"});
  EXPECT_FALSE(engine_touched());
}

TEST_F(VideoFaceScanTest, ACancelFallsBetweenVideos) {
  clip("first.mkv", true);
  clip("second.mkv", true);
  index(tmp() / "videos");
  const auto order = listing();
  ASSERT_EQ(order.size(), 2u);
  // Each video still holds an old unassigned face: a scan replaces it.
  old_face(id_of(order[0]), "00000000000000f1", std::nullopt);
  old_face(id_of(order[1]), "00000000000000f2", std::nullopt);
  const auto flag = st().enrich_cancel_token();
  st().events().subscribe([flag](const platform::Event& e) {
    if (e.name == "videos:progress") flag->store(true);
  });

  EXPECT_EQ(run("scan_videos_for_faces", "{}")->text, R"({"scanned":1,"sightings":1,"failed":0})");
  EXPECT_EQ(events("videos:progress").size(), 1u);
  // The first video is scanned whole, the second untouched.
  const auto first = faces_of(id_of(order[0]));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ts_secs, 0.0);
  const auto second = faces_of(id_of(order[1]));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, "00000000000000f2");
  // Sightings were stored before the cancel: the engine ran for propagation.
  EXPECT_TRUE(engine_touched());

  // A fresh flag (a new run) lets the next scan take the rest.
  st().renew_enrich_cancel();
  clear_events();
  EXPECT_EQ(run("scan_videos_for_faces", "{}")->text, R"({"scanned":1,"sightings":1,"failed":0})");
  EXPECT_EQ(faces_of(id_of(order[1]))[0].ts_secs, 0.0);
}

}  // namespace
}  // namespace tessiva::testing
