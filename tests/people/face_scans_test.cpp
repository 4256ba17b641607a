// The photo scan over the whole library and the face check on request, driven
// through the command table with generated face models and the llama-server
// stand-in as the vision model: progress events, scan marks that let failed
// photos come back, no engine start when nothing was found, the model's NO
// hiding a face, and cancels that shorten only the check.
#include <vips/vips.h>

#include <map>

#include "app/people/engine_slots.h"
#include "app/people/face_pass.h"
#include "support/enrich_run.h"
#include "support/people.h"
#include "support/catalog_access.h"

namespace tessiva::testing {
namespace {


// Base for the tests below: each paints photos or plants face rows, runs a command through the
// table, then reads three things back: the reply, the recorded events and the catalog rows. Models
// and engine answers are not set up here, so a test can leave one out and watch the failure.
class FaceScanTest : public EnrichRunTest {
 protected:
  void SetUp() override {
    EnrichRunTest::SetUp();
    // An empty string means success here; the folder itself comes back through the argument.
    ASSERT_TRUE(generated_models_dir(generated_).empty());
  }

  // The embedder varies but lands under the same file name, so a test can swap in one that loads
  // and then fails while running.
  void install_face_models(const std::string& embedder = "face_embed_echo") {
    ASSERT_TRUE(install_model(generated_, "face_detect_cells", st().onnx_models_dir, "face-detect-v1.onnx"));
    ASSERT_TRUE(install_model(generated_, embedder, st().onnx_models_dir, "face-embed-v1.onnx"));
  }

  // A lossless photo with a face 41 px wide in each given column of the
  // detector's stride-32 row 16.
  fs::path painted(const std::string& name, const std::vector<uint32_t>& columns) {
    Canvas c(640, 640, 10, 10, 10);
    // The width is 32 × e^0.25, about 41.1 px, wide enough to be stored. Columns 2 and 10 centre
    // at x 80 and 336, so two such faces never overlap.
    for (uint32_t col : columns) paint_face_cell(c, 32, 16, col, 255, {0.5f, 0.5f, 0.25f, 0.25f}, FACE_KPS);
    const fs::path p = tmp() / "photos" / name;
    fs::create_directories(p.parent_path());
    // Writing to a name that already exists replaces the file under the same path. That is how a
    // test mends a broken photo without indexing it again.
    EXPECT_EQ(vips_image_write_to_file(c.image().vips(), p.c_str(), nullptr), 0);
    return p;
  }

  // Indexes the photos folder and marks every photo understood.
  void index_as_done() {
    index(tmp() / "photos");
    // The scan takes only photos with status done, so without this update the queue would be
    // empty.
    sql("UPDATE media SET status = 'done'");
  }

  // The vision model's answers, used in turn (the last repeats). Read when the
  // engine starts.
  void answers(const std::vector<std::string>& replies) {
    const fs::path list = tmp() / "replies.json";
    write_file(list, json(replies).dump());
    // Call this before the command under test; an engine already running would not see a new list.
    env_.set("LLAMA_STANDIN_CHAT_REPLIES", list.string());
  }

  std::vector<core::FaceRow> faces_of(const std::string& item) {
    auto rows = cat().faces_of_item(item);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<core::FaceRow>{};
  }

  // The condition is pasted into the SQL as it stands, so "1" counts the whole table. A count that
  // cannot be read gives -1, which matches no expected number.
  int64_t count(const std::string& where) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT COUNT(*) FROM faces WHERE " + where);
    EXPECT_TRUE(st);
    auto has = st->step();
    EXPECT_TRUE(has && *has);
    auto n = st->int64(0);
    return n ? *n : -1;
  }

  // The queued photos' file names in scan (row) order.
  std::vector<std::string> queue_names() {
    std::vector<std::string> out;
    // -1 asks for the whole queue instead of a first part of it.
    auto q = cat().face_scan_queue(-1);
    EXPECT_TRUE(q);
    for (const auto& item : *q) out.push_back(fs::path(item.path).filename().string());
    return out;
  }

  // An unassigned face of `item` with a readable crop.
  std::string add_face(const std::string& item, int n) {
    char id[17];
    // Sixteen hex digits plus the terminator fill the 17 bytes: n = 10 gives 00000000000facea.
    // Each n may be used once per test, since it alone makes the id.
    std::snprintf(id, sizeof id, "%016x", 0xface0 + n);
    core::FaceRow f;
    f.id = id;
    f.item_id = item;
    f.w = f.h = 120;
    f.det_score = 0.9f;
    f.vec = {1, 0, 0};
    EXPECT_TRUE(cat().put_face(f));
    fs::create_directories(st().thumbs_dir);
    write_file(st().thumbs_dir / ("face-" + f.id + ".jpg"), "\xff\xd8\xff\xe0 crop");
    return f.id;
  }

  fs::path generated_;
};

// ---- detect_faces_all

TEST_F(FaceScanTest, NothingToScanRepliesZeroWithoutEventsOrEngine) {
  install_face_models();
  painted("pending.png", {2});
  painted("scanned.png", {2});
  index(tmp() / "photos");
  // Each photo is left out for its own reason: one is not done yet, the other is done but already
  // marked. Both show a face, so a scan of either would leave a row.
  sql("UPDATE media SET status = 'done', faces_scanned = 1 WHERE filename = 'scanned.png'");

  EXPECT_EQ(ok("detect_faces_all", "{}"), 0);
  EXPECT_TRUE(events("faces:progress").empty());
  EXPECT_TRUE(events("faces:verify").empty());
  EXPECT_FALSE(engine_touched());
  EXPECT_EQ(count("1"), 0);
}

TEST_F(FaceScanTest, EveryQueuedPhotoIsHandledAndFailedOnesComeBack) {
  install_face_models();
  // One answer for each of the three faces. Which face gets which depends on the scan order, so
  // the checks further down count rows by state and name no face.
  answers({"NO", "YES", "I cannot tell"});
  painted("one.png", {2});
  painted("two.png", {2, 10});
  painted("none.png", {});
  const fs::path broken = tmp() / "photos" / "broken.png";
  write_file(broken, "not a picture");
  index_as_done();
  const auto order = queue_names();
  ASSERT_EQ(order.size(), 4u);
  const std::map<std::string, uint64_t> faces_in = {{"one.png", 1}, {"two.png", 2}, {"none.png", 0}, {"broken.png", 0}};

  StderrCapture err;
  EXPECT_EQ(ok("detect_faces_all", "{}"), 3);
  const std::string lines = err.text();
  EXPECT_NE(lines.find("detect_faces_all: decode " + broken.string() + ": "), std::string::npos) << lines;

  // One event per photo, the failed one included, found counted as it grows.
  const auto progress = parsed("faces:progress");
  ASSERT_EQ(progress.size(), 4u);
  uint64_t found = 0;
  for (size_t i = 0; i < progress.size(); ++i) {
    SCOPED_TRACE(order[i]);
    // The expected total follows the real queue order. Were it broken, none, one, two, found would
    // run 0, 0, 1, 3.
    found += faces_in.at(order[i]);
    EXPECT_EQ(progress[i], (json{{"done", i + 1}, {"found", found}, {"total", 4}}));
  }
  // Keys in name order, exactly.
  EXPECT_EQ(events("faces:progress").back(), R"({"done":4,"found":3,"total":4})");

  for (const auto& [name, n] : faces_in) {
    SCOPED_TRACE(name);
    const std::string id = id_of(name);
    EXPECT_EQ(faces_of(id).size(), n);
    // A photo without faces is marked like the others; only the one that could not be decoded
    // keeps 0 and stays in the queue.
    EXPECT_EQ(column(id, "faces_scanned"), name == "broken.png" ? 0 : 1);
  }
  // The check ran over the three new faces: the NO hid one, the unclear answer
  // left one waiting.
  const auto verify = parsed("faces:verify");
  ASSERT_EQ(verify.size(), 3u);
  // done reaches 3 although the unclear answer settled nothing: it counts faces asked about, not
  // faces decided.
  EXPECT_EQ(verify.back(), (json{{"done", 3}, {"total", 3}, {"rejected", 1}}));
  EXPECT_EQ(count("ignored = 1 AND verified = 1 AND subject_id IS NULL"), 1);
  EXPECT_EQ(count("ignored = 0 AND verified = 1"), 1);
  EXPECT_EQ(count("verified = 0"), 1);

  // Only the photo that failed comes back; mended, it is scanned and leaves.
  clear_events();
  EXPECT_EQ(queue_names(), std::vector<std::string>{"broken.png"});
  // Still unreadable, the photo fails again: it gets its event, adds nothing to the reply and
  // stays unmarked for the next run.
  EXPECT_EQ(ok("detect_faces_all", "{}"), 0);
  EXPECT_EQ(events("faces:progress"), std::vector<std::string>{R"({"done":1,"found":0,"total":1})"});
  EXPECT_TRUE(events("faces:verify").empty());
  painted("broken.png", {});
  EXPECT_EQ(ok("detect_faces_all", "{}"), 0);
  EXPECT_EQ(column(id_of("broken.png"), "faces_scanned"), 1);
  // The run that mended the photo sent an event of its own, which has to go before the last run
  // can be shown to send none.
  clear_events();
  EXPECT_EQ(ok("detect_faces_all", "{}"), 0);
  EXPECT_TRUE(events("faces:progress").empty());
}

TEST_F(FaceScanTest, DetectionsOverNamedOrHiddenFacesCountButStoreNothing) {
  install_face_models();
  painted("pair.png", {2, 10});
  index_as_done();
  const std::string id = id_of("pair.png");
  auto image = app::decode_image_oriented((tmp() / "photos" / "pair.png").string());
  ASSERT_TRUE(image);
  // Running the pass directly gives the two row ids, so one can be named and the other hidden
  // before the command sees the same photo again.
  auto first = app::scan_item_faces(st(), st().db_path.string(), st().thumbs_dir.string(), id, std::move(*image), 1);
  ASSERT_TRUE(first && first->size() == 2);
  sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('00000000000000aa', 'human', 'Anna', 0)");
  sql("UPDATE faces SET subject_id = '00000000000000aa' WHERE id = '" + (*first)[0].row.id + "'");
  sql("UPDATE faces SET ignored = 1 WHERE id = '" + (*first)[1].row.id + "'");

  // The same picture gives the same boxes, so both detections meet a kept row. They count in the
  // reply, yet the ids below show that no row was replaced.
  EXPECT_EQ(ok("detect_faces_all", "{}"), 2);
  const auto rows = faces_of(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, (*first)[0].row.id);
  EXPECT_EQ(rows[1].id, (*first)[1].row.id);
  EXPECT_EQ(column(id, "faces_scanned"), 1);
  // Nothing waits for review, so the check asked nothing.
  EXPECT_TRUE(events("faces:verify").empty());
}

TEST_F(FaceScanTest, AFailedFacePassLeavesThePhotoUnmarkedAndTheEngineAlone) {
  // This embedder must load, or the command would stop before the first photo. The failure comes
  // inside the pass, so it costs only this photo, which still gets its progress event.
  install_face_models("face_embed_fail");
  painted("one.png", {2});
  index_as_done();
  const std::string id = id_of("one.png");

  StderrCapture err;
  EXPECT_EQ(ok("detect_faces_all", "{}"), 0);
  const std::string lines = err.text();
  EXPECT_NE(lines.find("detect_faces_all: " + id + ": "), std::string::npos) << lines;
  EXPECT_EQ(events("faces:progress"), std::vector<std::string>{R"({"done":1,"found":0,"total":1})"});
  EXPECT_EQ(column(id, "faces_scanned"), 0);
  EXPECT_EQ(count("1"), 0);
  EXPECT_FALSE(engine_touched());
}

TEST_F(FaceScanTest, AFaceEngineThatCannotLoadStopsTheScanBeforeAnyPhoto) {
  painted("one.png", {2});
  index_as_done();
  const std::string why = err("detect_faces_all", "{}");
  EXPECT_FALSE(why.empty());
  // The same text the engine gives any other user.
  auto again = app::ensure_face_engine(st());
  // No face model was installed, so asking for the engine directly fails as well and supplies the
  // text to compare with.
  ASSERT_FALSE(again);
  EXPECT_EQ(why, again.error().text());
  EXPECT_TRUE(events("faces:progress").empty());
  EXPECT_EQ(column(id_of("one.png"), "faces_scanned"), 0);
  EXPECT_FALSE(engine_touched());
}

TEST_F(FaceScanTest, AnEngineThatWillNotStartFailsTheScanButItsFacesAndMarksStay) {
  install_face_models();
  env_.set("LLAMA_STANDIN_FAIL", "exit");
  painted("one.png", {2});
  index_as_done();
  const std::string id = id_of("one.png");

  // The detection is over before the vision engine is started, so the error reaches the caller
  // after faces, marks and events are already in place.
  EXPECT_FALSE(err("detect_faces_all", "{}").empty());
  EXPECT_TRUE(engine_touched());
  EXPECT_EQ(events("faces:progress"), std::vector<std::string>{R"({"done":1,"found":1,"total":1})"});
  EXPECT_EQ(column(id, "faces_scanned"), 1);
  EXPECT_EQ(faces_of(id).size(), 1u);
  EXPECT_TRUE(events("faces:verify").empty());
}

TEST_F(FaceScanTest, ACancelLetsTheDetectionFinishAndSkipsTheCheck) {
  install_face_models();
  // With NO as the only answer, a check that ran in spite of the cancel would hide faces and break
  // the count of three below.
  answers({"NO"});
  painted("one.png", {2});
  painted("two.png", {2, 10});
  index_as_done();
  st().enrich_cancel_token()->store(true);

  EXPECT_EQ(ok("detect_faces_all", "{}"), 3);
  EXPECT_EQ(parsed("faces:progress").size(), 2u);
  EXPECT_EQ(column(id_of("one.png"), "faces_scanned"), 1);
  EXPECT_EQ(column(id_of("two.png"), "faces_scanned"), 1);
  // Every face stored and none checked.
  EXPECT_EQ(count("verified = 0 AND ignored = 0"), 3);
  EXPECT_TRUE(events("faces:verify").empty());
}

// ---- verify_faces

TEST_F(FaceScanTest, VerifyRepliesItsCountsAndHidesWhatTheModelRejects) {
  // "CANNOT TELL" contains the letters NO, yet must not hide a face, while "no." must, despite its
  // small letters and full stop.
  answers({"YES", "NO", "CANNOT TELL", "no."});
  add_item("photo", std::nullopt);
  std::vector<std::string> ids;
  for (int n = 0; n < 4; ++n) ids.push_back(add_face("photo", n));
  // Not in the queue: a named face, a hidden one and a region.
  const std::string named = add_face("photo", 10), hidden = add_face("photo", 11), region = add_face("photo", 12);
  sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('00000000000000aa', 'human', 'Anna', 0)");
  sql("UPDATE faces SET subject_id = '00000000000000aa' WHERE id = '" + named + "'");
  sql("UPDATE faces SET ignored = 1 WHERE id = '" + hidden + "'");
  sql("UPDATE faces SET embed_kind = 'region' WHERE id = '" + region + "'");

  // Four faces are asked about but checked is 3, because the unclear answer is left out. The
  // events still count to 4.
  EXPECT_EQ(run("verify_faces", "{}")->text, R"({"checked":3,"rejected":2})");
  const auto verify = parsed("faces:verify");
  ASSERT_EQ(verify.size(), 4u);
  // The running count after YES, NO, CANNOT TELL and "no.".
  const int rejected[] = {0, 1, 1, 2};
  for (size_t i = 0; i < verify.size(); ++i) {
    EXPECT_EQ(verify[i], (json{{"done", i + 1}, {"total", 4}, {"rejected", rejected[i]}})) << i;
  }
  // The ids are held by reference, so the vector must not grow once this table is built.
  struct Want {
    const std::string& id;
    bool verified, ignored;
  } wants[] = {{ids[0], true, false},  {ids[1], true, true},  {ids[2], false, false},
               {ids[3], true, true},   {named, false, false}, {hidden, false, true}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    // A bool turns into "1" or "0" here, which is how the two columns store it.
    EXPECT_EQ(count("id = '" + w.id + "' AND verified = " + std::to_string(w.verified) +
                    " AND ignored = " + std::to_string(w.ignored)),
              1);
  }
  EXPECT_EQ(count("id = '" + named + "' AND subject_id = '00000000000000aa'"), 1);
  EXPECT_EQ(count("id = '" + region + "' AND verified = 0 AND ignored = 0"), 1);
}

TEST_F(FaceScanTest, VerifyWithNothingToCheckStillStartsTheEngine) {
  EXPECT_EQ(run("verify_faces", "{}")->text, R"({"checked":0,"rejected":0})");
  // Unlike the library scan, which leaves the engine alone when it found no faces, this command
  // starts it before it knows whether anything waits.
  EXPECT_TRUE(engine_touched());
  EXPECT_TRUE(events("faces:verify").empty());
}

TEST_F(FaceScanTest, VerifyFailsWithTheEngineStartTextAndTouchesNothing) {
  env_.set("LLAMA_STANDIN_FAIL", "exit");
  add_item("photo", std::nullopt);
  add_face("photo", 0);
  const std::string why = err("verify_faces", "{}");
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(events("faces:verify").empty());
  EXPECT_EQ(count("verified = 0 AND ignored = 0"), 1);
}

TEST_F(FaceScanTest, ACancelDuringTheCheckLeavesTheRestUntouched) {
  answers({"NO"});
  add_item("photo", std::nullopt);
  for (int n = 0; n < 3; ++n) add_face("photo", n);
  // The cancel arrives while the first face's answer is being written up.
  const auto flag = st().enrich_cancel_token();
  // The flag is raised from inside the first progress event, so the loop has to look at it again
  // before the second face.
  st().events().subscribe([flag](const platform::Event& e) {
    if (e.name == "faces:verify") flag->store(true);
  });

  EXPECT_EQ(run("verify_faces", "{}")->text, R"({"checked":1,"rejected":1})");
  EXPECT_EQ(parsed("faces:verify").size(), 1u);
  EXPECT_EQ(count("verified = 1 AND ignored = 1"), 1);
  // The lone NO would repeat for later faces, so two rows still unhidden prove they were never
  // asked about.
  EXPECT_EQ(count("verified = 0 AND ignored = 0"), 2);
}

}  // namespace
}  // namespace tessiva::testing
