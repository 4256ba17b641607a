// An item's search text and the rewrite of its one full-text row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "core/catalog.h"
#include "support/catalog_access.h"

using namespace tessiva;
using namespace tessiva::core;
using tessiva::testing::TempDir;

namespace {

// Month lines use local time; the tests pin it so they read the same anywhere.
class SearchText : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    auto cat = Catalog::open(dir_ / "catalog.db");
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
  }
  void TearDown() override {
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  struct Item {
    std::string path = "/photos/Summer/beach.jpg";
    std::string filename = "beach.jpg";
    std::optional<int64_t> created, modified, captured;
    std::optional<std::string> description, transcript, people;
    std::optional<double> lat, lon;
  };

  void insert(const std::string& id, const Item& it) {
    auto r = core::CatalogAccess::db(*cat_).run(
        "INSERT INTO media(id, source, kind, path, filename, bytes, created_unix, modified_unix, captured_unix, "
        "description, transcript, people_text, gps_lat, gps_lon, status, updated_unix) "
        "VALUES (?1, 'local', 'image', ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'pending', 0)",
        id, it.path, it.filename, it.created, it.modified, it.captured, it.description, it.transcript, it.people,
        it.lat, it.lon);
    ASSERT_TRUE(r) << r.error().text();
  }

  std::vector<std::string> fts_rows(const std::string& id) {
    std::vector<std::string> out;
    auto st = core::CatalogAccess::db(*cat_).prepare("SELECT body FROM media_fts WHERE id = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, id));
    while (*st->step()) out.push_back(*st->text(0));
    return out;
  }

  // Rows written so far become those of a catalog made before the table of
  // where each item's full-text rows are: it is dropped, and the next open
  // builds it again from the full-text table.
  void reopen_as_older_catalog() {
    ASSERT_TRUE(core::CatalogAccess::db(*cat_).exec("DROP TABLE fts_rowids"));
    cat_.reset();
    auto cat = Catalog::open(dir_ / "catalog.db");
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
  }

  TempDir dir_;
  std::optional<Catalog> cat_;
  std::optional<std::string> old_tz_;
};

constexpr int64_t JULY_2024 = 1720000000;   // 2024-07-03 09:46:40 UTC
constexpr int64_t MARCH_2021 = 1615000000;  // 2021-03-06 03:06:40 UTC

}  // namespace

TEST_F(SearchText, LinesFollowTheStoredFields) {
  struct Case {
    const char* name;
    Item item;
    std::string want;
  };
  auto with = [](auto f) {
    Item it;
    f(it);
    return it;
  };
  const Case cases[] = {
      {"modified time gives the month", with([](Item& i) { i.modified = JULY_2024; }), "2024 July\nbeach.jpg\nSummer"},
      {"capture time wins over file times", with([](Item& i) {
         i.modified = JULY_2024;
         i.created = JULY_2024;
         i.captured = MARCH_2021;
       }),
       "2021 March\nbeach.jpg\nSummer"},
      {"creation time is the last resort", with([](Item& i) { i.created = MARCH_2021; }),
       "2021 March\nbeach.jpg\nSummer"},
      {"no time, no month line", Item{}, "beach.jpg\nSummer"},
      {"every line present", with([](Item& i) {
         i.modified = JULY_2024;
         i.description = "a dog on the sand";
         i.transcript = "look at him go";
         i.lat = 51.5074;
         i.lon = -0.1278;
         i.people = "Ana, Rex";
       }),
       "2024 July\nbeach.jpg\nSummer\na dog on the sand\nlook at him go\n51.5074,-0.1278\nAna, Rex"},
      {"empty description keeps its empty line", with([](Item& i) {
         i.description = "";
         i.transcript = "hi";
       }),
       "beach.jpg\nSummer\n\nhi"},
      {"latitude alone gives no coordinates", with([](Item& i) { i.lat = 10.5; }), "beach.jpg\nSummer"},
      {"whole and tiny coordinates have no exponent", with([](Item& i) {
         i.lat = 48.0;
         i.lon = 0.0000001;
       }),
       "beach.jpg\nSummer\n48,0.0000001"},
      {"file at the root has no folder line", with([](Item& i) { i.path = "/beach.jpg"; }), "beach.jpg"},
      {"bare name has no folder line", with([](Item& i) { i.path = "beach.jpg"; }), "beach.jpg"},
      {"a backslash is part of a folder name", with([](Item& i) { i.path = "/a/b\\c/beach.jpg"; }), "beach.jpg\nb\\c"},
      {"empty file name keeps its line", with([](Item& i) {
         i.filename = "";
         i.people = "Ana";
       }),
       "\nSummer\nAna"},
      {"non-ASCII names pass through", with([](Item& i) {
         i.path = "/fotos/Über Straße/ß.jpg";
         i.filename = "ß.jpg";
       }),
       "ß.jpg\nÜber Straße"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "item" + std::to_string(n++);
    insert(id, c.item);
    auto text = cat_->item_search_text(id);
    ASSERT_TRUE(text) << text.error().text();
    ASSERT_TRUE(*text);
    EXPECT_EQ(**text, c.want);
  }
}

TEST_F(SearchText, MissingItemIsAbsentAndBadColumnIsAnError) {
  auto none = cat_->item_search_text("nope");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  insert("blob", Item{});
  ASSERT_TRUE(core::CatalogAccess::db(*cat_).run("UPDATE media SET transcript = x'0102' WHERE id = 'blob'"));
  auto bad = cat_->item_search_text("blob");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "sqlite: column transcript is not text");
  // The failed re-index writes nothing.
  ASSERT_FALSE(cat_->reindex_item("blob"));
  EXPECT_TRUE(fts_rows("blob").empty());
}

TEST_F(SearchText, ReindexKeepsOneRowPerItem) {
  Item it;
  it.modified = JULY_2024;
  insert("a", it);
  ASSERT_TRUE(cat_->reindex_item("a"));
  ASSERT_TRUE(core::CatalogAccess::db(*cat_).run("UPDATE media SET description = 'sunset' WHERE id = 'a'"));
  ASSERT_TRUE(cat_->reindex_item("a"));
  EXPECT_EQ(fts_rows("a"), std::vector<std::string>{"2024 July\nbeach.jpg\nSummer\nsunset"});

  // Found by the month, the year and the start of the folder name.
  for (const char* q : {"jul*", "2024*", "sum*", "sunset"}) {
    SCOPED_TRACE(q);
    auto st = core::CatalogAccess::db(*cat_).prepare("SELECT id FROM media_fts WHERE media_fts MATCH ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, q));
    auto has = st->step();
    ASSERT_TRUE(has && *has);
    EXPECT_EQ(*st->text(0), "a");
  }

  // An id without a media row leaves its old full-text row alone.
  ASSERT_TRUE(core::CatalogAccess::db(*cat_).run("INSERT INTO media_fts(id, body) VALUES ('gone', 'old words')"));
  ASSERT_TRUE(cat_->reindex_item("gone"));
  ASSERT_TRUE(cat_->reindex_item("never"));
  EXPECT_EQ(fts_rows("gone"), std::vector<std::string>{"old words"});
  EXPECT_TRUE(fts_rows("never").empty());
}

TEST_F(SearchText, BatchReindexMatchesOneByOne) {
  Item it;
  it.modified = JULY_2024;
  insert("a", it);
  insert("b", it);
  // Old rows to be replaced: two for "a", one for "b", and one of an id
  // without a media row, which must stay.
  ASSERT_TRUE(
      core::CatalogAccess::db(*cat_).exec("INSERT INTO media_fts(id, body) VALUES ('a', 'old one'), ('a', 'old two'), "
                                          "('b', 'old'), ('gone', 'old words')"));
  reopen_as_older_catalog();
  ASSERT_TRUE(core::CatalogAccess::db(*cat_).run("UPDATE media SET description = 'for b' WHERE id = 'b'"));
  ASSERT_TRUE(cat_->reindex_items({"a", "b", "gone", "a"}));
  EXPECT_EQ(fts_rows("a"), std::vector<std::string>{"2024 July\nbeach.jpg\nSummer"});
  EXPECT_EQ(fts_rows("b"), std::vector<std::string>{"2024 July\nbeach.jpg\nSummer\nfor b"});
  EXPECT_EQ(fts_rows("gone"), std::vector<std::string>{"old words"});
  // The old words are no longer found.
  auto st = core::CatalogAccess::db(*cat_).prepare("SELECT count(*) FROM media_fts WHERE media_fts MATCH 'old'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->int64(0), 1);
}

// Each item's rows are found through the table of their rowids, never by a
// pass over the full-text table; rows deleted behind its back never make it
// delete another item's row.
TEST_F(SearchText, RowsAreFoundThroughTheirRowids) {
  Item it;
  it.modified = JULY_2024;
  for (const char* id : {"a", "b", "c"}) insert(id, it);
  ASSERT_TRUE(cat_->reindex_items({"a", "b", "c"}));

  // Every full-text row deleted by plain SQL: the rowids are handed out again,
  // so the stale note of "a" names the row "b" gets now.
  ASSERT_TRUE(core::CatalogAccess::db(*cat_).exec("DELETE FROM media_fts"));
  ASSERT_TRUE(cat_->reindex_item("b"));
  ASSERT_TRUE(cat_->reindex_item("a"));
  ASSERT_TRUE(cat_->reindex_item("a"));
  EXPECT_EQ(fts_rows("a").size(), 1u);
  EXPECT_EQ(fts_rows("b").size(), 1u);

  // Deleting an item's text leaves the others alone, and it can come back.
  ASSERT_TRUE(cat_->reindex_item("c"));
  ASSERT_TRUE(cat_->delete_item_text("a"));
  ASSERT_TRUE(cat_->delete_item_text("never"));
  EXPECT_TRUE(fts_rows("a").empty());
  EXPECT_EQ(fts_rows("b").size(), 1u);
  EXPECT_EQ(fts_rows("c").size(), 1u);
  ASSERT_TRUE(cat_->reindex_item("a"));
  EXPECT_EQ(fts_rows("a").size(), 1u);

  // A catalog made before the table: every old row is found, one pass at open.
  ASSERT_TRUE(
      core::CatalogAccess::db(*cat_).exec("INSERT INTO media_fts(id, body) VALUES ('c', 'older'), ('c', 'oldest')"));
  reopen_as_older_catalog();
  ASSERT_TRUE(cat_->reindex_item("c"));
  EXPECT_EQ(fts_rows("c"), std::vector<std::string>{"2024 July\nbeach.jpg\nSummer"});
  EXPECT_EQ(fts_rows("a").size(), 1u);
}
