// A fresh catalog in its own temporary folder, with helpers that write rows
// straight into the tables (any column settable) so each test states exactly
// what is stored, and readers for what a write left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/catalog_access.h"

namespace tessiva::testing {

// Every media column a test may want to set; the rest take their defaults.
struct Item {
  std::string id;
  std::string kind = "image";
  std::string path;      // default: /lib/<id>.jpg
  std::string filename;  // default: <id>.jpg
  int64_t bytes = 100;
  std::optional<int64_t> created, modified, captured;
  std::string status = "pending";
  int64_t attempts = 0;
  std::optional<double> lat, lon;
  std::optional<std::string> description, transcript;
  int64_t pipeline_version = 0;
  int64_t gps_probed = 0;
  int64_t faces_scanned = 0;
  std::string source = "local";
};

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto cat = core::Catalog::open(dir_ / "catalog.db");
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
  }

  core::Catalog& cat() { return *cat_; }
  const core::Db& db() { return core::CatalogAccess::db(*cat_); }

  void add(Item it) {
    if (it.path.empty()) it.path = "/lib/" + it.id + ".jpg";
    if (it.filename.empty()) it.filename = it.id + ".jpg";
    auto r = db().run(
        "INSERT INTO media(id, source, kind, path, filename, bytes, created_unix, modified_unix, captured_unix, "
        "status, attempts, gps_lat, gps_lon, description, transcript, pipeline_version, gps_probed, faces_scanned, "
        "updated_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, 0)",
        it.id, it.source, it.kind, it.path, it.filename, it.bytes, it.created, it.modified, it.captured, it.status,
        it.attempts, it.lat, it.lon, it.description, it.transcript, it.pipeline_version, it.gps_probed,
        it.faces_scanned);
    ASSERT_TRUE(r) << r.error().text();
  }

  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Reads one text or integer cell, for checking what a write left behind.
  std::optional<std::string> cell(const std::string& sql) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st) << st.error().text();
    if (!st) return std::nullopt;
    auto has = st->step();
    if (!has || !*has || st->is_null(0)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0)));
  }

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

// The store tests' name for the same fixture.
class StoreTest : public CatalogTest {};

template <class T>
std::vector<std::string> ids_of(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if constexpr (requires { r.item_id; })
      out.push_back(r.item_id);
    else
      out.push_back(r.id);
  }
  return out;
}

inline std::vector<std::string> ids_of(const std::vector<std::string>& ids) { return ids; }

}  // namespace tessiva::testing
