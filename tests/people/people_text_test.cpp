// People text of items with the llama-server stand-in as the embedding
// server: the names and their order, the full-text row, the re-embedding, and
// an engine that is down or a request that fails leaving the text current.
#include "app/people/people_text.h"

#include "app/engine/embed.h"
#include "support/engine_library.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using testing::EngineLibraryTest;
using testing::StderrCapture;
using json = nlohmann::json;

class PeopleTextTest : public EngineLibraryTest {
 protected:
  void subject(const std::string& id, const std::string& name) {
    sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('" + id + "', 'human', '" + name + "', 0)");
  }
  void face(const std::string& id, const std::string& item, std::optional<std::string> subject, bool ignored = false) {
    core::FaceRow r;
    r.id = id;
    r.item_id = item;
    r.subject_id = std::move(subject);
    r.ignored = ignored;
    r.vec = {1, 0};
    auto ok = cat().put_face(r);
    ASSERT_TRUE(ok) << ok.error().text();
  }
  std::optional<std::string> people_text(const std::string& item) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT people_text FROM media WHERE id = ?1");
    EXPECT_TRUE(st && st->bind(1, item));
    auto has = st->step();
    EXPECT_TRUE(has && *has);
    auto v = st->opt_text(0);
    return v ? *v : std::nullopt;
  }
  std::vector<std::string> found(const std::string& query) {
    auto ids = cat().fts_search(query, 10);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : std::vector<std::string>{};
  }
  bool has_vector(const std::string& item) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT count(*) FROM embeddings WHERE item_id = ?1");
    EXPECT_TRUE(st && st->bind(1, item));
    auto has = st->step();
    return has && *has && *st->int64(0) == 1;
  }
};

TEST_F(PeopleTextTest, NamesInStoringOrderOncePerNameText) {
  subject("s_anna", "Anna");
  subject("s_rex", "Rex");
  subject("s_sam1", "Sam");
  subject("s_sam2", "Sam");
  struct Case {
    const char* item;
    std::vector<std::pair<std::optional<std::string>, bool>> faces;  // subject, ignored
    std::optional<std::string> want;
  } cases[] = {
      {"anna_rex", {{"s_anna", false}, {"s_rex", false}, {"s_anna", false}}, "People: Anna, Rex"},
      {"two_sams", {{"s_sam1", false}, {"s_sam2", false}}, "People: Sam"},
      {"gone_subject", {{"s_gone", false}, {"s_rex", false}}, "People: Rex"},
      {"nobody", {{std::nullopt, false}, {std::nullopt, true}}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    add_item(c.item, "a day at the lake");
    for (const auto& [s, ignored] : c.faces) {
      char id[17];
      std::snprintf(id, sizeof id, "%016x", ++n);
      face(id, c.item, s, ignored);
    }
    sql(std::string("UPDATE media SET people_text = 'People: Stale' WHERE id = '") + c.item + "'");
    ASSERT_TRUE(cat().reindex_item(c.item));
    auto r = app::update_people_text(cat(), c.item);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(people_text(c.item), c.want);
    // The full-text row follows: the old line is gone.
    EXPECT_TRUE(found("Stale").empty());
  }
  EXPECT_EQ(found("Anna"), std::vector<std::string>{"anna_rex"});
  // An item that is not in the catalog: nothing to do, no error.
  EXPECT_TRUE(app::update_people_text(cat(), "missing"));
  EXPECT_TRUE(found("missing").empty());
}

TEST_F(PeopleTextTest, ACommandsResyncReEmbedsTheSearchText) {
  add_item("photo", "a day at the lake");
  subject("s_anna", "Anna");
  subject("s_rex", "Rex");
  face("0000000000000001", "photo", "s_anna");
  face("0000000000000002", "photo", "s_rex");
  ASSERT_TRUE(app::resync_item_text(st(), "photo"));
  EXPECT_EQ(people_text("photo"), "People: Anna, Rex");
  const auto body = cat().item_search_text("photo");
  ASSERT_TRUE(body && *body);
  EXPECT_NE((*body)->find("People: Anna, Rex"), std::string::npos);
  ASSERT_FALSE(embedding_inputs().empty());
  EXPECT_EQ(embedding_inputs().back(), "search_document: " + **body);
  EXPECT_TRUE(has_vector("photo"));
  // A search for the pet's name finds the photo.
  const json cards = ok("search_media", R"({"query":"Rex","limit":500})");
  EXPECT_EQ(card_ids(cards), std::vector<std::string>{"photo"});

  // The item-road form with an address in hand: same text, same request.
  const size_t before = embedding_inputs().size();
  auto url = app::ensure_embedding_server(st());
  ASSERT_TRUE(url) << url.error().text();
  ASSERT_TRUE(app::resync_people_text_and_reembed(st().db_path.string(), *st().http, *url, "photo"));
  ASSERT_EQ(embedding_inputs().size(), before + 1);
  EXPECT_EQ(embedding_inputs().back(), "search_document: " + **body);
  // A missing item is not embedded and not an error.
  ASSERT_TRUE(app::resync_people_text_and_reembed(st().db_path.string(), *st().http, *url, "missing"));
  EXPECT_EQ(embedding_inputs().size(), before + 1);
}

TEST_F(PeopleTextTest, WithTheEngineDownTheNamesAreStillFound) {
  add_item("photo", "a day at the lake");
  subject("s_anna", "Anna");
  subject("s_rex", "Rex");
  face("0000000000000001", "photo", "s_anna");
  face("0000000000000002", "photo", "s_rex");
  env_.set("LLAMA_STANDIN_FAIL", "exit");
  StderrCapture cap;
  ASSERT_TRUE(app::resync_item_text(st(), "photo"));
  const std::string err = cap.text();
  EXPECT_EQ(err.rfind("resync_item_text: engine unavailable, vector left stale for photo: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(people_text("photo"), "People: Anna, Rex");
  EXPECT_FALSE(has_vector("photo"));
  // A subject's name is searched in the full text alone, without the engine.
  const json cards = ok("search_media", R"({"query":"Rex","limit":500})");
  EXPECT_EQ(card_ids(cards), std::vector<std::string>{"photo"});

  // The item road's form: a failed request is reported and is no failure.
  app::HttpClient http;
  StderrCapture cap2;
  ASSERT_TRUE(app::resync_people_text_and_reembed(st().db_path.string(), http, "http://127.0.0.1:9", "photo"));
  const std::string err2 = cap2.text();
  EXPECT_EQ(err2.rfind("resync_people_text_and_reembed: failed for photo: local AI engine embeddings request failed: ",
                       0),
            0u)
      << err2;
}

// The one refresh every path uses: the names are written before the embedding
// is asked for, an embedding failure is handed back with the old vector kept,
// and an item without a search text worth embedding is never sent.
TEST_F(PeopleTextTest, TheRefreshHandsBackAnEmbeddingFailureAndKeepsTheOldVector) {
  add_item("photo", "a day at the lake");
  subject("s_anna", "Anna");
  face("0000000000000001", "photo", "s_anna");
  std::vector<std::string> sent;
  const std::vector<float> vec = {0.6f, 0.8f};
  auto embed_ok = [&](const std::string& text) -> Result<std::vector<float>> {
    sent.push_back(text);
    return vec;
  };
  auto stored = app::refresh_people_text(cat(), "photo", embed_ok);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_FALSE(*stored);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("People: Anna"), std::string::npos) << "the names are written before the text is embedded";
  EXPECT_TRUE(has_vector("photo"));

  subject("s_rex", "Rex");
  face("0000000000000002", "photo", "s_rex");
  auto failed = app::refresh_people_text(
      cat(), "photo", [](const std::string&) -> Result<std::vector<float>> { return Error::message("engine down"); });
  ASSERT_TRUE(failed) << failed.error().text();
  ASSERT_TRUE(*failed);
  EXPECT_EQ((*failed)->text(), "engine down");
  EXPECT_EQ(people_text("photo"), "People: Anna, Rex");
  EXPECT_TRUE(has_vector("photo")) << "the old vector stays";

  sent.clear();
  auto missing = app::refresh_people_text(cat(), "missing", embed_ok);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(sent.empty()) << "nothing to embed for an item that is not there";
}

}  // namespace
}  // namespace tessiva
