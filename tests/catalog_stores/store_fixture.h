// A fresh catalog in its own temporary folder, with helpers that write rows
// straight into the tables so each test states exactly what is stored.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/temp_dir.h"
#include "core/catalog.h"

namespace tessiva::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = core::Catalog::open(dir_ / "catalog.db");
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
  }

  core::Catalog& cat() { return *cat_; }
  const core::Db& db() { return cat_->db(); }

  // Runs SQL that must succeed.
  template <class... A>
  void sql(const std::string& text, const A&... args) {
    auto r = db().run(text, args...);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
  }

  // A media row with the given effective time (captured_unix) and size.
  void add_media(const std::string& id, std::optional<int64_t> captured = std::nullopt, int64_t bytes = 100) {
    sql("INSERT INTO media(id, source, kind, path, filename, bytes, captured_unix, status, updated_unix) "
        "VALUES (?1, 'local', 'image', ?2, ?3, ?4, ?5, 'done', 0)",
        id, "/photos/" + id + ".jpg", id + ".jpg", bytes, captured);
  }
  void drop_media(const std::string& id) { sql("DELETE FROM media WHERE id = ?1", id); }

  // One column of text values in the statement's order.
  std::vector<std::string> texts(const std::string& query) {
    std::vector<std::string> out;
    auto st = db().prepare(query);
    EXPECT_TRUE(st) << query;
    if (!st) return out;
    for (;;) {
      auto has = st->step();
      EXPECT_TRUE(has) << query;
      if (!has || !*has) break;
      if (st->is_null(0)) {
        out.push_back("NULL");
        continue;
      }
      auto t = st->text(0);
      out.push_back(t ? *t : "<" + t.error().text() + ">");
    }
    return out;
  }
  int64_t count(const std::string& query) {
    auto st = db().prepare(query);
    EXPECT_TRUE(st) << query;
    if (!st) return -1;
    auto has = st->step();
    EXPECT_TRUE(has && *has) << query;
    return *st->int64(0);
  }

  // A trigger that makes writes to `table` touching `column` = `value` fail
  // with "refused", to show that a batch is all or nothing.
  void refuse_write(const std::string& when, const std::string& table, const std::string& condition) {
    sql("CREATE TRIGGER refuse_" + table + " BEFORE " + when + " ON " + table + " WHEN " + condition +
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }

  TempDir dir_;
  std::optional<core::Catalog> cat_;
};

}  // namespace tessiva::testing
