// update_media_text through the command table with the llama-server stand-in:
// an edit re-embeds the item's new full-text body; with the engine down the
// edit still stands and the old vector stays.
#include "app/engine/embed.h"
#include "support/engine_library.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using testing::EngineLibraryTest;
using testing::StderrCapture;
using json = nlohmann::json;

// Follows an item's stored embedding through an edit of its description made with
// update_media_text. Each test adds items, runs the backfill so that a vector exists, keeps a hex
// copy of it, then edits and compares. With the engine up, the vector must change and match the
// item's new search text; with the engine stopped, the vector must stay while the row and the
// full-text index carry the edit. The backfill has to come first, since stored_vector returns an
// empty string for an item without a vector.
class CaptionEngineTest : public EngineLibraryTest {
 protected:
  std::string stored_vector(const std::string& id) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT hex(vec) FROM embeddings WHERE item_id = ?1");
    if (!st || !st->bind(1, id)) return "";
    auto has = st->step();
    if (!has || !*has) return "";
    auto v = st->text(0);
    return v ? *v : "";
  }
  // The best match for the stand-in's vector of `body` sent as an item text.
  core::ScoredItem nearest_to_document(const std::string& body) {
    auto url = app::ensure_embedding_server(st());
    EXPECT_TRUE(url) << url.error().text();
    auto vec = app::embed_text(*st().http, url ? *url : "", body);
    EXPECT_TRUE(vec) << vec.error().text();
    // After a failed embedding a one-element vector stands in, so the test goes on to the query;
    // the failure itself is already recorded above.
    auto hits = cat().nearest_items(vec ? *vec : std::vector<float>{1}, 1);
    EXPECT_TRUE(hits && hits->size() == 1);
    return hits && !hits->empty() ? hits->front() : core::ScoredItem{};
  }
};

TEST_F(CaptionEngineTest, AnEditReEmbedsTheNewBody) {
  add_item("kayak", "red kayak on a calm lake");
  add_item("other", "a birthday cake with candles");
  ASSERT_EQ(ok("backfill_embeddings", "{}"), 2);
  const std::string before = stored_vector("kayak");

  EXPECT_TRUE(
      ok("update_media_text", json{{"id", "kayak"}, {"description", "snowy mountain cabin at dawn"}}.dump()).is_null());
  const auto body = cat().item_search_text("kayak");
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(embedding_inputs().back(), "search_document: " + **body);
  EXPECT_NE(stored_vector("kayak"), before);
  const auto best = nearest_to_document(**body);
  EXPECT_EQ(best.item_id, "kayak");
  EXPECT_GT(best.score, 0.99f);
}

TEST_F(CaptionEngineTest, WithTheEngineDownTheEditStillStands) {
  add_item("kayak", "red kayak on a calm lake");
  ASSERT_EQ(ok("backfill_embeddings", "{}"), 1);
  const std::string before = stored_vector("kayak");
  // Stopping comes before the edit, so that the edit cannot use the server the backfill left
  // running.
  stop_engine();
  env_.set("LLAMA_STANDIN_FAIL", "exit");

  StderrCapture cap;
  EXPECT_TRUE(ok("update_media_text", json{{"id", "kayak"}, {"description", "quokka selfie"}}.dump()).is_null());
  const std::string err = cap.text();
  // A search limited to position 0 makes this a prefix test, which leaves the rest of the server's
  // message free.
  EXPECT_EQ(err.rfind("update_media_text: engine unavailable, vector left stale: embedding server: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(stored_vector("kayak"), before);
  const auto row = cat().get_media("kayak");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->description, "quokka selfie");
  const auto found = cat().fts_search("quokka", 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<std::string>{"kayak"});
}

}  // namespace
}  // namespace tessiva
