// Opening catalog.db: the fresh schema, upgrades of catalogs written by older
// versions, and what is left behind when an open fails.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "core/catalog.h"
#include "support/catalog_access.h"

using namespace tessiva;
using namespace tessiva::core;

// Statements run only behind named methods: the connection is no part of the
// catalog's public face (tests reach it through CatalogAccess).
template <class C>
concept HasPublicConnection = requires(const C& c) { c.db(); };
static_assert(!HasPublicConnection<Catalog>);
using tessiva::testing::TempDir;

namespace {

// A raw connection that bypasses Catalog::open, to build and inspect files.
Db raw_open(const std::string& path) {
  auto db = Db::open(path);
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

void exec(const Db& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
}

std::vector<std::string> strings(const Db& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return out;
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has) << has.error().text();
    if (!has || !*has) break;
    out.push_back(st->is_null(0) ? "<null>"
                                 : std::string(reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0))));
  }
  return out;
}

int64_t user_version(const Db& db) {
  auto v = strings(db, "PRAGMA user_version");
  return v.empty() ? -1 : std::stoll(v[0]);
}

std::vector<std::string> columns(const Db& db, const std::string& table) {
  return strings(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

bool has_column(const Db& db, const std::string& table, const std::string& col) {
  for (auto& c : columns(db, table))
    if (c == col) return true;
  return false;
}

// The catalog as the first version wrote it (no version stamp), and the changes
// of each later version as it applied them to such a file. A fixture at version
// v is the first schema plus every change up to v, stamped v.
constexpr const char* FIRST_SCHEMA = R"sql(
CREATE TABLE media(id TEXT PRIMARY KEY, source TEXT NOT NULL, kind TEXT NOT NULL, path TEXT NOT NULL,
  filename TEXT NOT NULL, bytes INTEGER NOT NULL, created_unix INTEGER, modified_unix INTEGER,
  description TEXT, transcript TEXT, gps_lat REAL, gps_lon REAL, captured_unix INTEGER, model TEXT,
  status TEXT NOT NULL DEFAULT 'pending', error TEXT, updated_unix INTEGER NOT NULL DEFAULT 0);
CREATE VIRTUAL TABLE media_fts USING fts5(id UNINDEXED, body);
)sql";

struct OldStep {
  int version;
  const char* sql;
};
const OldStep OLD_STEPS[] = {
    {2,
     "DROP TABLE media_fts; CREATE VIRTUAL TABLE media_fts USING fts5(id UNINDEXED, body, "
     "tokenize = 'unicode61 remove_diacritics 2');"},
    {3, "ALTER TABLE media ADD COLUMN transcript_segments TEXT;"},
    {4, "CREATE TABLE embeddings(item_id TEXT PRIMARY KEY, dim INTEGER NOT NULL, vec BLOB NOT NULL);"},
    {5,
     "CREATE TABLE subjects(id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, "
     "created_unix INTEGER NOT NULL);"
     "CREATE TABLE faces(id TEXT PRIMARY KEY, item_id TEXT NOT NULL, subject_id TEXT, x REAL, y REAL, "
     "w REAL, h REAL, det_score REAL, dim INTEGER NOT NULL, vec BLOB NOT NULL, "
     "auto_tagged INTEGER NOT NULL DEFAULT 0, created_unix INTEGER NOT NULL);"},
    {6, "ALTER TABLE media ADD COLUMN people_text TEXT;"},
    {7, "ALTER TABLE faces ADD COLUMN embed_kind TEXT NOT NULL DEFAULT 'face';"},
    {8, "ALTER TABLE faces ADD COLUMN ignored INTEGER NOT NULL DEFAULT 0;"},
    {9, "ALTER TABLE subjects ADD COLUMN cover_face_id TEXT;"},
    {10, "ALTER TABLE faces ADD COLUMN verified INTEGER NOT NULL DEFAULT 0;"},
    {11,
     "CREATE TABLE face_rejections(face_id TEXT NOT NULL, subject_id TEXT NOT NULL, "
     "PRIMARY KEY (face_id, subject_id));"},
    {12, "ALTER TABLE faces ADD COLUMN ts_secs REAL;"},
    {13, "ALTER TABLE media ADD COLUMN pipeline_version INTEGER NOT NULL DEFAULT 0;"},
    {14, "ALTER TABLE media ADD COLUMN gps_probed INTEGER NOT NULL DEFAULT 0;"},
    {15, "CREATE TABLE forgotten(path TEXT PRIMARY KEY, removed_unix INTEGER NOT NULL);"},
    {17, "ALTER TABLE media ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;"},
    {18, "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"},
    {20, "ALTER TABLE media ADD COLUMN faces_scanned INTEGER NOT NULL DEFAULT 0;"},
    {21,
     "CREATE TABLE albums(id TEXT PRIMARY KEY, name TEXT NOT NULL, created_unix INTEGER NOT NULL, "
     "cover_item_id TEXT);"
     "CREATE TABLE album_items(album_id TEXT NOT NULL, item_id TEXT NOT NULL, added_unix INTEGER NOT NULL, "
     "PRIMARY KEY (album_id, item_id));"},
    {22,
     "CREATE TABLE shares(short_code TEXT PRIMARY KEY, url TEXT NOT NULL, created_unix INTEGER NOT NULL, "
     "file_count INTEGER NOT NULL, bytes INTEGER NOT NULL, expires_at TEXT, note TEXT);"},
    {23, "ALTER TABLE shares ADD COLUMN manage_url TEXT;"},
};

void build_old_catalog(const std::string& path, int version) {
  Db db = raw_open(path);
  exec(db, FIRST_SCHEMA);
  for (const auto& s : OLD_STEPS)
    if (s.version <= version) exec(db, s.sql);
  exec(db, "PRAGMA user_version = " + std::to_string(version));
}

// Three items every old catalog holds: a done image with texts and a position,
// a pending image and a done video, each with a stale full-text row.
void add_old_items(const std::string& path) {
  Db db = raw_open(path);
  exec(db,
       "INSERT INTO media(id, source, kind, path, filename, bytes, modified_unix, description, transcript, "
       "gps_lat, gps_lon, status, updated_unix) VALUES "
       "('00000000000000a1', 'local', 'image', '/lib/Trip/red.jpg', 'red.jpg', 10, 1720000000, 'a red car', "
       "NULL, 51.5, -0.25, 'done', 5),"
       "('00000000000000a2', 'local', 'image', '/lib/Trip/blue.jpg', 'blue.jpg', 20, 1720000000, NULL, NULL, "
       "NULL, NULL, 'pending', 6),"
       "('00000000000000a3', 'local', 'video', '/lib/Home/walk.mp4', 'walk.mp4', 30, 1720000000, 'a walk', "
       "'hello there', NULL, NULL, 'done', 7);"
       "INSERT INTO media_fts(id, body) VALUES ('00000000000000a1', 'stale'), ('00000000000000a2', 'stale'), "
       "('00000000000000a3', 'stale');");
}

void expect_items_kept(const Db& db) {
  EXPECT_EQ(strings(db,
                    "SELECT id || ' ' || kind || ' ' || status || ' ' || bytes || ' ' || "
                    "COALESCE(description, '-') FROM media ORDER BY id"),
            (std::vector<std::string>{"00000000000000a1 image done 10 a red car", "00000000000000a2 image pending 20 -",
                                      "00000000000000a3 video done 30 a walk"}));
}

const std::vector<std::string> FRESH_MEDIA_COLUMNS = {"id",
                                                      "source",
                                                      "kind",
                                                      "path",
                                                      "filename",
                                                      "bytes",
                                                      "created_unix",
                                                      "modified_unix",
                                                      "description",
                                                      "transcript",
                                                      "transcript_segments",
                                                      "gps_lat",
                                                      "gps_lon",
                                                      "captured_unix",
                                                      "model",
                                                      "status",
                                                      "error",
                                                      "updated_unix",
                                                      "people_text",
                                                      "pipeline_version",
                                                      "gps_probed",
                                                      "attempts",
                                                      "faces_scanned"};
const std::vector<std::string> FRESH_FACE_COLUMNS = {
    "id",  "item_id",     "subject_id",   "x",       "y",        "w",      "h", "det_score", "embed_kind", "dim",
    "vec", "auto_tagged", "created_unix", "ignored", "verified", "ts_secs"};

}  // namespace

TEST(CatalogOpen, FreshCatalogHasTheWholeSchemaInFreshOrder) {
  TempDir dir;
  std::string path = dir / "catalog.db";
  {
    auto cat = Catalog::open(path);
    ASSERT_TRUE(cat) << cat.error().text();
    // The connection the rest of the system gets is in WAL mode with the busy timeout.
    EXPECT_EQ(strings(core::CatalogAccess::db(*cat), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(strings(core::CatalogAccess::db(*cat), "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  }
  Db db = raw_open(path);
  EXPECT_EQ(user_version(db), 24);
  // FTS5 keeps its own shadow tables (media_fts_data, …); they are not ours.
  EXPECT_EQ(strings(db,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'media\\_fts\\_%' "
                    "ESCAPE '\\' ORDER BY name"),
            (std::vector<std::string>{"album_items", "albums", "embeddings", "embeddings_changes", "embeddings_stamp",
                                      "face_rejections", "faces", "forgotten", "fts_rowids", "media", "media_fts",
                                      "meta", "people_text_dirty", "shares", "subjects"}));
  EXPECT_EQ(strings(db,
                    "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                    "'sqlite_autoindex%' ORDER BY name"),
            (std::vector<std::string>{"ix_album_items_album album_items", "ix_album_items_item album_items",
                                      "ix_faces_item_id faces", "ix_faces_subject_id faces",
                                      // the two that cover the people listings
                                      "ix_faces_subject_listing faces", "ix_faces_unassigned faces",
                                      // the two listing indexes on the effective time
                                      "ix_media_effective_time media", "ix_media_kind_effective_time media",
                                      "ix_media_kind_status media"}));
  // No views; the only triggers are the three that stamp every change of the
  // embeddings, so a process's in-memory copy of them knows when it is stale.
  EXPECT_EQ(strings(db,
                    "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master WHERE type IN "
                    "('trigger', 'view') ORDER BY name"),
            (std::vector<std::string>{"trigger embeddings_stamp_delete embeddings",
                                      "trigger embeddings_stamp_insert embeddings",
                                      "trigger embeddings_stamp_update embeddings"}));

  struct Case {
    const char* table;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"media", FRESH_MEDIA_COLUMNS},
      {"faces", FRESH_FACE_COLUMNS},
      {"media_fts", {"id", "body"}},
      {"embeddings", {"item_id", "dim", "vec"}},
      {"subjects", {"id", "kind", "name", "created_unix", "cover_face_id"}},
      {"albums", {"id", "name", "created_unix", "cover_item_id"}},
      {"album_items", {"album_id", "item_id", "added_unix"}},
      {"shares",
       {"short_code", "url", "created_unix", "file_count", "bytes", "expires_at", "note", "manage_url", "album_id"}},
      {"face_rejections", {"face_id", "subject_id"}},
      {"forgotten", {"path", "removed_unix"}},
      {"meta", {"key", "value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(columns(db, c.table), c.want);
  }
  // The full-text table folds diacritics: the tokenizer option took effect.
  exec(db, "INSERT INTO media_fts(id, body) VALUES ('x', 'Crème brûlée')");
  EXPECT_EQ(strings(db, "SELECT id FROM media_fts WHERE media_fts MATCH 'creme'"), std::vector<std::string>{"x"});
}

TEST(CatalogOpen, ReopeningKeepsDataAndChangesNothing) {
  TempDir dir;
  std::string path = dir / "catalog.db";
  {
    auto cat = Catalog::open(path);
    ASSERT_TRUE(cat) << cat.error().text();
    ASSERT_TRUE(cat->set_meta("auto_update_check", "off"));
  }
  auto cat = Catalog::open(path);
  ASSERT_TRUE(cat) << cat.error().text();
  auto v = cat->get_meta("auto_update_check");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::optional<std::string>("off"));
  EXPECT_EQ(user_version(core::CatalogAccess::db(*cat)), 24);
}

TEST(CatalogOpen, NewerCatalogOpensWithoutMigrating) {
  TempDir dir;
  std::string path = dir / "catalog.db";
  exec(raw_open(path), "PRAGMA user_version = 25");
  auto cat = Catalog::open(path);
  ASSERT_TRUE(cat) << cat.error().text();
  EXPECT_EQ(user_version(core::CatalogAccess::db(*cat)), 25);
  // Only the base batch ran: the ladder's own tables and columns are absent.
  EXPECT_TRUE(
      strings(core::CatalogAccess::db(*cat), "SELECT name FROM sqlite_master WHERE name IN ('forgotten', 'meta')")
          .empty());
  EXPECT_FALSE(has_column(core::CatalogAccess::db(*cat), "media", "faces_scanned"));
}

TEST(CatalogOpen, OldCatalogsUpgradeWithoutLosingData) {
  for (int version : {0, 1, 5, 15, 19, 23}) {
    SCOPED_TRACE("version " + std::to_string(version));
    TempDir dir;
    std::string path = dir / "catalog.db";
    build_old_catalog(path, version);
    add_old_items(path);
    if (version >= 5) {
      exec(raw_open(path),
           "INSERT INTO faces(id, item_id, subject_id, x, y, w, h, det_score, dim, vec, created_unix) VALUES "
           "('f1', '00000000000000a1', NULL, 0.1, 0.2, 0.3, 0.4, 0.9, 1, x'0000803f', 99)");
    }
    if (version >= 20) exec(raw_open(path), "UPDATE media SET faces_scanned = 0");
    if (version >= 22) {
      exec(raw_open(path),
           "INSERT INTO shares(short_code, url, created_unix, file_count, bytes, manage_url) "
           "VALUES ('abc', 'https://s.example/abc', 1, 2, 3, 'https://s.example/m')");
    }

    auto cat = Catalog::open(path);
    ASSERT_TRUE(cat) << cat.error().text();
    const Db& db = core::CatalogAccess::db(*cat);
    EXPECT_EQ(user_version(db), 24);
    expect_items_kept(db);

    // Every table and column of the current schema exists, older columns first.
    for (const char* t : {"forgotten", "meta", "face_rejections", "albums", "album_items", "shares"}) {
      SCOPED_TRACE(t);
      EXPECT_FALSE(columns(db, t).empty());
    }
    std::set<std::string> media_cols;
    for (auto& c : columns(db, "media")) media_cols.insert(c);
    EXPECT_EQ(media_cols, std::set<std::string>(FRESH_MEDIA_COLUMNS.begin(), FRESH_MEDIA_COLUMNS.end()));
    EXPECT_TRUE(has_column(db, "shares", "album_id"));

    if (version < 20) {
      // Only images already understood count as face-scanned.
      EXPECT_EQ(strings(db, "SELECT id || ':' || faces_scanned FROM media ORDER BY id"),
                (std::vector<std::string>{"00000000000000a1:1", "00000000000000a2:0", "00000000000000a3:0"}));
    } else {
      EXPECT_EQ(strings(db, "SELECT sum(faces_scanned) FROM media"), std::vector<std::string>{"0"});
    }

    if (version < 19) {
      // The re-index rewrote every item's full-text row with its full search text.
      for (const char* id : {"00000000000000a1", "00000000000000a2", "00000000000000a3"}) {
        SCOPED_TRACE(id);
        auto want = cat->item_search_text(id);
        ASSERT_TRUE(want && *want);
        EXPECT_EQ(strings(db, std::string("SELECT body FROM media_fts WHERE id = '") + id + "'"),
                  std::vector<std::string>{**want});
      }
    } else {
      EXPECT_EQ(strings(db, "SELECT DISTINCT body FROM media_fts"), std::vector<std::string>{"stale"});
    }

    if (version >= 5) {
      auto face = cat->get_face("f1");
      ASSERT_TRUE(face) << face.error().text();
      ASSERT_TRUE(*face);
      EXPECT_EQ((*face)->embed_kind, EmbedKind::Face);
      EXPECT_FALSE((*face)->ignored);
      EXPECT_FALSE((*face)->ts_secs);
      EXPECT_EQ((*face)->vec, std::vector<float>{1.0f});
    }
    if (version >= 22) {
      EXPECT_EQ(strings(db, "SELECT short_code || ' ' || manage_url || ' ' || COALESCE(album_id, '-') FROM shares"),
                std::vector<std::string>{"abc https://s.example/m -"});
    }
  }
}

TEST(CatalogOpen, FailedUpgradeLeavesTheCatalogAsItWas) {
  struct Case {
    const char* name;
    int version;
    const char* sabotage;  // makes one rung of the ladder fail
    const char* want_error;
  };
  const Case cases[] = {
      // The last rung cannot add a column to a view that stands where the
      // shares table should be.
      {"last step fails", 19,
       "CREATE VIEW shares AS SELECT 'a' AS short_code, 'u' AS url, 1 AS created_unix, 1 AS file_count, "
       "1 AS bytes, NULL AS expires_at, NULL AS note, NULL AS manage_url",
       "sqlite: Cannot add a column to a view"},
      // A description stored as a blob cannot become search text: the
      // re-index of one item fails the whole ladder.
      {"re-index fails", 0, "UPDATE media SET description = x'00ff' WHERE id = '00000000000000a2'",
       "sqlite: column description is not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "catalog.db";
    build_old_catalog(path, c.version);
    add_old_items(path);
    exec(raw_open(path), c.sabotage);
    auto before_cols = columns(raw_open(path), "media");

    auto cat = Catalog::open(path);
    ASSERT_FALSE(cat);
    EXPECT_EQ(cat.error().kind(), Error::Kind::Sqlite);
    EXPECT_EQ(cat.error().text(), c.want_error);

    Db db = raw_open(path);
    EXPECT_EQ(user_version(db), c.version);
    EXPECT_EQ(columns(db, "media"), before_cols);
    EXPECT_FALSE(has_column(db, "media", "faces_scanned"));
    EXPECT_EQ(strings(db, "SELECT DISTINCT body FROM media_fts"), std::vector<std::string>{"stale"});
    EXPECT_EQ(strings(db, "SELECT count(*) FROM media"), std::vector<std::string>{"3"});
    if (c.version < 15) {
      EXPECT_TRUE(strings(db, "SELECT name FROM sqlite_master WHERE name IN ('forgotten', 'meta')").empty());
    }
    // Nothing was half-done: a second open fails the same way, not differently.
    auto again = Catalog::open(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), c.want_error);
  }
}

TEST(CatalogOpen, BadPathsAndFilesAreSqliteErrors) {
  TempDir dir;
  std::string junk = dir / "junk.db";
  {
    std::ofstream f(junk, std::ios::binary);
    f << std::string(4096, 'x');
  }
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"not a database", junk, "sqlite: file is not a database"},
      {"folder missing", dir / "no/such/folder/catalog.db", "sqlite: unable to open database file"},
      {"NUL in path", dir.path().string() + std::string("/a\0b.db", 7), "sqlite: database path holds a NUL character"},
      {"not UTF-8", dir / "bad\xff.db", "sqlite: database path is not valid Unicode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cat = Catalog::open(c.path);
    ASSERT_FALSE(cat);
    EXPECT_EQ(cat.error().kind(), Error::Kind::Sqlite);
    EXPECT_EQ(cat.error().text(), c.want);
  }
  // Nothing was created for the refused names.
  EXPECT_FALSE(std::filesystem::exists(dir / "bad\xff.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

namespace {

// Every table, index and trigger of the file, shadow tables of the full-text
// index and SQLite's own aside.
std::set<std::string> schema_objects(const Db& db) {
  auto names = strings(db,
                       "SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('table', 'index', 'trigger') "
                       "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'media_fts_%'");
  return std::set<std::string>(names.begin(), names.end());
}

}  // namespace

// An open of a file already at the current version reads the schema and goes;
// whatever the open would make is still made when it is missing, object by
// object, and a file at the current version written before the open made its
// own tables and indexes gets them all. The ladder's tables are made only by
// the ladder, as before.
TEST(CatalogOpen, AnyMissingObjectOfACurrentFileIsMadeAgain) {
  TempDir dir;
  const std::string fresh_path = dir / "fresh.db";
  std::set<std::string> all;
  {
    auto cat = Catalog::open(fresh_path);
    ASSERT_TRUE(cat) << cat.error().text();
    all = schema_objects(core::CatalogAccess::db(*cat));
  }
  ASSERT_GT(all.size(), 20u);
  const std::set<std::string> ladder_only = {"table face_rejections", "table forgotten", "table meta"};
  int n = 0;
  for (const std::string& object : all) {
    SCOPED_TRACE(object);
    const std::string path = dir / ("case" + std::to_string(n++) + ".db");
    ASSERT_TRUE(Catalog::open(path));
    const size_t space = object.find(' ');
    const std::string type = object.substr(0, space), name = object.substr(space + 1);
    const std::string kind = type == "table" ? "TABLE" : type == "index" ? "INDEX" : "TRIGGER";
    exec(raw_open(path), "DROP " + kind + " " + name);
    auto cat = Catalog::open(path);
    ASSERT_TRUE(cat) << cat.error().text();
    const auto now = schema_objects(core::CatalogAccess::db(*cat));
    EXPECT_EQ(now.contains(object), !ladder_only.contains(object));
  }
  // A current file written before the open made its own additions.
  const std::string old_path = dir / "current-but-older.db";
  build_old_catalog(old_path, 23);
  add_old_items(old_path);
  exec(raw_open(old_path), "ALTER TABLE shares ADD COLUMN album_id TEXT; PRAGMA user_version = 24;");
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE("open " + std::to_string(open + 1));
    auto cat = Catalog::open(old_path);
    ASSERT_TRUE(cat) << cat.error().text();
    EXPECT_EQ(schema_objects(core::CatalogAccess::db(*cat)), all);
    auto row = cat->get_media("00000000000000a1");
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_TRUE(row->has_value());
  }
}
