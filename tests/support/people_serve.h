// The people commands through the loopback host: one `tessiva --serve` per
// test on a fresh data root whose local AI engine cannot start (no
// llama-server, a model server that refuses), with faces, regions and
// subjects seeded straight into its catalog and read back from it.
#pragma once

#include <httplib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/catalog.h"
#include "support/face_seed.h"
#include "support/library.h"
#include "support/serve_process.h"
#include "support/catalog_access.h"

namespace tessiva::testing {

class PeopleServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<ServeProcess>(xdg.path(), std::vector<std::string>{},
                                          std::vector<std::string>{"TESSIVA_MODELS_URL=http://127.0.0.1:9/"});
    err.restore();
    ASSERT_TRUE(host->ok()) << host->ready_line();
    auto c = core::Catalog::open(db_path().string());
    ASSERT_TRUE(c) << c.error().text();
    cat_.emplace(std::move(*c));
  }

  fs::path data_root() const { return xdg.path() / "com.quarrow.trovenix" / "Trovenix"; }
  fs::path db_path() const { return data_root() / "catalog.db"; }
  fs::path thumbs_dir() const { return data_root() / "thumbs"; }
  core::Catalog& cat() { return *cat_; }

  std::string invoke_raw(const std::string& command, const std::string& args) {
    httplib::Client c("127.0.0.1", host->port());
    c.set_read_timeout(60, 0);
    auto res =
        c.Post(("/ipc/invoke/" + command).c_str(), {{"X-Tessiva-Token", host->token()}}, args, "application/json");
    if (!res) return "transport failed";
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }
  json invoke(const std::string& command, const json& args) {
    return json::parse(invoke_raw(command, args.dump()), nullptr, false);
  }
  // The reply's value; a failure when the command answered an error.
  json ok(const std::string& command, const json& args) {
    json r = invoke(command, args);
    EXPECT_TRUE(r.contains("ok")) << command << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }
  std::string error(const std::string& command, const json& args) {
    json r = invoke(command, args);
    EXPECT_TRUE(r.contains("error")) << command << ": " << r.dump();
    return r.value("error", "");
  }

  void sql(const std::string& s) {
    auto r = core::CatalogAccess::db(cat()).exec(s);
    ASSERT_TRUE(r) << r.error().text() << "\n" << s;
  }
  // A photo row with a description (not necessarily a file on disk).
  void item(const std::string& id, const std::string& path = "") {
    const std::string p = path.empty() ? "/lib/" + id + ".jpg" : path;
    auto r = core::CatalogAccess::db(cat()).run(
        "INSERT INTO media(id, source, kind, path, filename, bytes, description, status, updated_unix) "
        "VALUES (?1, 'local', 'image', ?2, ?3, 1, 'a day outside', 'done', 0)",
        id, p, fs::path(p).filename().string());
    ASSERT_TRUE(r) << r.error().text();
    auto indexed = cat().reindex_item(id);
    ASSERT_TRUE(indexed) << indexed.error().text();
  }
  void subject(const std::string& id, const std::string& name, const std::string& kind = "human") {
    auto r = core::CatalogAccess::db(cat()).run(
        "INSERT INTO subjects(id, kind, name, created_unix) VALUES (?1, ?2, ?3, 7)", id, kind, name);
    ASSERT_TRUE(r) << r.error().text();
  }
  using Face = SeedFace;
  void face(const Face& f) { put_seed_face(cat(), f); }
  // A face id from a small number: "00000000000000" + two hex digits.
  static std::string fid(int n) { return face_hex(n); }

  // One face's subject, auto-tagged and hidden marks.
  struct FaceState {
    std::optional<std::string> subject;
    bool auto_tagged = false;
    bool ignored = false;
    bool operator==(const FaceState&) const = default;
  };
  FaceState state(const std::string& face_id) {
    auto row = cat().get_face(face_id);
    EXPECT_TRUE(row && *row) << face_id;
    if (!row || !*row) return {};
    return {(*row)->subject_id, (*row)->auto_tagged, (*row)->ignored};
  }
  std::optional<std::string> people_text(const std::string& item_id) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT people_text FROM media WHERE id = ?1");
    EXPECT_TRUE(st && st->bind(1, item_id));
    auto has = st->step();
    EXPECT_TRUE(has && *has);
    auto v = st->opt_text(0);
    return v ? *v : std::nullopt;
  }
  int64_t count(const std::string& query) {
    auto st = core::CatalogAccess::db(cat()).prepare(query);
    EXPECT_TRUE(st);
    auto has = st->step();
    EXPECT_TRUE(has && *has);
    auto v = st->int64(0);
    return v ? *v : -1;
  }
  // Items whose full-text row matches `query`.
  std::vector<std::string> found(const std::string& query) {
    auto ids = cat().fts_search(query, 50);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : std::vector<std::string>{};
  }

  TempDir xdg;
  TempDir media;
  StderrCapture err;
  std::unique_ptr<ServeProcess> host;
  std::optional<core::Catalog> cat_;
};

}  // namespace tessiva::testing
