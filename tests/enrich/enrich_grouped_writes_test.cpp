// A run stores its finished items a few at a time, and every event of the run
// waits until the items before it are committed: the page hears of the items
// in queue order, each "done" names an item the catalog already holds, a
// refused group write announces nothing it did not keep, and a slow photo
// does not keep the previous photo's "done" back.
#include <algorithm>
#include <mutex>
#include <thread>

#include "app/enrich/enrich_run.h"
#include "support/catalog_access.h"
#include "support/enrich_run.h"

namespace tessiva {
namespace {

using testing::EnrichRunTest;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Long enough that in these tests only the group's size and the run's own
// steps (its end, a stop) decide when a group is written.
constexpr std::chrono::hours NEVER{24};

// One event as the page received it, with what the catalog held right then.
struct Seen {
  std::string name;
  std::string id;
  bool done = false;           // a "done" progress event of an item
  bool stored = false;         // that item was stored done (or its failure recorded) at that moment
  int64_t items_done = -1;     // items the catalog held done at that moment
};

class GroupedWritesTest : public EnrichRunTest {
 protected:
  void TearDown() override {
    if (listener_) st().events().unsubscribe(listener_);
    EnrichRunTest::TearDown();
  }

  // `n` photos, indexed; their ids in queue order.
  std::vector<std::string> photos(int n) {
    const fs::path dir = tmp() / "photos";
    for (int i = 0; i < n; ++i) photo(dir / ("p" + std::to_string(i) + ".jpg"), i % 2 ? "#2255aa" : "#aa5522");
    index(dir);
    auto queue = cat().pending_batch(core::MediaKind::Image, 100);
    EXPECT_TRUE(queue && queue->size() == static_cast<size_t>(n));
    std::vector<std::string> ids;
    if (queue)
      for (const auto& f : *queue) ids.push_back(f.id);
    return ids;
  }

  // Records every progress and stage event of items in `ids`, reading the
  // catalog on a connection of its own at each item's "done".
  void watch(const std::vector<std::string>& ids) {
    ids_ = ids;
    listener_ = st().events().subscribe([this](const platform::Event& e) {
      if (e.name != "enrich:progress" && e.name != "enrich:stage") return;
      const json p = json::parse(e.payload_json);
      Seen s{e.name, p["id"].get<std::string>()};
      const auto at = std::find(ids_.begin(), ids_.end(), s.id);
      if (at == ids_.end()) return;
      s.done = e.name == "enrich:progress" && p["done"] == (at - ids_.begin()) + 1;
      if (s.done) {
        auto other = core::Catalog::open(st().db_path.string());
        EXPECT_TRUE(other) << other.error().text();
        if (other) {
          auto r = other->get_media(s.id);
          s.stored = r && *r && (*r)->status != core::MediaStatus::Pending;
          auto stats = other->stats();
          s.items_done = stats ? stats->done : -1;
        }
      }
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
    });
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void forget_seen() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // The items' progress events as "<index>:start" and "<index>:done".
  std::vector<std::string> progress_order() {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      if (s.name != "enrich:progress") continue;
      const auto at = std::find(ids_.begin(), ids_.end(), s.id) - ids_.begin();
      out.push_back(std::to_string(at) + (s.done ? ":done" : ":start"));
    }
    return out;
  }

  std::vector<std::string> ids_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  uint64_t listener_ = 0;
};

TEST_F(GroupedWritesTest, EventsComeInQueueOrderAndEachDoneIsAlreadyStored) {
  struct Case {
    const char* name;
    size_t max_items;
    std::vector<int64_t> want_items_done;  // items stored when each item's "done" arrives
  };
  const Case cases[] = {
      {"groups of three", 3, {3, 3, 3, 6, 6, 6}},
      {"one at a time", 1, {1, 2, 3, 4, 5, 6}},
      {"the run's end writes a group not yet full", 8, {6, 6, 6, 6, 6, 6}},
  };
  const std::vector<std::string> ids = photos(6);
  watch(ids);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("UPDATE media SET status = 'pending', description = NULL"));
    forget_seen();
    clear_events();
    app::RunInputs in = run_inputs();
    in.grouping.max_items = c.max_items;
    in.grouping.max_age = NEVER;
    app::run_enrichment_worker(in);

    EXPECT_EQ(progress_order(), (std::vector<std::string>{"0:start", "0:done", "1:start", "1:done", "2:start",
                                                          "2:done", "3:start", "3:done", "4:start", "4:done",
                                                          "5:start", "5:done"}));
    // Each item's stages come between its own start and its own "done".
    std::string current;
    std::vector<int64_t> items_done;
    for (const auto& s : seen()) {
      if (s.name == "enrich:stage") {
        EXPECT_EQ(s.id, current) << "a stage outside its item's own events";
      } else if (s.done) {
        EXPECT_TRUE(s.stored) << s.id << " announced done before it was stored";
        items_done.push_back(s.items_done);
        current.clear();
      } else {
        current = s.id;
      }
    }
    EXPECT_EQ(items_done, c.want_items_done);
    EXPECT_EQ(parsed("enrich:done"), std::vector<json>{json::parse(R"({"total":6,"done":6,"cancelled":false})")});
    for (const auto& id : ids) {
      EXPECT_EQ(row(id).status, core::MediaStatus::Done) << id;
      EXPECT_NE(fts_body(id).find("A red kayak drifts on a calm lake."), std::string::npos) << fts_body(id);
    }
  }
}

TEST_F(GroupedWritesTest, ARefusedGroupWriteKeepsWhatCameBeforeAndAnnouncesNothingElse) {
  struct Case {
    const char* name;
    size_t refused;  // the item whose write the catalog refuses
    uint64_t want_done;
  };
  const Case cases[] = {
      {"first item of the first group", 0, 0},
      {"inside the first group", 1, 1},
      {"inside the last group", 4, 4},
  };
  const std::vector<std::string> ids = photos(5);
  watch(ids);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec(
        "UPDATE media SET status = 'pending', description = NULL, attempts = 0;"
        "CREATE TRIGGER refuse BEFORE UPDATE OF status ON media WHEN NEW.status = 'done' AND OLD.id = '" +
        ids[c.refused] + "' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
    forget_seen();
    clear_events();
    app::RunInputs in = run_inputs();
    in.grouping.max_items = 3;
    in.grouping.max_age = NEVER;
    app::run_enrichment_worker(in);

    const json want_end = {{"total", 5}, {"done", c.want_done}, {"cancelled", false}};
    EXPECT_EQ(parsed("enrich:done"), std::vector<json>{want_end});
    const auto progress = parsed("enrich:progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["id"], "");
    EXPECT_EQ(progress.back()["done"], c.want_done);
    EXPECT_EQ(progress.back()["caption"], "the disk is full: sqlite: database or disk is full");
    // Only stored items were announced done, and nothing of the items after
    // the refused one reached the page; the refused one was only started.
    uint64_t announced = 0;
    for (const auto& s : seen()) {
      const size_t at = static_cast<size_t>(std::find(ids.begin(), ids.end(), s.id) - ids.begin());
      EXPECT_LE(at, c.refused) << s.name << " of item " << at;
      if (!s.done) continue;
      EXPECT_TRUE(s.stored) << s.id;
      ++announced;
    }
    EXPECT_EQ(announced, c.want_done);
    const auto order = progress_order();
    EXPECT_EQ(std::count(order.begin(), order.end(), std::to_string(c.refused) + ":start"), 1);
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(i);
      const core::MediaRow r = row(ids[i]);
      if (i < c.refused) {
        EXPECT_EQ(r.status, core::MediaStatus::Done);
        continue;
      }
      // Understood or not, an item from the refused one on is as it was.
      EXPECT_EQ(r.status, core::MediaStatus::Pending);
      EXPECT_EQ(r.description, std::nullopt);
      EXPECT_EQ(column(ids[i], "attempts"), 0);
    }
    EXPECT_FALSE(st().enrich_running.load());
    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("DROP TRIGGER refuse;"));
  }
}

TEST_F(GroupedWritesTest, TheItemsBeforeAnAudioFileAreStoredBeforeItStarts) {
  // A photo, then an audio file that fails at once (no whisper-cli). Groups
  // are written by size and age only past this test's length.
  photo(tmp() / "mixed" / "p.jpg");
  testing::write_file(tmp() / "mixed" / "tone.wav", "RIFF not really a recording");
  st().tools.whisper_cli = tmp() / "no-such-whisper-cli";
  index(tmp() / "mixed");
  const std::string pic = id_of("p.jpg"), tone = id_of("tone.wav");
  std::mutex mu;
  std::vector<std::string> at_audio_start;  // the two rows' states when the audio file is announced
  const uint64_t listener = st().events().subscribe([&](const platform::Event& e) {
    if (e.name != "enrich:progress") return;
    const json p = json::parse(e.payload_json);
    if (p["id"] != tone || p["done"] != 1) return;
    auto other = core::Catalog::open(st().db_path.string());
    ASSERT_TRUE(other);
    std::lock_guard lock(mu);
    for (const auto& id : {pic, tone}) {
      auto status = other->item_status(id);
      at_audio_start.push_back(status && *status ? std::string(core::to_text(**status)) : "(none)");
    }
  });
  app::RunInputs in = run_inputs();
  in.grouping.max_age = NEVER;
  app::run_enrichment_worker(in);
  st().events().unsubscribe(listener);

  // The audio file's own events go out as they happen: the photo is stored
  // by then, the audio file not yet worked on.
  std::lock_guard lock(mu);
  EXPECT_EQ(at_audio_start, (std::vector<std::string>{"done", "pending"}));
  EXPECT_EQ(row(tone).status, core::MediaStatus::Error);
  EXPECT_EQ(parsed("enrich:done"), std::vector<json>{json::parse(R"({"total":2,"done":2,"cancelled":false})")});
}

// A cancel tells the page at once that the run is over. The photos finished
// before it are still stored, but their held events stay unsaid: a late
// "done" would show the page a run in progress again.
TEST_F(GroupedWritesTest, ACancelStoresTheFinishedPhotosAndAnnouncesNothingAfterIt) {
  const std::vector<std::string> ids = photos(3);
  watch(ids);
  // The third photo's vision request, the engine's third, hangs.
  chat_script(json::array({{{"from_request", 3}, {"head_delay_ms", 60000}}}));
  app::RunInputs in = run_inputs();
  in.grouping.max_items = 100;
  in.grouping.max_age = NEVER;  // only the run's stop writes the group
  std::thread worker([in] { app::run_enrichment_worker(in); });
  const std::string third = row(ids[2]).path;
  // Every event is held behind the first two photos, so the road's own log
  // line tells when the third is being worked on.
  const bool third_started =
      wait_until([&] { return !log_lines("item: opening " + third).empty(); }, std::chrono::seconds(60));
  EXPECT_TRUE(third_started);
  EXPECT_EQ(row(ids[0]).status, core::MediaStatus::Pending);  // still held
  // Only the first photo's start passed: nothing was held yet.
  const std::vector<std::string> before_cancel = {"0:start"};
  EXPECT_EQ(progress_order(), before_cancel);
  ASSERT_TRUE(run("cancel_enrichment", "{}"));
  worker.join();

  EXPECT_EQ(row(ids[0]).status, core::MediaStatus::Done);
  EXPECT_EQ(row(ids[1]).status, core::MediaStatus::Done);
  EXPECT_EQ(row(ids[2]).status, core::MediaStatus::Pending);
  EXPECT_EQ(progress_order(), before_cancel) << "an event of the run after its cancel";
  EXPECT_EQ(events("enrich:done"), std::vector<std::string>{R"({"total":0,"done":0,"cancelled":true})"});
}

TEST_F(GroupedWritesTest, ASlowPhotoDoesNotKeepThePreviousOnesDoneBack) {
  const std::vector<std::string> ids = photos(2);
  watch(ids);
  // The second photo's vision request, the engine's second, hangs.
  chat_script(json::array({{{"from_request", 2}, {"head_delay_ms", 60000}}}));
  ASSERT_TRUE(run("start_enrichment", "{}"));
  const auto done_seen = [&](size_t i) {
    for (const auto& s : seen())
      if (s.done && s.id == ids[i]) return true;
    return false;
  };
  // The first photo's "done" arrives while the second is still described.
  const std::vector<std::string> want = {"0:start", "0:done", "1:start"};
  EXPECT_TRUE(wait_until([&] { return progress_order() == want; }, std::chrono::seconds(30)))
      << ::testing::PrintToString(progress_order());
  EXPECT_TRUE(done_seen(0));
  EXPECT_FALSE(done_seen(1));
  EXPECT_EQ(row(ids[0]).status, core::MediaStatus::Done);
  ASSERT_TRUE(run("cancel_enrichment", "{}"));
  wait_worker_exit();
  EXPECT_EQ(row(ids[1]).status, core::MediaStatus::Pending);
}

}  // namespace
}  // namespace tessiva
