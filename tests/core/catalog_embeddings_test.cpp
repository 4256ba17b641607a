// Stored item embeddings, nearest and similar items, and what is left to embed.
#include <gtest/gtest.h>

#include "support/catalog.h"

using namespace tessiva;
using namespace tessiva::core;
using namespace tessiva::testing;

namespace {

// Checks how item vectors are stored, ranked against a query or another item, and found to be
// missing. Vectors go in through put; the storage test reads the raw bytes back with stored, while
// the ranking tests compare ids in result order. A vector is scaled to length 1 and kept as signed
// bytes, so its direction counts and its length does not. The text to embed is built from a media
// row alone, so its test needs no catalog.
class Embeddings : public CatalogTest {
 protected:
  void put(const std::string& id, std::vector<float> v) {
    auto r = cat().put_embedding(id, v);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Uses EXPECT because ASSERT returns without a value, which a function with a result cannot do.
  std::vector<int8_t> stored(const std::string& id) {
    auto st = db().prepare("SELECT dim, vec FROM embeddings WHERE item_id = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, id));
    auto has = st->step();
    EXPECT_TRUE(has && *has);
    EXPECT_EQ(*st->int64(0), static_cast<int64_t>(st->blob_view(1).size()));
    auto b = st->blob_view(1);
    // Copied out because SQLite releases the column's memory when the statement ends with this
    // function.
    return std::vector<int8_t>(b.begin(), b.end());
  }
};

}  // namespace

TEST_F(Embeddings, StoresTheQuantisedVector) {
  put("a", {3, 4});
  // The length of (3, 4) is 5, so the parts become 0.6 * 127 = 76.2 and 0.8 * 127 = 101.6, rounded
  // to 76 and 102.
  EXPECT_EQ(stored("a"), (std::vector<int8_t>{76, 102}));
  put("zero", {0, 0, 0});
  EXPECT_EQ(stored("zero"), (std::vector<int8_t>{0, 0, 0}));
  put("empty", {});
  EXPECT_TRUE(stored("empty").empty());
  // A second vector replaces the first.
  put("a", {0, -2});
  EXPECT_EQ(stored("a"), (std::vector<int8_t>{0, -127}));
  EXPECT_EQ(*cell("SELECT COUNT(*) FROM embeddings WHERE item_id = 'a'"), "1");
}

TEST_F(Embeddings, NearestItemsBestFirstTiesInReadOrder) {
  put("east", {1, 0});
  put("north", {0, 1});
  put("east2", {2, 0});
  put("northeast", {1, 1});
  put("long", {1, 0, 0});  // another length: never a candidate

  struct Case {
    const char* name;
    std::vector<float> query;
    size_t k;
    std::vector<std::string> want;
  };
  // For the query (1, 0), east and east2 are both stored as (127, 0) and tie, northeast as (90,
  // 90) comes next, and north scores 0 but is still listed: there is no minimum score.
  const Case cases[] = {
      {"all, ties in the order rows were read", {1, 0}, 10, {"east", "east2", "northeast", "north"}},
      {"cut", {1, 0}, 2, {"east", "east2"}},
      {"k zero", {1, 0}, 0, {}},
      {"other direction", {0, 3}, 1, {"north"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cat().nearest_items(c.query, c.k);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ids_of(*r), c.want);
  }
  auto zero = cat().nearest_items(std::vector<float>{0, 0}, 10);
  ASSERT_TRUE(zero);
  // Dividing by the query's zero length would give NaN, which equals nothing and would fail here.
  for (const auto& hit : *zero) EXPECT_EQ(hit.score, 0.0f);
}

TEST_F(Embeddings, EmptyTableAndBadRows) {
  auto none = cat().nearest_items(std::vector<float>{1, 2}, 10);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  auto sim = cat().similar_items("x", 10);
  ASSERT_TRUE(sim) << sim.error().text();
  EXPECT_TRUE(sim->empty());

  // A vector stored as text fails the scan rather than being skipped.
  exec("INSERT INTO embeddings(item_id, dim, vec) VALUES ('t', 2, 'ab')");
  // The text is two bytes long and so agrees with its dim of 2; the column's type alone makes the
  // row unreadable.
  auto bad = cat().nearest_items(std::vector<float>{1, 2}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("sqlite: ", 0), 0u) << bad.error().text();
}

TEST_F(Embeddings, SimilarItemsLeaveTheItemOut) {
  put("me", {1, 0.1f});
  put("twin", {1, 0.1f});
  put("close", {1, 0.5f});
  put("far", {0, 1});

  struct Case {
    const char* name;
    const char* id;
    size_t k;
    std::vector<std::string> want;
  };
  // The item ties with its twin for the best score, so its own row must not use up one of the k
  // places: k = 1 still gives twin. Seen from far, close has the larger second part and wins.
  const Case cases[] = {
      {"k above the count", "me", 10, {"twin", "close", "far"}},
      {"k respected after removing the item", "me", 2, {"twin", "close"}},
      {"k one", "me", 1, {"twin"}},
      {"k zero", "me", 0, {}},
      {"from another item", "far", 1, {"close"}},
      {"unknown item", "nobody", 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cat().similar_items(c.id, c.k);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ids_of(*r), c.want);
  }
}

TEST_F(Embeddings, SimilarItemsWithOnlyItsOwnVector) {
  put("alone", {1, 2, 3});
  auto r = cat().similar_items("alone", 5);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
}

TEST_F(Embeddings, SimilarItemsQueryFromAnOtherLengthRow) {
  // The first row read fixes the candidate length; the item's own vector of
  // another length still serves as the query over the common prefix.
  put("a", {1, 0});
  put("b", {0, 1});
  put("me", {0, 1, 0});
  auto r = cat().similar_items("me", 5);
  ASSERT_TRUE(r) << r.error().text();
  // The first two parts of the query are (0, 1), which match b fully and a not at all.
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"b", "a"}));
}

TEST(EmbeddingText, PiecesJoinedByLineFeeds) {
  struct Case {
    const char* name;
    std::optional<std::string> description, transcript;
    std::optional<double> lat, lon;
    const char* want;
  };
  // An absent piece adds nothing, but a present empty one still brings its line feed. Coordinates
  // need both halves.
  const Case cases[] = {
      {"everything", "A dog", "woof", 51.5074, -0.1278, "A dog\nwoof\n51.5074,-0.1278"},
      {"whole numbers have no fraction", {}, {}, 45, 7.25, "45,7.25"},
      {"empty description still counts", "", "a", {}, {}, "\na"},
      {"empty description alone", "", {}, {}, {}, ""},
      {"latitude without longitude", "x", {}, 10, {}, "x"},
      {"nothing", {}, {}, {}, {}, ""},
      {"no exponent for tiny values", {}, {}, 0.0000001, -1e-7, "0.0000001,-0.0000001"},
      {"no trimming", " a ", "b\n", {}, {}, " a \nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaRow r;
    r.description = c.description;
    r.transcript = c.transcript;
    r.gps_lat = c.lat;
    r.gps_lon = c.lon;
    EXPECT_EQ(embedding_text(r), c.want);
  }
}

TEST_F(Embeddings, MissingEmbeddingsAreDoneItemsWithText) {
  add({.id = "needs", .status = "done", .description = "a cat"});
  add({.id = "has", .status = "done", .description = "a dog"});
  add({.id = "pending", .status = "pending", .description = "text"});
  add({.id = "empty", .status = "done", .description = ""});
  add({.id = "letter", .status = "done", .description = "", .transcript = "x"});
  add({.id = "place", .status = "done", .lat = 1, .lon = 2});
  put("has", {1, 0});
  auto r = cat().media_missing_embeddings();
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> got = ids_of(*r);
  std::sort(got.begin(), got.end());
  // The item "empty" is done but its text is "", so there is nothing to embed; "place" qualifies
  // by its coordinates alone. The ids are sorted above, so the order of the listing is not tested.
  EXPECT_EQ(got, (std::vector<std::string>{"letter", "needs", "place"}));
  for (const auto& row : *r) {
    if (row.id == "letter") {
      EXPECT_EQ(embedding_text(row), "\nx");
    }
  }
}
