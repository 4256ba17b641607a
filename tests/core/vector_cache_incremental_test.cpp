// The shared copy of the stored embeddings is brought up to date with the rows
// changed since it was made, not read again: after every kind of change it must
// answer exactly what a copy read afresh from the table answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/vector_cache.h"
#include "support/vectors.h"
#include "support/catalog_access.h"

using namespace tessiva;
using namespace tessiva::core;
using tessiva::testing::fresh_nearest;
using tessiva::testing::Hits;
using tessiva::testing::hits_of;

namespace {

constexpr size_t DIM = 16;
constexpr size_t ITEMS = 3000;  // more than one block of the copy

void ok(const Result<void>& r) { ASSERT_TRUE(r) << r.error().text(); }

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(DIM);
  for (auto& x : v) x = d(rng);
  return v;
}

std::string item(size_t i) { return "item" + std::to_string(i); }

class IncrementalCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / "tessiva_vcache_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    auto cat = Catalog::open(dir_ + "/catalog.db");
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
    auto tx = Transaction::begin(core::CatalogAccess::db(*cat_));
    ASSERT_TRUE(tx);
    for (size_t i = 0; i < ITEMS; ++i) ok(cat_->put_embedding(item(i), random_vector(rng_)));
    ok(tx->commit());
  }
  void TearDown() override {
    cat_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<const StoredVectors> copy() {
    auto c = stored_embeddings(core::CatalogAccess::db(*cat_));
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  // Every answer of the shared copy equals the fresh read's, for a few
  // queries, a short list and the whole ranking.
  void expect_same_as_fresh() {
    auto c = copy();
    ASSERT_TRUE(c);
    std::mt19937 qrng(5);
    for (int q = 0; q < 3; ++q) {
      auto query = random_vector(qrng);
      for (size_t k : {size_t(10), ITEMS * 2}) {
        SCOPED_TRACE("query " + std::to_string(q) + ", k " + std::to_string(k));
        ASSERT_EQ(hits_of(c->top_k(query, k)), fresh_nearest(core::CatalogAccess::db(*cat_), query, k));
      }
    }
  }

  std::string dir_;
  std::optional<Catalog> cat_;
  std::mt19937 rng_{1};
};

TEST_F(IncrementalCopy, AnswersAsAFreshReadAfterEveryKindOfChange) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool patched;  // the copy follows by the changed rows alone
  };
  const Case cases[] = {
      {"a chunk of new items",
       [&] {
         auto tx = Transaction::begin(core::CatalogAccess::db(*cat_));
         for (size_t i = 0; i < 256; ++i) ok(cat_->put_embedding("new" + std::to_string(i), random_vector(rng_)));
         ok(tx->commit());
       },
       true},
      {"items embedded again, among them the first and the last",
       [&] {
         for (size_t i : {size_t(0), size_t(17), size_t(1500), ITEMS - 1})
           ok(cat_->put_embedding(item(i), random_vector(rng_)));
       },
       true},
      {"items deleted, then one of them back",
       [&] {
         ok(core::CatalogAccess::db(*cat_).exec(
             "DELETE FROM embeddings WHERE item_id IN ('item3', 'item2999', 'item800', 'new7')"));
         ok(cat_->put_embedding(item(800), random_vector(rng_)));
       },
       true},
      {"the newest row deleted, its rowid handed out again",
       [&] {
         ok(core::CatalogAccess::db(*cat_).exec(
             "DELETE FROM embeddings WHERE rowid = (SELECT max(rowid) FROM embeddings)"));
         ok(cat_->put_embedding("after", random_vector(rng_)));
       },
       true},
      // A row changed where it stands is read anew with the rest.
      {"an id renamed and bytes rewritten in place by plain SQL",
       [&] {
         ok(core::CatalogAccess::db(*cat_).exec("UPDATE embeddings SET item_id = 'renamed' WHERE item_id = 'item10'"));
         ok(core::CatalogAccess::db(*cat_).exec(
             "UPDATE embeddings SET vec = (SELECT vec FROM embeddings WHERE item_id = 'item1') "
             "WHERE item_id = 'item4'"));
       },
       false},
      {"a reset: every row deleted, then a few embedded",
       [&] {
         ok(core::CatalogAccess::db(*cat_).exec("DELETE FROM embeddings"));
         for (size_t i = 0; i < 5; ++i) ok(cat_->put_embedding(item(i), random_vector(rng_)));
       },
       false},
      {"a library embedded again after the reset",
       [&] {
         auto tx = Transaction::begin(core::CatalogAccess::db(*cat_));
         for (size_t i = 5; i < ITEMS; ++i) ok(cat_->put_embedding(item(i), random_vector(rng_)));
         ok(tx->commit());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = copy();  // the copy the change is measured against
    ASSERT_TRUE(before);
    c.change();
    auto after = copy();
    ASSERT_TRUE(after);
    expect_same_as_fresh();
    // A patched copy keeps the entries it replaced, out of every answer; a
    // fresh read holds none.
    EXPECT_EQ(after->dead() > 0 || after->entries() > before->entries(), c.patched);
  }
}

// Several changes between two searches, committed by other connections, are
// folded in together.
TEST_F(IncrementalCopy, ChangesOfOtherConnectionsFoldInTogether) {
  ASSERT_TRUE(copy());
  for (int round = 0; round < 3; ++round) {
    auto other = Catalog::open(dir_ + "/catalog.db");
    ASSERT_TRUE(other) << other.error().text();
    ok(other->put_embedding("round" + std::to_string(round), random_vector(rng_)));
    ok(other->put_embedding(item(round * 7), random_vector(rng_)));
    ok(core::CatalogAccess::db(*other).exec("DELETE FROM embeddings WHERE item_id = '" + item(100 + round) + "'"));
  }
  expect_same_as_fresh();
  EXPECT_EQ(copy()->dead(), 6u);
}

// A state once handed out never changes: new rows go into room past the end
// an older state sees, and a second state grown from the same older one must
// not write over the first one's rows. Each state answers with exactly its own
// rows, however the states branch.
TEST(StoredVectorsStates, EveryStateKeepsExactlyItsOwnRows) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> byte(-127, 127);
  auto row = [&] {
    std::vector<int8_t> v(DIM);
    for (auto& b : v) b = static_cast<int8_t>(byte(rng));
    return v;
  };
  // Per state, what a fresh index of its rows answers.
  struct Rows {
    VectorIndex index;
    int64_t next_rowid = 1;
  };
  auto grow = [&](StoredVectors& s, Rows& r, const std::string& prefix, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto v = row();
      const std::string id = prefix + std::to_string(i);
      s.push(r.next_rowid++, id, v);
      r.index.push(id, v);
    }
  };
  std::mt19937 qrng(8);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 3; ++q) queries.push_back(random_vector(qrng));
  auto expect_answers = [&](const StoredVectors& s, const Rows& r, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(s.size(), r.index.size());
    for (const auto& q : queries)
      ASSERT_EQ(hits_of(s.top_k(q, r.index.size() + 1)), hits_of(vector::top_k(r.index, q, r.index.size() + 1)));
  };

  // The base ends part way through a block, so later rows share it.
  StoredVectors base;
  Rows base_rows;
  grow(base, base_rows, "base", StoredVectors::BLOCK_ROWS + 100);
  const auto base_answer = hits_of(base.top_k(queries[0], 50));

  StoredVectors first = base;  // appends in place, past the base's end
  Rows first_rows = base_rows;
  grow(first, first_rows, "first", 300);
  StoredVectors second = base;  // grown from the same base: must copy
  Rows second_rows = base_rows;
  grow(second, second_rows, "second", 40);
  StoredVectors third = first;  // goes on from the first, across a block's end
  Rows third_rows = first_rows;
  grow(third, third_rows, "third", StoredVectors::BLOCK_ROWS);
  // Ids longer than the room a block keeps for them.
  StoredVectors fourth = second;
  Rows fourth_rows = second_rows;
  grow(fourth, fourth_rows, std::string(40000, 'x'), 30);

  expect_answers(base, base_rows, "base");
  EXPECT_EQ(hits_of(base.top_k(queries[0], 50)), base_answer);
  expect_answers(first, first_rows, "first");
  expect_answers(second, second_rows, "second");
  expect_answers(third, third_rows, "third");
  expect_answers(fourth, fourth_rows, "fourth");
  // Entries are found by id in the states that hold them and no other.
  EXPECT_TRUE(first.find("first0"));
  EXPECT_FALSE(second.find("first0"));
  EXPECT_FALSE(base.find("second0"));
  EXPECT_EQ(second.find("second0"), base.entries());
}

// Dead entries belong to the state that took them out: a newer state shares
// the older one's flags until it takes out an entry of its own, rows appended
// past the flags are alive, and no state's flags change another's answers.
TEST(StoredVectorsStates, DeadEntriesStayWithTheirState) {
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> byte(-127, 127);
  // The rows a state must answer with, in order, each alive or not.
  struct Rows {
    std::vector<std::pair<std::string, std::vector<int8_t>>> rows;
    std::vector<bool> alive;
  };
  auto grow = [&](StoredVectors& s, Rows& r, const std::string& prefix, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      std::vector<int8_t> v(DIM);
      for (auto& b : v) b = static_cast<int8_t>(byte(rng));
      const std::string id = prefix + std::to_string(i);
      s.push(static_cast<int64_t>(r.rows.size()) + 1, id, v);
      r.rows.emplace_back(id, std::move(v));
      r.alive.push_back(true);
    }
  };
  auto kill = [](StoredVectors& s, Rows& r, const std::string& id) {
    auto pos = s.find(id);
    ASSERT_TRUE(pos) << id;
    s.kill(*pos);
    r.alive[*pos] = false;
  };
  std::mt19937 qrng(3);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 3; ++q) queries.push_back(random_vector(qrng));
  auto expect_answers = [&](const StoredVectors& s, const Rows& r, const char* what) {
    SCOPED_TRACE(what);
    VectorIndex live;
    size_t dead = 0;
    for (size_t i = 0; i < r.rows.size(); ++i) {
      if (r.alive[i]) live.push(r.rows[i].first, r.rows[i].second);
      dead += r.alive[i] ? 0 : 1;
      ASSERT_EQ(s.find(r.rows[i].first).has_value(), r.alive[i]) << r.rows[i].first;
    }
    ASSERT_EQ(s.size(), live.size());
    ASSERT_EQ(s.dead(), dead);
    int64_t last_live = 0;  // rowids count from 1 in row order
    for (size_t i = 0; i < r.rows.size(); ++i)
      if (r.alive[i]) last_live = static_cast<int64_t>(i) + 1;
    ASSERT_EQ(s.last_live_rowid(), last_live);
    for (const auto& q : queries)
      ASSERT_EQ(hits_of(s.top_k(q, live.size() + 1)), hits_of(vector::top_k(live, q, live.size() + 1)));
  };

  StoredVectors base;
  Rows base_rows;
  grow(base, base_rows, "base", StoredVectors::BLOCK_ROWS + 100);
  kill(base, base_rows, "base5");
  kill(base, base_rows, "base8200");
  StoredVectors first = base;  // shares the base's flags; its own rows lie past them
  Rows first_rows = base_rows;
  grow(first, first_rows, "first", 300);
  StoredVectors second = base;  // takes an entry out: copies the flags first
  Rows second_rows = base_rows;
  kill(second, second_rows, "base7");
  StoredVectors third = first;  // a row past the shared flags, then one before
  Rows third_rows = first_rows;
  kill(third, third_rows, "first10");
  kill(third, third_rows, "base9");
  grow(third, third_rows, "third", 20);  // its own flags, grown when needed
  kill(third, third_rows, "third19");
  StoredVectors fourth = first;  // a whole block past the shared flags
  Rows fourth_rows = first_rows;
  grow(fourth, fourth_rows, "fourth", StoredVectors::BLOCK_ROWS);

  expect_answers(base, base_rows, "base");
  expect_answers(first, first_rows, "first");
  expect_answers(second, second_rows, "second");
  expect_answers(third, third_rows, "third");
  expect_answers(fourth, fourth_rows, "fourth");
}

// A search holding the copy from before a change keeps its answers while the
// shared copy is brought up to date, and the next search sees the new rows.
TEST_F(IncrementalCopy, ASearchKeepsItsCopyWhileNewRowsArrive) {
  auto held = copy();
  ASSERT_TRUE(held);
  std::mt19937 qrng(6);
  const auto query = random_vector(qrng);
  const auto before = hits_of(held->top_k(query, ITEMS + 1000));
  for (int round = 0; round < 3; ++round) {
    auto tx = Transaction::begin(core::CatalogAccess::db(*cat_));
    ASSERT_TRUE(tx);
    for (size_t i = 0; i < 256; ++i)
      ok(cat_->put_embedding("r" + std::to_string(round) + "_" + std::to_string(i), random_vector(rng_)));
    ok(cat_->put_embedding(item(round), random_vector(rng_)));
    ok(tx->commit());
    auto now = copy();
    ASSERT_TRUE(now);
    EXPECT_NE(now, held);
    EXPECT_EQ(now->size(), ITEMS + 256 * (round + 1));
    EXPECT_TRUE(now->find("r" + std::to_string(round) + "_255"));
    expect_same_as_fresh();
    EXPECT_EQ(hits_of(held->top_k(query, ITEMS + 1000)), before);
    EXPECT_EQ(held->size(), ITEMS);
  }
}

}  // namespace
