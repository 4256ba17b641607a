// Tagging new faces with known subjects as a step of the item road, with
// generated face models, the llama-server stand-in and real clips made by
// ffmpeg: a catalog that refuses the tags fails the item with its reason and a
// retry tags the faces; a video's sightings are tagged once, after its frames
// are scanned, and the live events name them all the same.
#include <vips/vips.h>

#include "app/enrich/item_road.h"
#include "app/platform/child.h"
#include "support/enrich_run.h"
#include "support/media.h"
#include "support/people.h"

namespace tessiva::testing {
namespace {

constexpr const char* ANNA = "00000000000000aa";

class FaceTaggingTest : public EnrichRunTest {
 protected:
  void SetUp() override {
    EnrichRunTest::SetUp();
    const std::string why = install_face_models(st().onnx_models_dir);
    ASSERT_TRUE(why.empty()) << why;
    st().tools.ffmpeg = "ffmpeg";
  }

  // A lossless 1280 × 960 picture with, when asked for, one face about 135 px
  // wide. Cells of 64 px with 16 px sub-blocks keep the painted levels through
  // ffmpeg's JPEG frames.
  fs::path picture(const fs::path& p, bool face) {
    Canvas c(1280, 960, 10, 10, 10);
    if (face) paint_face_cell(c, 32, 5, 6, 255, {0.5f, 0.5f, 0.75f, 0.75f}, FACE_KPS, 2);
    fs::create_directories(p.parent_path());
    EXPECT_EQ(vips_image_write_to_file(c.image().vips(), p.c_str(), nullptr), 0);
    return p;
  }

  // Anna, named by hand on the first photo of her face, understood by a run.
  void anna_on_a_photo() {
    picture(tmp() / "photos" / "anna.png", true);
    index(tmp() / "photos");
    run_to_end();
    auto faces = cat().faces_of_item(id_of("anna.png"));
    ASSERT_TRUE(faces && faces->size() == 1u);
    sql(std::string("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('") + ANNA + "', 'human', 'Anna', 0)");
    sql("UPDATE faces SET subject_id = '" + std::string(ANNA) + "' WHERE id = '" + (*faces)[0].id + "'");
  }

  std::vector<core::FaceRow> faces_of(const std::string& item) {
    auto rows = cat().faces_of_item(item);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<core::FaceRow>{};
  }

  // Each tag written on a face, with the number of face rows its item held at
  // that moment, in the order written.
  void log_tags() {
    sql("CREATE TABLE tag_log(face_id TEXT, item_rows INTEGER)");
    sql("CREATE TRIGGER log_tag AFTER UPDATE OF subject_id ON faces WHEN NEW.subject_id IS NOT NULL BEGIN "
        "INSERT INTO tag_log VALUES (NEW.id, (SELECT COUNT(*) FROM faces WHERE item_id = NEW.item_id)); END");
  }
  std::vector<std::pair<std::string, int64_t>> tags_logged() {
    std::vector<std::pair<std::string, int64_t>> out;
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT face_id, item_rows FROM tag_log ORDER BY rowid");
    EXPECT_TRUE(st);
    if (!st) return out;
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      out.emplace_back(st->text(0).value(), st->int64(1).value());
    }
    return out;
  }
};

TEST_F(FaceTaggingTest, ARefusedTagFailsThePhotoWithItsReasonAndARetryTagsIt) {
  anna_on_a_photo();
  picture(tmp() / "photos" / "again.png", true);
  index(tmp() / "photos");
  const std::string id = id_of("again.png");
  // The catalog refuses every tag, as a database another program holds
  // locked past the busy time-out would.
  sql("CREATE TRIGGER refuse_tags BEFORE UPDATE OF subject_id ON faces WHEN NEW.subject_id IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  clear_events();
  run_to_end();

  const std::string want = std::string(app::FACE_TAGGING_FAILED_PREFIX) + "sqlite: database is locked";
  EXPECT_EQ(want, "tagging the faces failed: sqlite: database is locked");
  const core::MediaRow failed = row(id);
  EXPECT_EQ(failed.status, core::MediaStatus::Error);
  EXPECT_EQ(failed.error, want);
  EXPECT_EQ(column(id, "attempts"), 1);
  EXPECT_EQ(log_lines("item: FAILED - " + failed.path + " - " + want).size(), 1u);
  // The face was found and stored, but never passed off as nobody's.
  auto faces = faces_of(id);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].subject_id, std::nullopt);
  EXPECT_TRUE(parsed("enrich:faces").empty());

  // The catalog answers again: the user retries and the face is Anna's.
  sql("DROP TRIGGER refuse_tags");
  EXPECT_EQ(ok("retry_failed", json{{"ids", {id}}}.dump()), 1);
  clear_events();
  run_to_end();
  EXPECT_EQ(row(id).status, core::MediaStatus::Done);
  faces = faces_of(id);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].subject_id, ANNA);
  EXPECT_TRUE(faces[0].auto_tagged);
  const auto shown = parsed("enrich:faces");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["boxes"][0]["id"], faces[0].id);
  EXPECT_EQ(shown[0]["boxes"][0]["known"], true);
  EXPECT_EQ(shown[0]["boxes"][0]["subject_id"], nullptr);
  EXPECT_EQ(shown[0]["boxes"][0]["name"], "Anna");
  EXPECT_NE(fts_body(id).find("People: Anna"), std::string::npos) << fts_body(id);
}

TEST_F(FaceTaggingTest, AVideosSightingsAreTaggedOnceAfterAllItsFrames) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  anna_on_a_photo();
  // Anna for 4 s, away for 40 s, back for 4 s: two sightings, in frames far
  // apart.
  const fs::path face = picture(tmp() / "frames" / "face.png", true);
  const fs::path empty = picture(tmp() / "frames" / "empty.png", false);
  const fs::path clip = tmp() / "videos" / "anna.mkv";
  fs::create_directories(clip.parent_path());
  platform::ChildOptions o;
  o.time_limit = std::chrono::seconds(120);
  auto made = platform::run_child(
      "ffmpeg",
      {"-y", "-loop", "1", "-framerate", "1", "-t", "4", "-i", face.string(), "-loop", "1", "-framerate", "1", "-t",
       "40", "-i", empty.string(), "-loop", "1", "-framerate", "1", "-t", "4", "-i", face.string(), "-filter_complex",
       "[0:v][1:v][2:v]concat=n=3:v=1:a=0,format=bgr0", "-c:v", "ffv1", clip.string()},
      o);
  ASSERT_TRUE(made && made->success());
  index(tmp() / "videos");
  const std::string id = id_of("anna.mkv");
  log_tags();
  clear_events();
  run_to_end();

  EXPECT_EQ(row(id).status, core::MediaStatus::Done) << row(id).error.value_or("");
  const auto faces = faces_of(id);
  ASSERT_EQ(faces.size(), 2u);
  for (const auto& f : faces) {
    EXPECT_EQ(f.subject_id, ANNA) << f.id;
    EXPECT_TRUE(f.auto_tagged) << f.id;
  }
  // Both tags were written once the whole video had been scanned: when the
  // first was written, the video already held both sightings.
  EXPECT_EQ(tags_logged(), (std::vector<std::pair<std::string, int64_t>>{{faces[0].id, 2}, {faces[1].id, 2}}));

  // The frame events named each sighting as it was found, and the video's
  // final event names them all.
  const auto named = parsed("enrich:videofaces");
  ASSERT_EQ(named.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(named[i]["sightings"].size(), 1u);
    EXPECT_EQ(named[i]["sightings"][0]["face_id"], faces[i].id);
    EXPECT_EQ(named[i]["sightings"][0]["name"], "Anna");
  }
  ASSERT_EQ(named[2]["sightings"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(named[2]["sightings"][i]["face_id"], faces[i].id);
    EXPECT_EQ(named[2]["sightings"][i]["name"], "Anna");
  }
  EXPECT_NE(fts_body(id).find("People: Anna"), std::string::npos) << fts_body(id);
}

}  // namespace
}  // namespace tessiva::testing
