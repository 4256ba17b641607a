// People commands inside the process: the face record's JSON for values the
// catalog cannot hold, the four-permit limit of face crops under parallel
// requests, and the refresh after naming and renaming with a running engine
// (every item re-embedded with the new name). The page's view of the same
// commands is in people_commands_serve_test.cpp.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "app/media/face_crops.h"
#include "app/people/face_record.h"
#include "support/engine_library.h"
#include "support/media.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The whole JSON text is compared, so field order, spacing and number format are all pinned, not
// just the values. NaN and both infinities have no JSON form and must come out as null, the same
// text as a missing timestamp.
TEST(FaceRecordJson, FloatsAndMissingValues) {
  struct Case {
    const char* name;
    float x;
    std::optional<double> ts;
    std::string want_x, want_ts;
  } cases[] = {
      {"whole pixels keep a decimal", 40, std::nullopt, "40.0", "null"},
      {"shortest form of a 32-bit value", 0.1f, 0.1, "0.1", "0.1"},
      {"small and large values", 1.5e-7f, 1e21, "1.5e-7", "1e21"},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), "null",
       "null"},
      {"infinite", std::numeric_limits<float>::infinity(), -std::numeric_limits<double>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::FaceRow row;
    row.id = "00000000000000a1";
    // The quote inside the id must arrive escaped in the expected text, which shows that strings
    // are not pasted in raw.
    row.item_id = "it\"em";
    row.subject_id = "s1";
    // The float must be printed at its own precision: 0.1f widened to double first would read
    // 0.10000000149011612 instead of 0.1. The row's y is left unset and is expected as 0.0.
    row.x = c.x;
    row.w = 2.5f;
    row.h = 3;
    row.det_score = 0.5f;
    // The vector is filled in but has no place in the expected text: embeddings stay out of the
    // face list.
    row.vec = {1, 2, 3};
    row.ts_secs = c.ts;
    // Two names are supplied so that "Anna" can come only from looking up the row's own subject
    // id.
    const auto rec = app::FaceRecord::from_row(row, app::SubjectNames{{"s1", "Anna"}, {"s2", "Ben"}});
    const auto text = app::json_response_face_list({rec}).text;
    EXPECT_EQ(text, R"([{"id":"00000000000000a1","item_id":"it\"em","x":)" + c.want_x +
                        R"(,"y":0.0,"w":2.5,"h":3.0,"det_score":0.5,"embed_kind":"face","subject_id":"s1",)"
                        R"("subject_name":"Anna","auto_tagged":false,"ts_secs":)" +
                        c.want_ts + "}]");
  }
  EXPECT_EQ(app::json_response_face_list({}).text, "[]");
}

// Five cold crop requests for five photos: four jobs run, the fifth waits for
// a permit, and every request gets its whole crop.
TEST(FaceThumbLimit, FourJobsAtOnceAndTheFifthAfter) {
  testing::TempDir dir;
  const std::string db = (dir.path() / "catalog.db").string();
  const std::string thumbs = (dir.path() / "thumbs").string();
  std::vector<std::string> ids;
  {
    auto cat = core::Catalog::open(db);
    ASSERT_TRUE(cat) << cat.error().text();
    for (int i = 0; i < 5; ++i) {
      const fs::path ppm = dir.path() / ("p" + std::to_string(i) + ".ppm");
      const fs::path png = dir.path() / ("p" + std::to_string(i) + ".png");
      testing::write_ppm(ppm, 64, 48, std::vector<testing::Rgb>(64 * 48, {40 * i, 100, 200}));
      testing::run_tool({"convert", ppm.string(), "PNG24:" + png.string()});
      auto f = core::media_file_for_path(png.string());
      ASSERT_TRUE(f);
      ASSERT_TRUE(cat->insert_media(*f, 1700000000));
      core::FaceRow face;
      char id[17];
      // Sixteen hex digits plus the terminator fill the buffer exactly: i = 0 gives
      // 0000000000000040 and i = 4 gives 0000000000000044.
      std::snprintf(id, sizeof id, "%016x", 0x40 + i);
      face.id = id;
      face.item_id = f->id;
      face.x = 8;
      face.y = 8;
      face.w = 20;
      face.h = 20;
      face.vec = {1, 0};
      ASSERT_TRUE(cat->put_face(face));
      ids.push_back(id);
    }
  }
  std::counting_semaphore<4> limiter{4};
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, started = 0, most = 0;
  bool release = false;
  // Stands in for the blocking-work runner: it counts a job on entry, then holds it until the test
  // sets the release flag. The flag stays set, so the fifth job passes straight through when it
  // gets its permit.
  auto run_blocking = [&](std::function<Result<std::string>()> fn) {
    {
      std::unique_lock lock(mu);
      ++active;
      ++started;
      most = std::max(most, active);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    // The job runs with the mutex free; holding it here would make the crops run one after
    // another.
    auto r = fn();
    std::lock_guard lock(mu);
    --active;
    return r;
  };
  std::vector<std::future<Result<std::string>>> calls;
  // The async policy matters: a deferred call would not start before get(), and the started count
  // would never reach four.
  for (const auto& id : ids)
    calls.push_back(
        std::async(std::launch::async, [&, id] { return app::face_thumb_job(db, thumbs, id, limiter, run_blocking); }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 4; }));
    // While four jobs hold the permits, the fifth request waits.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return started > 4; }));
    // Set under the mutex, so a job between testing the flag and going to sleep cannot miss the
    // wake-up.
    release = true;
    cv.notify_all();
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().text();
    const auto px = testing::read_pixels(*r);
    EXPECT_EQ(px.width, 256);
    EXPECT_EQ(px.height, 256);
  }
  // The counters can be read without the mutex here, because get() has already waited for all five
  // calls to finish.
  EXPECT_EQ(most, 4);
  EXPECT_EQ(started, 5);
  // Four successful acquires prove that each permit was handed back, including the one the fifth
  // job reused.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.try_acquire());
}

class PeopleRefreshTest : public testing::EngineLibraryTest {
 protected:
  // Stores a face without a subject; the vector decides which faces count as look-alikes.
  void face(const std::string& id, const std::string& item, std::vector<float> vec) {
    core::FaceRow r;
    r.id = id;
    r.item_id = item;
    r.w = 120;
    r.vec = std::move(vec);
    auto ok = cat().put_face(r);
    ASSERT_TRUE(ok) << ok.error().text();
  }
  // Whether an embedding request from the `from`-th on carried `needle`.
  bool embedded_with(const std::string& needle, size_t from) {
    const auto inputs = embedding_inputs();
    for (size_t i = from; i < inputs.size(); ++i)
      if (inputs[i].dump().find(needle) != std::string::npos) return true;
    return false;
  }
};

TEST_F(PeopleRefreshTest, NamingAndRenamingReEmbedEveryItem) {
  add_item("beach", "sand and waves");
  add_item("hill", "a green hill");
  add_item("other", "a quiet street");
  face("0000000000000001", "beach", {1, 0});
  face("0000000000000002", "hill", {1, 0});  // a look-alike: propagation names it
  // At right angles to the other two vectors (dot product 0 against 1), so this face stays unnamed
  // and its item must not be embedded again.
  face("0000000000000003", "other", {0, 1});

  const json created =
      ok("create_subject_from_faces", R"({"faceIds":["0000000000000001"],"kind":"human","name":"Mira"})");
  // Counts the face given in the request; the look-alike named by propagation is not included,
  // though its item is re-embedded below.
  EXPECT_EQ(created["tagged_count"], 1);
  const std::string id = created["subject"]["id"];
  const auto inputs = embedding_inputs();
  // Two requests since the engine began also means that adding the three items sent none.
  ASSERT_EQ(inputs.size(), 2u);
  for (const auto& in : inputs) EXPECT_NE(in.dump().find("People: Mira"), std::string::npos) << in.dump();

  // Serves both as a count and as the index of the first request the rename sends.
  const size_t before = embedding_inputs().size();
  EXPECT_EQ(run("rename_subject", json{{"subjectId", id}, {"name", "Mirabel"}}.dump())->text, "null");
  // Both items, and only they, were embedded again with the new name.
  EXPECT_EQ(embedding_inputs().size(), before + 2);
  EXPECT_TRUE(embedded_with("sand and waves", before));
  EXPECT_TRUE(embedded_with("a green hill", before));
  // The longer name is needed here: "People: Mira" is a prefix of "People: Mirabel", so looking
  // for the old text would match either name.
  for (size_t i = before; i < embedding_inputs().size(); ++i)
    EXPECT_NE(embedding_inputs()[i].dump().find("People: Mirabel"), std::string::npos);
  const json hits = ok("search_media", R"({"query":"Mirabel","limit":10})");
  EXPECT_EQ(hits.size(), 2u);
}

}  // namespace
}  // namespace tessiva
