// The shared in-memory copy of the stored embeddings: every search must answer
// exactly what a fresh read of the table would, whoever changed the table, by
// whatever means, and however many threads search at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "support/temp_dir.h"
#include "support/catalog.h"
#include "core/vector_cache.h"
#include "support/vectors.h"
#include "support/catalog_access.h"

using namespace tessiva;
using namespace tessiva::core;
using namespace tessiva::testing;

namespace {

Hits nearest(Catalog& cat, std::span<const float> query, size_t k) {
  auto r = cat.nearest_items(query, k);
  EXPECT_TRUE(r) << r.error().text();
  return r ? hits_of(*r) : Hits{};
}

Catalog open_catalog(const std::string& path) {
  auto cat = Catalog::open(path);
  if (!cat) ADD_FAILURE() << cat.error().text();
  return std::move(*cat);
}

// A connection that never went through Catalog::open: plain SQL, as another
// program would write.
Db raw_db(const std::string& path) {
  auto db = Db::open(path);
  if (!db) ADD_FAILURE() << db.error().text();
  EXPECT_TRUE(db->exec("PRAGMA busy_timeout = 5000;"));
  return std::move(*db);
}

void ok(const Result<void>& r) { ASSERT_TRUE(r) << r.error().text(); }

std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

constexpr size_t DIM = 24;
constexpr size_t ITEMS = 40;

std::string item(size_t i) { return "item" + std::to_string(i); }

// A library of ITEMS catalogued and embedded items, item0 written first.
void fill(Catalog& cat, uint32_t seed) {
  std::mt19937 rng(seed);
  auto tx = Transaction::begin(core::CatalogAccess::db(cat));
  ASSERT_TRUE(tx) << tx.error().text();
  for (size_t i = 0; i < ITEMS; ++i) {
    ok(core::CatalogAccess::db(cat).run(
        "INSERT INTO media(id, source, kind, path, filename, bytes, status, updated_unix) "
        "VALUES (?1, 'local', 'image', ?2, ?3, 1, 'done', 0)",
        item(i), "/lib/" + item(i) + ".jpg", item(i) + ".jpg"));
    ok(cat.put_embedding(item(i), random_vector(rng, DIM)));
  }
  ok(tx->commit());
}

class EmbeddingsCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_ / "catalog.db";
    a_.emplace(open_catalog(path_));
    fill(*a_, 1);
    std::mt19937 rng(99);
    query_ = random_vector(rng, DIM);
  }

  // Searches on `a_` (the connection that made the copy), on a connection
  // opened afterwards, and similar items from both; all must match a fresh
  // read.
  void expect_fresh(const char* when) {
    SCOPED_TRACE(when);
    Catalog later = open_catalog(path_);
    for (size_t k : {size_t(5), size_t(1000)}) {
      SCOPED_TRACE("k " + std::to_string(k));
      Hits want = fresh_nearest(core::CatalogAccess::db(later), query_, k);
      EXPECT_EQ(nearest(*a_, query_, k), want);
      EXPECT_EQ(nearest(later, query_, k), want);
    }
    auto own = a_->similar_items(item(7), 6);
    auto own_later = later.similar_items(item(7), 6);
    ASSERT_TRUE(own && own_later);
    EXPECT_EQ(hits_of(*own), hits_of(*own_later));
  }

  // Plain SQL on a connection of its own.
  void exec_other(const std::string& sql) {
    Db plain = raw_db(path_);
    ok(plain.exec(sql));
  }

  TempDir dir_;
  std::string path_;
  std::optional<Catalog> a_;
  std::vector<float> query_;
};

}  // namespace

// Every way the table changes, made on another connection after a search has
// copied the table: the next search on any connection sees the change.
TEST_F(EmbeddingsCopy, EveryChangeByAnyWriterIsSeen) {
  struct Case {
    const char* name;
    std::function<void(Catalog& other, Db& plain, std::mt19937& rng)> change;
  };
  const Case cases[] = {
      {"a new item embedded", [&](Catalog& o, Db&, std::mt19937&) { ok(o.put_embedding("new", query_)); }},
      {"an item embedded again", [&](Catalog& o, Db&, std::mt19937&) { ok(o.put_embedding(item(3), query_)); }},
      // The newest row's rowid is handed out again: same id, same position,
      // only the bytes differ.
      {"the newest item forgotten and embedded again",
       [&](Catalog& o, Db&, std::mt19937&) {
         auto f = o.forget_item(item(ITEMS - 1), 1);
         ASSERT_TRUE(f && *f);
         ok(o.put_embedding(item(ITEMS - 1), query_));
       }},
      {"items forgotten",
       [&](Catalog& o, Db&, std::mt19937&) {
         auto f = o.forget_items({item(0), item(5), item(9)}, 1);
         ASSERT_TRUE(f) << f.error().text();
         EXPECT_EQ(f->size(), 3u);
       }},
      {"a vanished file's rows removed", [&](Catalog& o, Db&, std::mt19937&) { ok(o.delete_item_rows(item(2))); }},
      {"bytes changed by plain SQL",
       [&](Catalog&, Db& p, std::mt19937&) {
         ok(
             p.exec("UPDATE embeddings SET vec = (SELECT vec FROM embeddings WHERE item_id = 'item1') "
                    "WHERE item_id = 'item4'"));
       }},
      {"every row deleted by plain SQL", [&](Catalog&, Db& p, std::mt19937&) { ok(p.exec("DELETE FROM embeddings")); }},
      {"the table emptied and refilled in one transaction",
       [&](Catalog& o, Db&, std::mt19937& rng) {
         auto tx = Transaction::begin(core::CatalogAccess::db(o));
         ASSERT_TRUE(tx);
         ok(core::CatalogAccess::db(o).exec("DELETE FROM embeddings"));
         for (size_t i = 0; i < ITEMS; ++i) ok(o.put_embedding(item(i), random_vector(rng, DIM)));
         ok(tx->commit());
       }},
      // Only vectors of the first row's length are candidates: removing the
      // first row hands that role to a row of another length.
      {"the first row's length changes",
       [&](Catalog& o, Db& p, std::mt19937&) {
         ok(p.exec("UPDATE embeddings SET vec = substr(vec, 1, 12), dim = 12 WHERE item_id = 'item1'"));
         ok(p.exec("DELETE FROM embeddings WHERE item_id = 'item0'"));
         ok(o.put_embedding("short", std::vector<float>(12, 1.0f)));
       }},
      {"rows of another length added",
       [&](Catalog& o, Db&, std::mt19937&) { ok(o.put_embedding("longer", std::vector<float>(DIM + 1, 1.0f))); }},
      {"vacuum", [&](Catalog&, Db& p, std::mt19937&) { ok(p.exec("VACUUM")); }},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fresh("before");  // the copy is made here
    Catalog other = open_catalog(path_);
    Db plain = raw_db(path_);
    c.change(other, plain, rng);
    expect_fresh("after");
  }
}

// A write that is rolled back never reaches the shared copy; the writer itself
// sees its own uncommitted rows meanwhile.
TEST_F(EmbeddingsCopy, UncommittedWritesStayWithTheirConnection) {
  Hits before = nearest(*a_, query_, 5);
  Catalog b = open_catalog(path_);
  {
    auto tx = Transaction::begin(core::CatalogAccess::db(b), "IMMEDIATE");
    ASSERT_TRUE(tx);
    ok(b.put_embedding("mine", query_));
    Hits inside = nearest(b, query_, 5);
    EXPECT_EQ(inside, fresh_nearest(core::CatalogAccess::db(b), query_, 5));
    ASSERT_FALSE(inside.empty());
    EXPECT_EQ(inside[0].first, "mine");
    EXPECT_EQ(nearest(*a_, query_, 5), before);
  }  // rolled back
  EXPECT_EQ(nearest(b, query_, 5), before);
  EXPECT_EQ(nearest(*a_, query_, 5), before);
  // Rolled back to a savepoint inside a longer transaction: the same.
  {
    auto tx = Transaction::begin(core::CatalogAccess::db(b), "IMMEDIATE");
    ASSERT_TRUE(tx);
    ok(core::CatalogAccess::db(b).exec("SAVEPOINT s"));
    ok(b.put_embedding("mine", query_));
    ok(core::CatalogAccess::db(b).exec("ROLLBACK TO s; RELEASE s"));
    EXPECT_EQ(nearest(b, query_, 5), before);
    ok(tx->commit());
  }
  EXPECT_EQ(nearest(*a_, query_, 5), before);
}

// A catalog file put in place of another (start afresh, a restored copy) is
// read anew even when its ids, count and lengths all match the old one's.
TEST(EmbeddingsCopyFile, AFileReplacedAtTheSamePathIsReadAnew) {
  struct Case {
    const char* name;
    bool by_rename;  // renamed over the old file, or created after removing it
  };
  const Case cases[] = {{"removed and created again", false}, {"another file renamed over it", true}};
  std::mt19937 rng(11);
  const std::vector<float> query = random_vector(rng, DIM);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "catalog.db";
    {
      Catalog first = open_catalog(path);
      fill(first, 1);
      EXPECT_EQ(nearest(first, query, 5), fresh_nearest(core::CatalogAccess::db(first), query, 5));
    }
    const std::string other = dir / "other.db";
    {
      Catalog second = open_catalog(c.by_rename ? other : path + ".new");
      fill(second, 2);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    if (c.by_rename) {
      std::filesystem::rename(other, path);
    } else {
      std::filesystem::rename(path + ".new", path);
    }
    Catalog now = open_catalog(path);
    Hits want = fresh_nearest(core::CatalogAccess::db(now), query, 5);
    EXPECT_EQ(nearest(now, query, 5), want);
    Catalog again = open_catalog(path);
    EXPECT_EQ(nearest(again, query, 5), want);
  }
}

// A catalog written before the stamp existed gets it at open; one whose stamp
// machinery was taken away is read afresh every time, and open puts it back.
TEST(EmbeddingsCopyFile, MissingStampMachinery) {
  TempDir dir;
  const std::string path = dir / "catalog.db";
  std::mt19937 rng(13);
  const std::vector<float> query = random_vector(rng, DIM);
  {
    Catalog cat = open_catalog(path);
    fill(cat, 1);
  }
  {
    Db plain = raw_db(path);
    ok(
        plain.exec("DROP TABLE embeddings_stamp; DROP TRIGGER embeddings_stamp_insert;"
                   "DROP TRIGGER embeddings_stamp_update; DROP TRIGGER embeddings_stamp_delete;"));
  }
  Catalog a = open_catalog(path);
  EXPECT_EQ(nearest(a, query, 5), fresh_nearest(core::CatalogAccess::db(a), query, 5));
  {
    auto st = core::CatalogAccess::db(a).prepare("SELECT count(*) FROM embeddings_stamp");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(*st->int64(0), 1);
  }

  struct Case {
    const char* name;
    const char* sabotage;
  };
  const Case cases[] = {
      {"a trigger dropped", "DROP TRIGGER embeddings_stamp_update"},
      {"the stamp row deleted", "DELETE FROM embeddings_stamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearest(a, query, 5), fresh_nearest(core::CatalogAccess::db(a), query, 5));  // copied
    Db plain = raw_db(path);
    ok(plain.exec(c.sabotage));
    ok(
        plain.exec("UPDATE embeddings SET vec = (SELECT vec FROM embeddings WHERE item_id = 'item1') "
                   "WHERE item_id = 'item8'"));
    EXPECT_EQ(nearest(a, query, 5), fresh_nearest(core::CatalogAccess::db(a), query, 5));
    ok(
        plain.exec("UPDATE embeddings SET vec = (SELECT vec FROM embeddings WHERE item_id = 'item2') "
                   "WHERE item_id = 'item9'"));
    EXPECT_EQ(nearest(a, query, 5), fresh_nearest(core::CatalogAccess::db(a), query, 5));
    Catalog repaired = open_catalog(path);  // open puts the machinery back
    EXPECT_EQ(nearest(repaired, query, 5), fresh_nearest(core::CatalogAccess::db(repaired), query, 5));
    ok(plain.exec("DELETE FROM embeddings WHERE item_id = 'item8'"));
    EXPECT_EQ(nearest(a, query, 5), fresh_nearest(core::CatalogAccess::db(a), query, 5));
  }
}

// A connection looks the triggers up again only after the schema changed
// since it last found them: a trigger dropped later, by whichever connection,
// is noticed by every connection that searched before, and the changes only
// that trigger would have recorded are seen.
TEST_F(EmbeddingsCopy, ATriggerDroppedAfterTheCheckIsNoticed) {
  Catalog b = open_catalog(path_);
  Db plain = raw_db(path_);
  struct Case {
    const char* name;
    const char* trigger;
    std::function<const Db&()> dropper;
  };
  const Case cases[] = {
      {"by another program", "embeddings_stamp_update", [&]() -> const Db& { return plain; }},
      {"by another connection that searched", "embeddings_stamp_insert",
       [&]() -> const Db& { return core::CatalogAccess::db(b); }},
      {"by the searching connection itself", "embeddings_stamp_delete",
       [&]() -> const Db& { return core::CatalogAccess::db(*a_); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(round++);
    // Both connections search, so both have found the triggers in place.
    for (Catalog* cat : {&*a_, &b})
      EXPECT_EQ(nearest(*cat, query_, 5), fresh_nearest(core::CatalogAccess::db(*cat), query_, 5));
    ok(c.dropper().exec(std::string("DROP TRIGGER ") + c.trigger));
    const std::string changes[] = {
        "UPDATE embeddings SET vec = (SELECT vec FROM embeddings WHERE item_id = 'item1') WHERE item_id = 'item1" + n +
            "'",
        "INSERT INTO embeddings(item_id, dim, vec) SELECT 'copy" + n +
            "', dim, vec FROM embeddings WHERE item_id = 'item2'",
        "DELETE FROM embeddings WHERE item_id = 'item2" + n + "'",
    };
    for (const auto& change : changes) {
      SCOPED_TRACE(change);
      ok(plain.exec(change));
      for (Catalog* cat : {&*a_, &b})
        EXPECT_EQ(nearest(*cat, query_, 2 * ITEMS), fresh_nearest(core::CatalogAccess::db(*cat), query_, 2 * ITEMS));
    }
    Catalog repaired = open_catalog(path_);  // open puts the trigger back for the next case
  }
}

// A bad row fails the search with the statement layer's error and is not
// remembered: once it is fixed, the search succeeds.
TEST_F(EmbeddingsCopy, AFailedReadIsNotKept) {
  exec_other("INSERT INTO embeddings(item_id, dim, vec) VALUES ('bad', 2, 'ab')");
  auto bad = a_->nearest_items(query_, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "sqlite: column vec is not a blob");
  auto bad_similar = a_->similar_items(item(1), 5);
  ASSERT_FALSE(bad_similar);
  EXPECT_EQ(bad_similar.error().text(), "sqlite: column vec is not a blob");
  exec_other("DELETE FROM embeddings WHERE item_id = 'bad'");
  expect_fresh("fixed");
}

// Searches on many connections at once while another connection rewrites the
// whole table, one generation per transaction: each answer comes from exactly
// one committed generation, never a mix, and the last ones see the last.
TEST(EmbeddingsCopyFile, ConcurrentSearchesSeeWholeGenerations) {
  TempDir dir;
  const std::string path = dir / "catalog.db";
  constexpr size_t ROWS = 30;
  constexpr int GENERATIONS = 25;
  auto write_generation = [&](Catalog& cat, int gen) {
    std::mt19937 rng(static_cast<uint32_t>(gen));
    auto tx = Transaction::begin(core::CatalogAccess::db(cat), "IMMEDIATE");
    ASSERT_TRUE(tx) << tx.error().text();
    ok(core::CatalogAccess::db(cat).exec("DELETE FROM embeddings"));
    for (size_t i = 0; i < ROWS; ++i)
      ok(cat.put_embedding("g" + std::to_string(gen) + "_" + std::to_string(i), random_vector(rng, DIM)));
    ok(tx->commit());
  };
  {
    Catalog cat = open_catalog(path);
    write_generation(cat, 0);
  }
  std::mt19937 rng(17);
  const std::vector<float> query = random_vector(rng, DIM);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      auto cat = Catalog::open(path);
      if (!cat) {
        ++failures;
        return;
      }
      // One generation's ids all start "g<generation>_".
      auto whole = [](const std::vector<ScoredItem>& hits, const std::string& prefix, size_t want) {
        bool same = hits.size() == want;
        for (const auto& h : hits) same = same && h.item_id.rfind(prefix, 0) == 0;
        return same;
      };
      while (!done.load()) {
        auto near = cat->nearest_items(query, ROWS);
        if (!near || near->empty()) {
          ++failures;
          continue;
        }
        const std::string& id = near->front().item_id;
        const std::string prefix = id.substr(0, id.find('_') + 1);
        if (!whole(*near, prefix, ROWS)) ++failures;
        if (t % 2) continue;
        // Items like one of the generation just seen: that generation whole,
        // or nothing when a newer one replaced it meanwhile.
        auto like = cat->similar_items(id, ROWS);
        if (!like || (!like->empty() && !whole(*like, prefix, ROWS - 1))) ++failures;
      }
    });
  }
  {
    Catalog writer = open_catalog(path);
    for (int gen = 1; gen <= GENERATIONS; ++gen) write_generation(writer, gen);
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  Catalog last = open_catalog(path);
  Hits got = nearest(last, query, ROWS);
  EXPECT_EQ(got, fresh_nearest(core::CatalogAccess::db(last), query, ROWS));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().first.rfind("g" + std::to_string(GENERATIONS) + "_", 0), 0u);
}
