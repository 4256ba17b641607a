// The enrichment run through the command table with the llama-server
// stand-in: the queue order, events and counts, rows written done, failure
// accounting by kind, cancellation, one worker at a time, time limits, the
// seconds per photo, search after a run and photo positions as cameras write
// them.
#include <atomic>
#include <sstream>
#include <thread>

#include "app/base/clock.h"
#include "app/base/http_client.h"
#include "app/engine/embed.h"
#include "app/engine/engine.h"
#include "app/enrich/enrich_run.h"
#include "app/enrich/pipeline_version.h"
#include "app/enrich/queue_commands.h"
#include "support/data_url.h"
#include "support/enrich_run.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using testing::EnrichRunTest;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(SecsPerPhoto, BlendsWithAValidStoredValue) {
  struct Case {
    double measured;
    std::optional<std::string> stored;
    std::string want;
  };
  const Case cases[] = {
      {20, "10", "16.000"}, {20, "abc", "20.000"},        {20, "0", "20.000"},
      {20, "-3", "20.000"}, {20, std::nullopt, "20.000"}, {12.3456, std::nullopt, "12.346"},
      {1, " 5", "1.000"},   {2, "1e1", "5.200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    EXPECT_EQ(app::next_secs_per_photo(c.measured, c.stored), c.want);
  }
}

TEST(ItemLimits, GaveUpTextsInWholeMinutes) {
  EXPECT_EQ(app::gave_up_text(app::item_time_limit(core::MediaKind::Video)), "gave up on this file after 240 minutes");
  EXPECT_EQ(app::gave_up_text(app::item_time_limit(core::MediaKind::Image)), "gave up on this file after 6 minutes");
  EXPECT_EQ(app::gave_up_text(app::item_time_limit(core::MediaKind::Audio)), "gave up on this file after 6 minutes");
}

TEST_F(EnrichRunTest, PhotosAreDescribedAndWrittenDone) {
  const fs::path dir = tmp() / "photos";
  photo(dir / "one.jpg", "#aa2222", {"-DateTimeOriginal=2021:07:04 18:30:00"});
  photo(dir / "two.jpg", "#2222aa");
  index(dir);
  const std::string one = id_of("one.jpg"), two = id_of("two.jpg");
  const int64_t before = app::now_unix();
  run_to_end();

  const auto progress = parsed("enrich:progress");
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(
      events("enrich:progress")[0],
      R"({"done":0,"total":2,"id":"","path":"","filename":"","kind":"","caption":null,"gps":null,"captured":null})");
  // Each item is announced before and after, with the same position and time.
  EXPECT_EQ(progress[1]["done"], 0);
  EXPECT_EQ(progress[1]["id"], one);
  EXPECT_EQ(progress[1]["caption"], nullptr);
  EXPECT_EQ(progress[1]["captured"], 1625423400);
  EXPECT_EQ(progress[2]["done"], 1);
  EXPECT_EQ(progress[2]["caption"], "A red kayak drifts on a calm lake.");
  EXPECT_EQ(progress[2]["captured"], 1625423400);
  EXPECT_EQ(progress[3]["id"], two);
  EXPECT_EQ(progress[4]["done"], 2);
  EXPECT_EQ(parsed("enrich:done"), std::vector<json>{json::parse(R"({"total":2,"done":2,"cancelled":false})")});
  EXPECT_FALSE(st().enrich_running.load());

  for (const auto& id : {one, two}) {
    SCOPED_TRACE(id);
    const core::MediaRow r = row(id);
    EXPECT_EQ(r.status, core::MediaStatus::Done);
    EXPECT_EQ(r.description, "A red kayak drifts on a calm lake.");
    EXPECT_EQ(r.transcript, "KAYAK RENTALS");
    EXPECT_EQ(r.model, "quarrow-local-vision-engine");
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_GE(r.updated_unix, before);
    EXPECT_EQ(column(id, "attempts"), 0);
    EXPECT_EQ(column(id, "pipeline_version"), app::PIPELINE_VERSION);
    EXPECT_NE(fts_body(id).find("A red kayak drifts on a calm lake."), std::string::npos) << fts_body(id);
  }
  EXPECT_EQ(row(one).captured_unix, 1625423400);
  auto secs = cat().get_meta("perf.secs_per_photo");
  ASSERT_TRUE(secs && *secs);
  EXPECT_TRUE(app::parse_secs_per_photo(**secs)) << **secs;

  // The stages of the photo road, in order, for every photo.
  std::vector<std::string> labels;
  for (const auto& s : parsed("enrich:stage"))
    if (s["id"] == one) labels.push_back(s["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Describing the photo", "Reading its details"}));

  // A run over an empty queue still reports its start and its end.
  clear_events();
  run_to_end();
  EXPECT_EQ(
      events("enrich:progress"),
      std::vector<std::string>{
          R"({"done":0,"total":0,"id":"","path":"","filename":"","kind":"","caption":null,"gps":null,"captured":null})"});
  EXPECT_EQ(events("enrich:done"), std::vector<std::string>{R"({"total":0,"done":0,"cancelled":false})"});
}

TEST_F(EnrichRunTest, AfterTheItemsTheModelLooksAgainAtFacesWaitingForReview) {
  // Two detections wait for review, each with its crop; the model calls the
  // first a face and the second not one.
  const std::string yes_id = "00000000000000a1", no_id = "00000000000000a2";
  fs::create_directories(st().thumbs_dir);
  for (const auto& id : {yes_id, no_id}) {
    core::FaceRow f;
    f.id = id;
    f.item_id = "item";
    f.w = f.h = 50;
    f.det_score = 0.9f;
    f.vec = {1, 0, 0};
    ASSERT_TRUE(cat().put_face(f));
    testing::run_tool(
        {"convert", "-size", "32x32", "xc:#c08060", (st().thumbs_dir / ("face-" + id + ".jpg")).string()});
  }
  chat_script(json::array({{{"match", "Could this be a human person's face"}, {"reply", "YES"}}}));
  std::atomic<int> asked{0};
  // The verdicts follow the order the pass asks in; the second answer is NO.
  const auto sub = st().events().subscribe([&](const platform::Event& e) {
    if (e.name == "faces:verify" && asked.fetch_add(1) == 0)
      chat_script(json::array({{{"match", "Could this be a human person's face"}, {"reply", "NO"}}}));
  });
  run_to_end();
  st().events().unsubscribe(sub);

  auto verdicts = core::CatalogAccess::db(cat()).prepare("SELECT id, ignored, verified FROM faces ORDER BY id");
  ASSERT_TRUE(verdicts);
  std::vector<std::string> rows;
  for (;;) {
    auto has = verdicts->step();
    ASSERT_TRUE(has);
    if (!*has) break;
    rows.push_back(*verdicts->text(0) + "|" + std::to_string(*verdicts->int64(1)) + "|" +
                   std::to_string(*verdicts->int64(2)));
  }
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(rows, (std::vector<std::string>{yes_id + "|0|1", no_id + "|1|1"}));
  EXPECT_EQ(events("enrich:done"), std::vector<std::string>{R"({"total":0,"done":0,"cancelled":false})"});
}

TEST_F(EnrichRunTest, EngineFailuresNeverCountAnAttemptOtherFailuresDo) {
  // A broken photo in a folder whose name holds "engine" is a file failure,
  // however its error text reads; an HTTP 500 from the engine is not.
  const fs::path dir = tmp() / "Engineering";
  photo(dir / "fine.jpg");
  fs::create_directories(dir);
  testing::write_file(dir / "broken.jpg", "\xff\xd8\xff this is no photo");
  index(dir);
  const std::string fine = id_of("fine.jpg"), broken = id_of("broken.jpg");
  chat_script(json::array({{{"status", 500}}}));

  for (int run_no = 1; run_no <= 4; ++run_no) {
    SCOPED_TRACE("run " + std::to_string(run_no));
    run_to_end();
    const core::MediaRow f = row(fine);
    EXPECT_EQ(f.status, core::MediaStatus::Error);
    EXPECT_EQ(f.error.value_or("").rfind("local AI engine HTTP 500", 0), 0u) << f.error.value_or("");
    EXPECT_EQ(column(fine, "attempts"), 0);
    const core::MediaRow b = row(broken);
    EXPECT_EQ(b.status, core::MediaStatus::Error);
    EXPECT_EQ(b.error.value_or("").rfind("decode " + (dir / "broken.jpg").string() + ": ", 0), 0u)
        << b.error.value_or("");
    EXPECT_EQ(column(broken, "attempts"), std::min(run_no, 3));
  }
  // After three file failures the broken photo left the queue; the engine
  // failure is still waiting.
  auto queue = cat().pending_batch(std::nullopt, 10);
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->front().id, fine);
  const auto done = parsed("enrich:done").back();
  EXPECT_EQ(done["total"], 1);
  EXPECT_EQ(done["done"], 1);

  // The engine comes back: the next run writes the photo done, attempts 0.
  chat_script(json::array());
  run_to_end();
  EXPECT_EQ(row(fine).status, core::MediaStatus::Done);
  EXPECT_EQ(row(fine).error, std::nullopt);
}

TEST_F(EnrichRunTest, APhotoWhosePixelsCannotBeReadKeepsItsExifDateAndPosition) {
  // The camera's EXIF is intact; everything after its metadata segments is
  // lost (no frame header, no scan), so no decoder can show a pixel.
  const fs::path dir = tmp() / "card";
  photo(dir / "cut.jpg", "#446688",
        {"-DateTimeOriginal=2008:10:11 12:13:14", "-GPSLatitude=60 10 12", "-GPSLatitudeRef=N", "-GPSLongitude=24 56 0",
         "-GPSLongitudeRef=E"});
  photo(dir / "bare.jpg");
  for (const char* name : {"cut.jpg", "bare.jpg"}) {
    const std::string whole = testing::read_file(dir / name);
    size_t at = 2;  // after the start of image: keep the APPn segments only
    while (at + 4 <= whole.size() && static_cast<unsigned char>(whole[at]) == 0xff &&
           (static_cast<unsigned char>(whole[at + 1]) & 0xf0) == 0xe0)
      at += 2 + ((static_cast<unsigned char>(whole[at + 2]) << 8) | static_cast<unsigned char>(whole[at + 3]));
    testing::write_file(dir / name, whole.substr(0, at) + "\xff\xd9");
  }
  index(dir);
  const std::string cut = id_of("cut.jpg"), bare = id_of("bare.jpg");
  run_to_end();

  const core::MediaRow r = row(cut);
  EXPECT_EQ(r.status, core::MediaStatus::Error);
  EXPECT_EQ(r.error.value_or("").rfind("decode " + (dir / "cut.jpg").string() + ": ", 0), 0u) << r.error.value_or("");
  EXPECT_EQ(column(cut, "attempts"), 1);
  EXPECT_EQ(r.captured_unix, 1223727194);
  ASSERT_TRUE(r.gps_lat && r.gps_lon);
  EXPECT_NEAR(*r.gps_lat, 60 + 10 / 60.0 + 12 / 3600.0, 1e-6);
  EXPECT_NEAR(*r.gps_lon, 24 + 56 / 60.0, 1e-6);
  // The month it was taken in finds it, as the grid's month heading does.
  EXPECT_EQ(ok("filter_item_ids", R"({"filter":"date:2008-10"})"), json::array({cut}));
  EXPECT_NE(fts_body(cut).find("2008"), std::string::npos) << fts_body(cut);
  // A failed photo without metadata keeps its file dates.
  EXPECT_EQ(row(bare).status, core::MediaStatus::Error);
  EXPECT_EQ(row(bare).captured_unix, std::nullopt);
  EXPECT_EQ(row(bare).gps_lat, std::nullopt);
}

// Five photos; the third one's description hangs until the run is cancelled.
class EnrichCancelTest : public EnrichRunTest {
 protected:
  void SetUp() override {
    EnrichRunTest::SetUp();
    dir_ = tmp() / "five";
    for (int i = 1; i <= 5; ++i) photo(dir_ / ("p" + std::to_string(i) + ".jpg"));
    index(dir_);
    // In queue order, which is the order the folder walk catalogued them in.
    auto queue = cat().pending_batch(core::MediaKind::Image, 10);
    ASSERT_TRUE(queue && queue->size() == 5u);
    for (const auto& f : *queue) ids_.push_back(f.id);
    // Item 3's vision request, the engine's third, hangs.
    chat_script(json::array({{{"from_request", 3}, {"head_delay_ms", 60000}}}));
  }
  // Waits until the third photo is being described.
  void wait_third_described() {
    ASSERT_TRUE(wait_until([&] {
      for (const auto& s : parsed("enrich:stage"))
        if (s["id"] == ids_[2] && s["label"] == "Describing the photo") return true;
      return false;
    }));
  }
  size_t progress_events_of(const std::string& id) {
    size_t n = 0;
    for (const auto& p : parsed("enrich:progress")) n += p["id"] == id;
    return n;
  }

  fs::path dir_;
  std::vector<std::string> ids_;
};

TEST_F(EnrichCancelTest, ACancelDuringTheThirdItemLeavesItUntouched) {
  ASSERT_TRUE(run("start_enrichment", "{}"));
  wait_third_described();
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("cancel_enrichment", "{}"));
  wait_worker_exit();
  // Well before the hung request would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(30));

  // Only the cancel's own "enrich:done"; none from the run.
  EXPECT_EQ(events("enrich:done"), std::vector<std::string>{R"({"total":0,"done":0,"cancelled":true})"});
  EXPECT_EQ(row(ids_[0]).status, core::MediaStatus::Done);
  EXPECT_EQ(row(ids_[1]).status, core::MediaStatus::Done);
  for (size_t i = 2; i < 5; ++i) {
    SCOPED_TRACE(i);
    const core::MediaRow r = row(ids_[i]);
    EXPECT_EQ(r.status, core::MediaStatus::Pending);
    EXPECT_EQ(r.description, std::nullopt);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(column(ids_[i], "attempts"), 0);
  }
  EXPECT_EQ(progress_events_of(ids_[2]), 1u);  // announced, never finished
  EXPECT_EQ(progress_events_of(ids_[3]), 0u);
  EXPECT_FALSE(st().enrich_running.load());
  // The two photos measured still count.
  auto secs = cat().get_meta("perf.secs_per_photo");
  EXPECT_TRUE(secs && *secs);
}

TEST_F(EnrichCancelTest, AStartRightAfterACancelRunsTheRestOnce) {
  ASSERT_TRUE(run("start_enrichment", "{}"));
  wait_third_described();
  ASSERT_TRUE(run("cancel_enrichment", "{}"));
  chat_script(json::array());
  auto again = run("start_enrichment", "{}");
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(wait_until([&] { return events("enrich:done").size() == 2; }));
  wait_worker_exit();

  EXPECT_EQ(events("enrich:done")[1], R"({"total":3,"done":3,"cancelled":false})");
  for (const auto& id : ids_) EXPECT_EQ(row(id).status, core::MediaStatus::Done) << id;
  // Item 3 was announced by each run once, and finished once.
  size_t finished = 0;
  for (const auto& p : parsed("enrich:progress")) finished += p["id"] == ids_[2] && !p["caption"].is_null();
  EXPECT_EQ(progress_events_of(ids_[2]), 3u);
  EXPECT_EQ(finished, 1u);
  EXPECT_TRUE(!st().enrich_running.load());
}

TEST_F(EnrichRunTest, StartRefusalsAndACancelDuringTheEngineWait) {
  photo(tmp() / "one" / "a.jpg");
  index(tmp() / "one");
  // The engine cannot start: the error comes back unchanged, and the next
  // start is allowed.
  env_.set("LLAMA_STANDIN_FAIL", "exit");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string e = err("start_enrichment", "{}");
    EXPECT_EQ(e.rfind("embedding server: engine server on port ", 0), 0u) << e;
  }
  EXPECT_FALSE(st().enrich_running.load());
  EXPECT_EQ(st().enrich_generation.load(), 0u);

  // A slow engine start: a second start meanwhile is refused; a cancel during
  // the wait means that start runs nothing, and a start after the cancel is
  // the only run.
  env_.unset("LLAMA_STANDIN_FAIL");
  env_.set("LLAMA_STANDIN_LOAD_MS", "5000");  // the refusal and the cancel land during the load
  std::optional<Result<app::JsonText>> a, b;
  std::thread start_a([&] { a.emplace(run("start_enrichment", "{}")); });
  ASSERT_TRUE(wait_until([&] { return st().enrich_running.load(); }));
  EXPECT_EQ(err("start_enrichment", "{}"), "A run is already in progress.");
  ASSERT_TRUE(run("cancel_enrichment", "{}"));
  std::thread start_b([&] { b.emplace(run("start_enrichment", "{}")); });
  start_a.join();
  start_b.join();
  ASSERT_TRUE(*a) << a->error().text();
  ASSERT_TRUE(*b) << b->error().text();
  ASSERT_TRUE(wait_until([&] { return events("enrich:done").size() == 2; }));
  wait_worker_exit();

  size_t run_starts = 0;
  for (const auto& p : parsed("enrich:progress")) run_starts += p["id"] == "";
  EXPECT_EQ(run_starts, 1u) << "one worker only";
  EXPECT_EQ(events("enrich:done"), (std::vector<std::string>{R"({"total":0,"done":0,"cancelled":true})",
                                                             R"({"total":1,"done":1,"cancelled":false})"}));
  EXPECT_EQ(row(id_of("a.jpg")).status, core::MediaStatus::Done);
  EXPECT_FALSE(st().enrich_running.load());
}

// The worker called directly, with limits and paths a test can set.
class EnrichWorkerTest : public EnrichRunTest {
 protected:
  app::RunInputs inputs() { return run_inputs(); }
};

TEST_F(EnrichWorkerTest, AnItemPastItsTimeLimitIsRecordedAndNeverWrittenLater) {
  photo(tmp() / "slow" / "slow.jpg");
  index(tmp() / "slow");
  const std::string id = id_of("slow.jpg");
  chat_script(json::array({{{"head_delay_ms", 1500}}}));
  app::RunInputs in = inputs();
  in.limits.other = std::chrono::milliseconds(300);
  app::run_enrichment_worker(in);

  EXPECT_EQ(row(id).status, core::MediaStatus::Error);
  EXPECT_EQ(row(id).error, "gave up on this file after 0 minutes");
  EXPECT_EQ(column(id, "attempts"), 1);
  EXPECT_EQ(log_lines("item: TIMED OUT - slow.jpg").size(), 1u);
  EXPECT_EQ(events("enrich:done"), std::vector<std::string>{R"({"total":1,"done":1,"cancelled":false})"});
  // The abandoned road has long stopped by the time the engine answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  EXPECT_EQ(row(id).status, core::MediaStatus::Error);
  EXPECT_EQ(row(id).description, std::nullopt);
}

TEST_F(EnrichWorkerTest, ACatalogThatCannotBeOpenedEndsTheRunAtOnce) {
  app::RunInputs in = inputs();
  in.road.db_path = tmp();  // a folder, not a database
  app::run_enrichment_worker(in);
  const auto progress = parsed("enrich:progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["id"], "");
  EXPECT_EQ(progress[0]["total"], 0);
  EXPECT_EQ(progress[0]["caption"].get<std::string>().rfind("catalog open failed: ", 0), 0u) << progress[0];
  EXPECT_TRUE(events("enrich:done").empty());
  EXPECT_FALSE(st().enrich_running.load());
}

TEST_F(EnrichWorkerTest, AnOutdatedRunNeitherAnnouncesItsEndNorClearsTheFlag) {
  photo(tmp() / "x" / "x.jpg");
  index(tmp() / "x");
  app::RunInputs in = inputs();
  st().enrich_generation.fetch_add(1);  // a newer start took over meanwhile
  app::run_enrichment_worker(in);
  EXPECT_TRUE(events("enrich:done").empty());
  EXPECT_TRUE(st().enrich_running.load());
  EXPECT_EQ(row(id_of("x.jpg")).status, core::MediaStatus::Done);
  st().enrich_running.store(false);
}

TEST_F(EnrichRunTest, AnItemRemovedWhileItIsDescribedStaysRemoved) {
  photo(tmp() / "gone" / "gone.jpg");
  index(tmp() / "gone");
  const std::string id = id_of("gone.jpg");
  // The file is removed from the library while the model looks at it.
  const uint64_t listener = st().events().subscribe([&](const platform::Event& e) {
    if (e.name != "enrich:stage" || e.payload_json.find("Describing the photo") == std::string::npos) return;
    auto other = core::Catalog::open(st().db_path.string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->delete_item_rows(id));
  });
  run_to_end();
  st().events().unsubscribe(listener);
  EXPECT_TRUE(cat().get_media(id) && !*cat().get_media(id));
  EXPECT_EQ(fts_body(id), "(none)");  // no full-text row brought back
  auto hits = cat().fts_search("kayak", 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(events("enrich:done"), std::vector<std::string>{R"({"total":1,"done":1,"cancelled":false})"});
}

TEST_F(EnrichRunTest, SecondsPerPhotoBlendWithTheStoredFigure) {
  photo(tmp() / "s" / "s.jpg");
  index(tmp() / "s");
  ASSERT_TRUE(cat().set_meta("perf.secs_per_photo", "1000"));
  run_to_end();
  auto secs = cat().get_meta("perf.secs_per_photo");
  ASSERT_TRUE(secs && *secs);
  // 0.4 × 1000 plus a fraction of the few seconds one stand-in photo takes.
  const double v = std::stod(**secs);
  EXPECT_GE(v, 400.0);
  EXPECT_LT(v, 410.0);
  EXPECT_EQ((*secs)->size() - (*secs)->find('.'), 4u) << **secs;
}

TEST_F(EnrichRunTest, SearchFindsTheDescriptionByWordAndByMeaning) {
  photo(tmp() / "lake" / "lake.jpg");
  photo(tmp() / "lake" / "other.jpg");
  index(tmp() / "lake");
  const std::string id = id_of("lake.jpg");
  run_to_end();

  auto by_word = ok("search_media", json{{"query", "kayak rentals"}, {"limit", 10}}.dump());
  EXPECT_EQ(card_ids(by_word).size(), 2u);

  // The stored vector is the embedding of the item's full-text body: a query
  // that the engine maps onto that vector finds the item by meaning alone.
  auto body = cat().item_search_text(id);
  ASSERT_TRUE(body && *body);
  auto url = app::ensure_embedding_server(st());
  ASSERT_TRUE(url) << url.error().text();
  auto vec = app::embed_text(*st().http, *url, **body);
  ASSERT_TRUE(vec) << vec.error().text();
  choose_vector("search_query: zebra crossing", *vec);
  auto by_meaning = ok("search_media", json{{"query", "zebra crossing"}, {"limit", 10}}.dump());
  ASSERT_FALSE(by_meaning.empty());
  EXPECT_EQ(by_meaning[0]["id"], id);
  EXPECT_EQ(by_meaning[0]["description"], "A red kayak drifts on a calm lake.");
}

TEST_F(EnrichRunTest, PhotoPositionsAsCamerasWriteThem) {
  struct Case {
    std::string name;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"south-west-below-sea.jpg",
       {"-GPSLatitude=33 52 7.68", "-GPSLatitudeRef=S", "-GPSLongitude=151 12 33.48", "-GPSLongitudeRef=W",
        "-GPSAltitude=12.5", "-GPSAltitudeRef=1"}},
      {"north-east-no-altitude.jpg",
       {"-GPSLatitude=59 54 7.38", "-GPSLatitudeRef=N", "-GPSLongitude=10 45 1.2345", "-GPSLongitudeRef=E"}},
      {"decimal-minutes.jpg",
       {"-GPSLatitude=48 51.4", "-GPSLatitudeRef=N", "-GPSLongitude=2 21.0833", "-GPSLongitudeRef=E", "-GPSAltitude=35",
        "-GPSAltitudeRef=0"}},
      {"south-east.jpg",
       {"-GPSLatitude=0 30 0", "-GPSLatitudeRef=S", "-GPSLongitude=179 59 59.99", "-GPSLongitudeRef=E"}},
  };
  const fs::path dir = tmp() / "gps";
  for (const auto& c : cases) photo(dir / c.name, "#446688", c.tags);
  index(dir);
  run_to_end();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = testing::run_tool(
        {"exiftool", "-n", "-s3", "-Composite:GPSLatitude", "-Composite:GPSLongitude", (dir / c.name).string()});
    std::istringstream in(out);
    double lat = 0, lon = 0;
    ASSERT_TRUE(in >> lat >> lon) << out;
    const core::MediaRow r = row(id_of(c.name));
    ASSERT_TRUE(r.gps_lat && r.gps_lon);
    EXPECT_NEAR(*r.gps_lat, lat, 1e-6);
    EXPECT_NEAR(*r.gps_lon, lon, 1e-6);
    // The run announced the same position.
    for (const auto& p : parsed("enrich:progress")) {
      if (p["id"] != r.id) continue;
      EXPECT_NEAR(p["gps"][0].get<double>(), lat, 1e-6);
      EXPECT_NEAR(p["gps"][1].get<double>(), lon, 1e-6);
    }
  }
  EXPECT_EQ(ok("geo_media", "{}").size(), cases.size());
}

// A run tells the page an item is done only once the item is stored: the
// catalog is read, on its own connection, from inside the event itself.
TEST_F(EnrichRunTest, AnItemAnnouncedDoneIsAlreadyInTheCatalog) {
  const fs::path dir = tmp() / "photos";
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) photo(dir / name);
  index(dir);
  std::mutex mu;
  std::vector<std::string> announced, stored_at_event;
  const uint64_t listener = st().events().subscribe([&](const platform::Event& e) {
    if (e.name != "enrich:progress") return;
    const json p = json::parse(e.payload_json);
    if (p["id"] == "" || p["caption"].is_null()) return;
    auto cat = core::Catalog::open(st().db_path.string());
    auto r = cat ? cat->get_media(p["id"].get<std::string>()) : decltype(cat->get_media(""))(cat.error());
    std::lock_guard lock(mu);
    announced.push_back(p["id"]);
    if (r && *r && (*r)->status == core::MediaStatus::Done && (*r)->description) stored_at_event.push_back(p["id"]);
  });
  run_to_end();
  st().events().unsubscribe(listener);
  std::lock_guard lock(mu);
  EXPECT_EQ(announced.size(), 4u);
  EXPECT_EQ(stored_at_event, announced);
}

// The model's picture of each photo sent in a run, decoded.
std::vector<std::pair<int, int>> sent_sizes(const std::vector<json>& records, const fs::path& dir) {
  std::vector<std::pair<int, int>> out;
  for (const auto& r : records) {
    if (r.value("path", "") != "/v1/chat/completions") continue;
    const auto img = testing::data_url_image(r["body"]["messages"][0]["content"][0]["image_url"]["url"], dir);
    out.emplace_back(img.width(), img.height());
  }
  return out;
}

// Without a face or an animal engine nobody needs a photo's own pixels: the
// model's picture is read shrunk while it is decoded, at exactly the size the
// whole photo would give, turned upright, and the passes are reported as
// failed (the face pass) and skipped (the animal pass on the CPU tier).
TEST_F(EnrichRunTest, APhotoNobodyNeedsWholeIsReadAtTheModelsSizeOnly) {
  const fs::path dir = tmp() / "photos";
  fs::create_directories(dir);
  testing::run_tool({"convert", "-size", "1601x1201", "gradient:red-blue", "-quality", "90", (dir / "a.jpg").string()});
  // Stored 1601 wide and turned a quarter by its EXIF tag: upright it is tall.
  testing::run_tool({"convert", "-size", "1601x1201", "gradient:green-white", "-quality", "90",
                     (dir / "b.jpg").string()});
  testing::run_tool({"exiftool", "-q", "-n", "-overwrite_original", "-Orientation=6", (dir / "b.jpg").string()});
  index(dir);
  run_to_end();
  EXPECT_TRUE(engine_on_cpu());
  // 1601 x 1201 fitted into 640: 640 x 480 (480.1 rounded), whole or shrunk.
  auto sizes = sent_sizes(testing::read_records(record_), tmp());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{480, 640}, {640, 480}}));
  EXPECT_EQ(log_lines("item: decoded 1601x1201").size(), 1u);
  EXPECT_EQ(log_lines("item: decoded 1201x1601").size(), 1u);
  EXPECT_EQ(log_lines("item: animal pass skipped (no GPU)").size(), 2u);
  EXPECT_EQ(log_lines("item: face pass starting").size(), 2u);
  EXPECT_EQ(log_lines("item: FACE PASS GAVE UP - ").size(), 2u);
  for (const char* name : {"a.jpg", "b.jpg"}) EXPECT_EQ(row(id_of(name)).status, core::MediaStatus::Done) << name;
}

}  // namespace
}  // namespace tessiva
