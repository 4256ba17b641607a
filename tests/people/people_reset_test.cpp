// The people reset inside the process, with the llama-server stand-in as the
// engine: every people list and name gone, also from the full-text index and
// from the meaning search (before and after the next back-fill), photos ready
// to be scanned for faces again, a running enrichment stopped first, and a
// failure part-way that leaves everything as it was.
#include <chrono>
#include <future>
#include <thread>

#include "app/people/people_reset.h"
#include "support/engine_library.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class PeopleResetTest : public testing::EngineLibraryTest {
 protected:
  void face(const std::string& id, const std::string& item, std::optional<std::string> subject = std::nullopt,
            bool ignored = false, std::vector<float> vec = {1, 0}) {
    core::FaceRow r;
    r.id = id;
    r.item_id = item;
    r.subject_id = std::move(subject);
    r.w = 120;
    r.vec = std::move(vec);
    r.ignored = ignored;
    auto ok = cat().put_face(r);
    ASSERT_TRUE(ok) << ok.error().text();
  }
  int64_t count(const std::string& query) {
    auto st = core::CatalogAccess::db(cat()).prepare(query);
    EXPECT_TRUE(st) << query;
    auto has = st->step();
    EXPECT_TRUE(has && *has) << query;
    auto v = st->int64(0);
    return v ? *v : -1;
  }
  std::string body_of(const std::string& id) {
    auto t = cat().item_search_text(id);
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : std::string();
  }
  // A unit vector of the stand-in's 64 dimensions.
  static std::vector<float> axis(size_t k) {
    std::vector<float> v(64, 0);
    v[k] = 1;
    return v;
  }
  std::vector<std::string> nearest(size_t k) {
    auto hits = cat().nearest_items(axis(k), 10);
    EXPECT_TRUE(hits) << hits.error().text();
    std::vector<std::string> ids;
    if (hits)
      for (const auto& h : *hits)
        if (h.score > 0.9f) ids.push_back(h.item_id);
    return ids;
  }
};

TEST_F(PeopleResetTest, ForgetsEveryNameAlsoForMeaningSearch) {
  add_item("beach", "sand and waves");
  add_item("street", "a quiet street", axis(1));
  face("0000000000000001", "beach");
  face("0000000000000002", "street", std::nullopt, /*ignored=*/true);
  face("0000000000000003", "street", std::nullopt, false, {0, 1});  // no look-alike of Mira
  sql("INSERT INTO face_rejections(face_id, subject_id) VALUES ('0000000000000003', 'someone')");
  sql("UPDATE media SET faces_scanned = 1");
  // The query and the item's text with the name are near; its text without
  // the name is not.
  sql("UPDATE media SET people_text = 'People: Mira' WHERE id = 'beach'");
  choose_vector("search_document: " + body_of("beach"), axis(0));
  sql("UPDATE media SET people_text = NULL WHERE id = 'beach'");
  const std::string plain_body = body_of("beach");
  choose_vector("search_document: " + plain_body, axis(2));
  choose_vector("search_query: Mira", axis(0));

  ok("create_subject_from_faces", R"({"faceIds":["0000000000000001"],"kind":"human","name":"Mira"})");
  ASSERT_EQ(nearest(0), (std::vector<std::string>{"beach"}));
  ASSERT_EQ(cat().fts_search("Mira", 10)->size(), 1u);

  EXPECT_EQ(run("reset_people", "{}")->text, "null");
  for (const auto& [command, args] :
       std::vector<std::pair<const char*, const char*>>{{"list_subjects", "{}"},
                                                        {"faces_for_item", R"({"itemId":"beach"})"},
                                                        {"ignored_faces", "{}"},
                                                        {"list_unassigned_faces", R"({"limit":10})"}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(run(command, args)->text, "[]");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces") + count("SELECT COUNT(*) FROM subjects") +
                count("SELECT COUNT(*) FROM face_rejections"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE people_text IS NOT NULL"), 0);
  EXPECT_TRUE(cat().fts_search("Mira", 10)->empty());
  // The vector made with the name is gone; the other item keeps its own.
  EXPECT_TRUE(nearest(0).empty());
  EXPECT_EQ(nearest(1), (std::vector<std::string>{"street"}));
  // Both photos wait for the next face scan.
  EXPECT_EQ(*cat().unscanned_image_count(), 2);
  EXPECT_EQ(ok("search_media", R"({"query":"Mira","limit":10})"), json::array());

  // The next back-fill embeds the item again, without the name.
  const size_t before = embedding_inputs().size();
  EXPECT_EQ(run("backfill_embeddings", "{}")->text, "1");
  const auto inputs = embedding_inputs();
  ASSERT_EQ(inputs.size(), before + 1);
  EXPECT_EQ(inputs.back().dump().find("Mira"), std::string::npos) << inputs.back().dump();
  EXPECT_EQ(nearest(2), (std::vector<std::string>{"beach"}));
  EXPECT_EQ(ok("search_media", R"({"query":"Mira","limit":10})"), json::array());
}

TEST_F(PeopleResetTest, AFailurePartWayChangesNothing) {
  add_item("beach", "sand and waves", axis(0));
  sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('5000000000000001', 'human', 'Mira', 1)");
  face("0000000000000001", "beach", "5000000000000001");
  sql("INSERT INTO face_rejections(face_id, subject_id) VALUES ('0000000000000001', 'someone')");
  sql("UPDATE media SET people_text = 'People: Mira', faces_scanned = 1");
  ASSERT_TRUE(cat().reindex_item("beach"));

  // Refused at the first step of the forgetting, and at the very last one.
  for (const char* trigger : {"BEFORE DELETE ON subjects", "BEFORE UPDATE OF faces_scanned ON media"}) {
    SCOPED_TRACE(trigger);
    sql(std::string("CREATE TRIGGER refuse ") + trigger + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    EXPECT_EQ(err("reset_people", "{}"), "sqlite: refused by test");
    sql("DROP TRIGGER refuse");
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM face_rejections"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE people_text = 'People: Mira'"), 1);
    EXPECT_EQ(*cat().fts_search("Mira", 10), (std::vector<std::string>{"beach"}));
    EXPECT_EQ(nearest(0), (std::vector<std::string>{"beach"}));
    EXPECT_EQ(*cat().unscanned_image_count(), 0);
  }
}

TEST_F(PeopleResetTest, StopsARunningEnrichmentFirst) {
  add_item("beach", "sand and waves");
  // Nothing runs: the cancel flag is left alone, so later scans are not stopped.
  face("0000000000000001", "beach");
  EXPECT_EQ(run("reset_people", "{}")->text, "null");
  EXPECT_FALSE(st().enrich_cancel_token()->load());
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 0);

  // A run that stops when asked, storing one last face as it goes: the reset
  // waits for it, so that face is forgotten too.
  face("0000000000000002", "beach");
  std::promise<void> holding;
  std::thread worker([&] {
    std::unique_lock lock(st().enrich_worker_mu);
    holding.set_value();
    const auto flag = st().enrich_cancel_token();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!flag->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    auto own = core::Catalog::open(st().db_path.string());
    ASSERT_TRUE(own);
    core::FaceRow last;
    last.id = "0000000000000003";
    last.item_id = "beach";
    last.vec = {1, 0};
    ASSERT_TRUE(own->put_face(last));
  });
  holding.get_future().wait();
  const auto stopped = app::reset_people(st(), 20s);
  worker.join();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 0);

  // A run that does not stop in time: nothing is reset.
  st().renew_enrich_cancel();
  face("0000000000000004", "beach");
  std::promise<void> held, release;
  std::thread stubborn([&] {
    std::unique_lock lock(st().enrich_worker_mu);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const auto refused = app::reset_people(st(), 100ms);
  release.set_value();
  stubborn.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "enrichment is still running; nothing was reset");
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 1);
}

}  // namespace
}  // namespace tessiva
