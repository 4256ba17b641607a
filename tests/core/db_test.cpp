// Statement reads that collect a whole column: every row in order, or the
// first failure, never a shorter list; transactions begun inside another.
#include "core/db.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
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

}  // namespace
}  // namespace tessiva::core
