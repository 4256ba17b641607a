// Statement reads that collect a whole column or whole rows: every row in
// order, or the first failure, never a shorter list; transactions begun inside
// another; and the connection's statement cache, whose statements always come
// back reset and unbound.
#include "core/db.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessiva::core {
namespace {

class ColumnTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::open(":memory:");
    ASSERT_TRUE(db) << db.error().text();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(
        db_->exec("CREATE TABLE t (id TEXT, n INTEGER);"
                  "INSERT INTO t VALUES ('b', 1), ('a', 2), ('b', 3);"));
  }
  std::optional<Db> db_;
};

TEST_F(ColumnTexts, EveryRowInOrderOrAsASet) {
  auto st = db_->prepare("SELECT id FROM t ORDER BY n");
  ASSERT_TRUE(st);
  auto list = st->column_texts();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, (std::vector<std::string>{"b", "a", "b"}));

  auto again = db_->prepare("SELECT id FROM t");
  ASSERT_TRUE(again);
  auto set = again->column_texts<std::unordered_set<std::string>>();
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(*set, (std::unordered_set<std::string>{"a", "b"}));
}

TEST_F(ColumnTexts, ABadRowIsAnErrorNotAShorterList) {
  ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (NULL, 4), ('c', 5);"));
  auto st = db_->prepare("SELECT id FROM t ORDER BY n");
  ASSERT_TRUE(st);
  auto list = st->column_texts();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "sqlite: NULL in required column id");
}

// A transaction begun inside another keeps or drops only its own changes, and
// the outer one still decides whether anything lands.
TEST_F(ColumnTexts, ATransactionInsideAnotherNests) {
  auto ids = [&] {
    auto st = db_->prepare("SELECT id FROM t ORDER BY n");
    EXPECT_TRUE(st);
    auto list = st->column_texts();
    EXPECT_TRUE(list);
    return list ? *list : std::vector<std::string>{};
  };
  const std::vector<std::string> before = {"b", "a", "b"};
  {
    auto outer = Transaction::begin(*db_, "IMMEDIATE");
    ASSERT_TRUE(outer) << outer.error().text();
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('kept', 10)"));
    {
      auto inner = Transaction::begin(*db_, "IMMEDIATE");
      ASSERT_TRUE(inner) << inner.error().text();
      ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('dropped', 11)"));
    }  // dropped uncommitted: only its own row goes
    {
      auto inner = Transaction::begin(*db_);
      ASSERT_TRUE(inner) << inner.error().text();
      ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('inner', 12)"));
      ASSERT_TRUE(inner->commit());
    }
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "b", "kept", "inner"}));
  }  // the outer one rolls everything back, the inner commit included
  EXPECT_EQ(ids(), before);

  auto outer = Transaction::begin(*db_);
  ASSERT_TRUE(outer);
  auto inner = Transaction::begin(*db_);
  ASSERT_TRUE(inner);
  ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('both', 13)"));
  ASSERT_TRUE(inner->commit());
  ASSERT_TRUE(outer->commit());
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "b", "both"}));
}

// A full disk is told apart from every other write failure, whether SQLite
// reports it or the system does.
TEST(DiskFull, SqliteAndSystemFormsAreRecognised) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db) << db.error().text();
  // A database that may not grow fails its next insert as a full disk does.
  ASSERT_TRUE(db->exec("CREATE TABLE t (v BLOB); PRAGMA max_page_count = 2;"));
  auto full = db->run("INSERT INTO t VALUES (zeroblob(100000))");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "sqlite: database or disk is full");

  struct Case {
    const char* name;
    Error error;
    bool want;
  };
  const Case cases[] = {
      {"sqlite full", full.error(), true},
      {"system full", Error::io("write \"/data/catalog.db-wal\": No space left on device"), true},
      {"read-only", Error::sqlite("attempt to write a readonly database"), false},
      {"i/o", Error::sqlite("disk I/O error"), false},
      {"own text", Error::message("database or disk is full"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_disk_full(c.error), c.want);
  }
}

// ---- Rows read whole, and the connection's statement cache

TEST_F(ColumnTexts, ReadRowsGivesEveryRowOrTheFirstFailure) {
  auto pair_of = [](const Stmt& row) -> Result<std::pair<std::string, int64_t>> {
    TRY_ASSIGN(id, row.text(0));
    TRY_ASSIGN(n, row.int64(1));
    return std::pair<std::string, int64_t>{std::move(*id), *n};
  };
  auto st = db_->cached("SELECT id, n FROM t ORDER BY n");
  ASSERT_TRUE(st);
  auto rows = read_rows(*st, pair_of);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows, (std::vector<std::pair<std::string, int64_t>>{{"b", 1}, {"a", 2}, {"b", 3}}));

  ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('c', 'four'), (NULL, 5);"));
  auto bad = db_->cached("SELECT id, n FROM t ORDER BY rowid");
  ASSERT_TRUE(bad);
  auto short_list = read_rows(*bad, pair_of);
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().text(), "sqlite: column n is not an integer");
}

// A cached statement is given back reset and unbound however its user left
// it: stopped after one row, failed, or with values still bound. The next
// user of the same text starts from the first row with nothing bound.
TEST_F(ColumnTexts, ACachedStatementComesBackResetAndUnbound) {
  const char* sql = "SELECT id FROM t WHERE n >= COALESCE(?1, 0) ORDER BY n";
  {
    auto st = db_->cached(sql);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, int64_t{3}));
    auto has = st->step();
    ASSERT_TRUE(has && *has);
  }  // dropped mid-step with ?1 bound
  auto again = db_->cached(sql);
  ASSERT_TRUE(again);
  auto all = again->column_texts();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, (std::vector<std::string>{"b", "a", "b"}));
}

// No statement is left mid-step in the cache: work that needs none running
// (compacting the file, changing the schema, rolling back) succeeds after
// cached statements were dropped half-read, and the cached texts still run
// against the changed schema.
TEST_F(ColumnTexts, NothingIsLeftRunningAfterUse) {
  for (int i = 0; i < 2; ++i) {
    auto st = db_->cached("SELECT id FROM t ORDER BY n");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step());
  }
  {
    auto tx = Transaction::begin(*db_, "IMMEDIATE");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->run("INSERT INTO t VALUES (?1, ?2)", "rolled back", int64_t{9}));
  }  // rolled back with the insert idle in the cache
  auto vacuum = db_->exec("VACUUM");
  EXPECT_TRUE(vacuum) << vacuum.error().text();
  ASSERT_TRUE(db_->exec("ALTER TABLE t ADD COLUMN extra TEXT; DELETE FROM t WHERE n = 1;"));
  auto st = db_->cached("SELECT id FROM t ORDER BY n");
  ASSERT_TRUE(st);
  auto ids = st->column_texts();
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
}

// Two users of the same text at once (a method calling another that runs the
// same statement) each get a statement of their own; the cached one is kept.
TEST_F(ColumnTexts, TwoUsersOfOneTextDoNotShareAStatement) {
  const char* sql = "SELECT id FROM t WHERE n = ?1";
  auto first = db_->cached(sql);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->bind(1, int64_t{2}));
  auto second = db_->cached(sql);
  ASSERT_TRUE(second);
  EXPECT_NE(first->raw(), second->raw());
  ASSERT_TRUE(second->bind(1, int64_t{1}));
  auto a = first->column_texts();
  auto b = second->column_texts();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (std::vector<std::string>{"a"}));
  EXPECT_EQ(*b, (std::vector<std::string>{"b"}));
  sqlite3_stmt* kept = first->raw();
  first = Error::message("dropped");   // gives the cached statement back
  second = Error::message("dropped");  // a second copy is finalized, not kept
  auto third = db_->cached(sql);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->raw(), kept);
}

}  // namespace
}  // namespace tessiva::core
