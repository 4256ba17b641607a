// Opening catalog.db: the connection settings, the base schema that every open
// runs, and the ladder that brings a catalog written by an older version up to
// SCHEMA_VERSION in one transaction. The queries on each table live elsewhere.
#include "core/catalog.h"
#include "core/catalog_fts_rows.h"
#include "core/vector_cache.h"

#include <string>

namespace tessiva::core {

namespace {

// Every object of the current schema, each created only when missing. Runs at
// every open, outside any transaction. Columns added later by the ladder
// (pipeline_version, gps_probed, attempts, faces_scanned, ignored, verified,
// ts_secs, shares.album_id) and the tables face_rejections, forgotten and meta
// are left to the ladder, so a new catalog and an upgraded one end alike.
constexpr const char* BASE_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS media(
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  filename TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  created_unix INTEGER,
  modified_unix INTEGER,
  description TEXT,
  transcript TEXT,
  transcript_segments TEXT,
  gps_lat REAL,
  gps_lon REAL,
  captured_unix INTEGER,
  model TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  updated_unix INTEGER NOT NULL DEFAULT 0,
  people_text TEXT
);
CREATE INDEX IF NOT EXISTS ix_media_kind_status ON media(kind, status);
CREATE VIRTUAL TABLE IF NOT EXISTS media_fts USING fts5(id UNINDEXED, body, tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE IF NOT EXISTS embeddings(item_id TEXT PRIMARY KEY, dim INTEGER NOT NULL, vec BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS subjects(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  cover_face_id TEXT
);
CREATE TABLE IF NOT EXISTS faces(
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  subject_id TEXT,
  x REAL,
  y REAL,
  w REAL,
  h REAL,
  det_score REAL,
  embed_kind TEXT NOT NULL DEFAULT 'face',
  dim INTEGER NOT NULL,
  vec BLOB NOT NULL,
  auto_tagged INTEGER NOT NULL DEFAULT 0,
  created_unix INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_faces_item_id ON faces(item_id);
CREATE INDEX IF NOT EXISTS ix_faces_subject_id ON faces(subject_id);
CREATE TABLE IF NOT EXISTS albums(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  cover_item_id TEXT
);
CREATE TABLE IF NOT EXISTS album_items(
  album_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  added_unix INTEGER NOT NULL,
  PRIMARY KEY (album_id, item_id)
);
CREATE INDEX IF NOT EXISTS ix_album_items_album ON album_items(album_id);
CREATE INDEX IF NOT EXISTS ix_album_items_item ON album_items(item_id);
CREATE TABLE IF NOT EXISTS shares(
  short_code TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  file_count INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  expires_at TEXT,
  note TEXT,
  manage_url TEXT
);
)sql";

// One rung of the ladder. A guarded rung first asks whether its column exists
// (a fixed pragma_table_info query, never outside input) and runs `change` only
// when it does not; `version_sql` runs either way. A rung with `reindex_all`
// rewrites every item's full-text row between `change` and `version_sql`.
struct Rung {
  int64_t step;
  const char* guard_sql;  // nullptr: unguarded
  const char* change;     // batch; nullptr: none
  bool reindex_all;
  const char* version_sql;  // nullptr: none
};

constexpr Rung LADDER[] = {
    {2, nullptr,
     "DROP TABLE IF EXISTS media_fts;"
     "CREATE VIRTUAL TABLE media_fts USING fts5(id UNINDEXED, body, tokenize = 'unicode61 remove_diacritics 2');"
     "INSERT INTO media_fts(id, body) SELECT id, trim(COALESCE(description,'') || ' ' || "
     "COALESCE(transcript,'') || ' ' || CASE WHEN gps_lat IS NOT NULL AND gps_lon IS NOT NULL "
     "THEN gps_lat || ',' || gps_lon ELSE '' END) FROM media WHERE status = 'done';"
     "DELETE FROM fts_rowids;"
     "INSERT INTO fts_rowids(item_id, fts_rowid) SELECT id, rowid FROM media_fts WHERE id IS NOT NULL ORDER BY 1, 2;"
     "PRAGMA user_version = 2;",
     false, nullptr},
    {3, "SELECT 1 FROM pragma_table_info('media') WHERE name = 'transcript_segments'",
     "ALTER TABLE media ADD COLUMN transcript_segments TEXT;", false, "PRAGMA user_version = 3;"},
    {4, nullptr,
     "CREATE TABLE IF NOT EXISTS embeddings(item_id TEXT PRIMARY KEY, dim INTEGER NOT NULL, vec BLOB NOT NULL);"
     "PRAGMA user_version = 4;",
     false, nullptr},
    {5, nullptr,
     "CREATE TABLE IF NOT EXISTS subjects(id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, "
     "created_unix INTEGER NOT NULL);"
     "CREATE TABLE IF NOT EXISTS faces(id TEXT PRIMARY KEY, item_id TEXT NOT NULL, subject_id TEXT, x REAL, "
     "y REAL, w REAL, h REAL, det_score REAL, dim INTEGER NOT NULL, vec BLOB NOT NULL, "
     "auto_tagged INTEGER NOT NULL DEFAULT 0, created_unix INTEGER NOT NULL);"
     "CREATE INDEX IF NOT EXISTS ix_faces_item_id ON faces(item_id);"
     "CREATE INDEX IF NOT EXISTS ix_faces_subject_id ON faces(subject_id);"
     "PRAGMA user_version = 5;",
     false, nullptr},
    {6, "SELECT 1 FROM pragma_table_info('media') WHERE name = 'people_text'",
     "ALTER TABLE media ADD COLUMN people_text TEXT;", false, "PRAGMA user_version = 6;"},
    {7, "SELECT 1 FROM pragma_table_info('faces') WHERE name = 'embed_kind'",
     "ALTER TABLE faces ADD COLUMN embed_kind TEXT NOT NULL DEFAULT 'face';", false, "PRAGMA user_version = 7;"},
    {8, "SELECT 1 FROM pragma_table_info('faces') WHERE name = 'ignored'",
     "ALTER TABLE faces ADD COLUMN ignored INTEGER NOT NULL DEFAULT 0;", false, "PRAGMA user_version = 8;"},
    {9, "SELECT 1 FROM pragma_table_info('subjects') WHERE name = 'cover_face_id'",
     "ALTER TABLE subjects ADD COLUMN cover_face_id TEXT;", false, "PRAGMA user_version = 9;"},
    {10, "SELECT 1 FROM pragma_table_info('faces') WHERE name = 'verified'",
     "ALTER TABLE faces ADD COLUMN verified INTEGER NOT NULL DEFAULT 0;", false, "PRAGMA user_version = 10;"},
    {11, nullptr,
     "CREATE TABLE IF NOT EXISTS face_rejections(face_id TEXT NOT NULL, subject_id TEXT NOT NULL, "
     "PRIMARY KEY (face_id, subject_id));",
     false, "PRAGMA user_version = 11;"},
    {12, "SELECT 1 FROM pragma_table_info('faces') WHERE name = 'ts_secs'",
     "ALTER TABLE faces ADD COLUMN ts_secs REAL;", false, "PRAGMA user_version = 12;"},
    {13, "SELECT 1 FROM pragma_table_info('media') WHERE name = 'pipeline_version'",
     "ALTER TABLE media ADD COLUMN pipeline_version INTEGER NOT NULL DEFAULT 0;", false, "PRAGMA user_version = 13;"},
    {14, "SELECT 1 FROM pragma_table_info('media') WHERE name = 'gps_probed'",
     "ALTER TABLE media ADD COLUMN gps_probed INTEGER NOT NULL DEFAULT 0;", false, "PRAGMA user_version = 14;"},
    {15, nullptr, "CREATE TABLE IF NOT EXISTS forgotten(path TEXT PRIMARY KEY, removed_unix INTEGER NOT NULL);", false,
     "PRAGMA user_version = 15;"},
    {16, nullptr, nullptr, true, "PRAGMA user_version = 16;"},
    {17, "SELECT 1 FROM pragma_table_info('media') WHERE name = 'attempts'",
     "ALTER TABLE media ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;", false, "PRAGMA user_version = 17;"},
    {18, nullptr, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);", false,
     "PRAGMA user_version = 18;"},
    {19, nullptr, nullptr, true, "PRAGMA user_version = 19;"},
    // Images already understood count as face-scanned; this runs only together
    // with the column's creation, so later marks are never touched again.
    {20, "SELECT 1 FROM pragma_table_info('media') WHERE name = 'faces_scanned'",
     "ALTER TABLE media ADD COLUMN faces_scanned INTEGER NOT NULL DEFAULT 0;"
     "UPDATE media SET faces_scanned = 1 WHERE status = 'done' AND kind = 'image';",
     false, nullptr},
    {21, nullptr,
     "CREATE TABLE IF NOT EXISTS albums(id TEXT PRIMARY KEY, name TEXT NOT NULL, created_unix INTEGER NOT NULL, "
     "cover_item_id TEXT);"
     "CREATE TABLE IF NOT EXISTS album_items(album_id TEXT NOT NULL, item_id TEXT NOT NULL, "
     "added_unix INTEGER NOT NULL, PRIMARY KEY (album_id, item_id));"
     "CREATE INDEX IF NOT EXISTS ix_album_items_album ON album_items(album_id);"
     "CREATE INDEX IF NOT EXISTS ix_album_items_item ON album_items(item_id);",
     false, nullptr},
    {22, nullptr,
     "CREATE TABLE IF NOT EXISTS shares(short_code TEXT PRIMARY KEY, url TEXT NOT NULL, "
     "created_unix INTEGER NOT NULL, file_count INTEGER NOT NULL, bytes INTEGER NOT NULL, expires_at TEXT, "
     "note TEXT);",
     false, nullptr},
    {23, "SELECT 1 FROM pragma_table_info('shares') WHERE name = 'manage_url'",
     "ALTER TABLE shares ADD COLUMN manage_url TEXT;", false, nullptr},
    {24, "SELECT 1 FROM pragma_table_info('shares') WHERE name = 'album_id'",
     "ALTER TABLE shares ADD COLUMN album_id TEXT;", false, nullptr},
};

// Re-indexes every item, in the order the ids are read. One failing item fails
// the whole ladder.
Result<void> reindex_all(Catalog& cat, const Db& db) {
  std::vector<std::string> ids;
  {
    TRY_ASSIGN(st, db.prepare("SELECT id FROM media"));
    TRY_ASSIGN(all, st->column_texts());
    ids = std::move(*all);
  }
  return cat.reindex_items(ids);
}

Result<void> run_rung(Catalog& cat, const Db& db, const Rung& rung) {
  bool present = false;
  if (rung.guard_sql) {
    TRY_ASSIGN(st, db.prepare(rung.guard_sql));
    TRY_ASSIGN(row, st->step());
    present = *row;
  }
  if (rung.change && !present) {
    if (auto r = db.exec(rung.change); !r) return r;
  }
  if (rung.reindex_all) {
    if (auto r = reindex_all(cat, db); !r) return r;
  }
  if (rung.version_sql) return db.exec(rung.version_sql);
  return Ok();
}

// Runs every rung above `version` and stamps SCHEMA_VERSION, all in one
// transaction that holds the write lock from its start: a failure anywhere
// rolls everything back, so the catalog keeps its old version, tables and data.
Result<void> migrate_schema(Catalog& cat, const Db& db, int64_t version) {
  TRY_ASSIGN(tx, Transaction::begin(db, "IMMEDIATE"));
  for (const Rung& rung : LADDER) {
    if (rung.step <= version) continue;
    if (auto r = run_rung(cat, db, rung); !r) return r;
  }
  if (auto r = db.exec("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) + ";"); !r) return r;
  return tx->commit();
}

// Pages are read into the connection's own cache, never through a memory
// map: every connection maps the file afresh, and faulting each touched page
// into a new mapping costs more than copying it from the system's file cache
// where page tables are costly to change (on a virtual machine a search on a
// fresh connection measured four times slower mapped). Nothing else differs:
// reads in WAL mode see every commit either way.

// True when the file stands at SCHEMA_VERSION or above and holds every object
// an open makes sure of (the embeddings stamp aside, checked on its own): the
// base batch's tables and indexes, the ladder's tables, and the tables and
// indexes the full-text rows, the listings and the people text add. Then the
// base batch, the ladder and those additions would all be no-ops, and one
// read of the schema table replaces them. A file missing any of them takes
// the whole road, so an older file still gets every migration and repair.
constexpr const char* CURRENT_SCHEMA_SQL =
    "SELECT (SELECT user_version FROM pragma_user_version) >= ?1 AND (SELECT count(*) FROM sqlite_master WHERE name "
    "IN ('media', 'media_fts', 'embeddings', 'subjects', 'faces', 'albums', 'album_items', 'shares', "
    "'face_rejections', 'forgotten', 'meta', 'ix_media_kind_status', 'ix_faces_item_id', 'ix_faces_subject_id', "
    "'ix_album_items_album', 'ix_album_items_item', 'fts_rowids', 'ix_media_effective_time', "
    "'ix_media_kind_effective_time', 'ix_faces_subject_listing', 'ix_faces_unassigned', 'people_text_dirty')) = 22";

// A file that cannot answer (a table-valued pragma refused, say) is simply
// not taken as current.
bool schema_is_current(const Db& db) {
  auto st = db.prepare(CURRENT_SCHEMA_SQL);
  if (!st) return false;
  if (!st->bind(1, SCHEMA_VERSION)) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto yes = st->int64(0);
  return yes && *yes != 0;
}

Result<int64_t> read_user_version(const Db& db) {
  TRY_ASSIGN(st, db.prepare("PRAGMA user_version"));
  TRY_ASSIGN(row, st->step());
  if (!*row) return Error::sqlite("user_version returned no row");
  return st->int64(0);
}

}  // namespace

Result<Catalog> Catalog::open(const std::string& path) {
  // A damaged catalog is neither read nor written: a write could only spread
  // the damage, and the file is kept as it is for the user to recover.
  if (auto refused = catalog_refusal(path)) return Error::message(*refused);
  // Db::open refuses a NUL or a path that is not UTF-8 before SQLite sees it.
  TRY_ASSIGN(db, Db::open(path));
  // The busy timeout first: switching to WAL takes a lock that another
  // connection opening at the same moment may hold.
  if (auto r = db->exec("PRAGMA busy_timeout = 5000;"); !r) return r.error();
  if (auto r = db->exec("PRAGMA journal_mode = WAL;"); !r) return r.error();
  // In WAL mode NORMAL never corrupts the catalog and keeps every commit across
  // a crash of the program; only a power cut may lose the last commits. It
  // saves a disk flush per commit, which is most of the cost of storing one
  // item's description.
  if (auto r = db->exec("PRAGMA synchronous = NORMAL;"); !r) return r.error();
  // A page cache of up to 64 MiB (grown only as pages are touched): indexing a
  // large folder inserts into several indexes at random places, and with the
  // default 2 MiB each insert would read back pages just evicted.
  if (auto r = db->exec("PRAGMA cache_size = -65536;"); !r) return r.error();
  if (schema_is_current(*db)) {
    Catalog cat(std::move(*db));
    if (auto r = ensure_embeddings_stamp(cat.db_); !r) return r.error();
    return cat;
  }
  if (auto r = db->exec(BASE_SCHEMA); !r) return r.error();
  // Before the ladder, whose re-indexing rungs write through it.
  if (auto r = ensure_fts_rowids(*db); !r) return r.error();
  TRY_ASSIGN(version, read_user_version(*db));
  Catalog cat(std::move(*db));
  if (*version < SCHEMA_VERSION) {
    if (auto r = migrate_schema(cat, cat.db_, *version); !r) return r.error();
  }
  if (auto r = cat.ensure_listing_indexes(); !r) return r.error();
  if (auto r = cat.ensure_people_text_marks(); !r) return r.error();
  if (auto r = ensure_embeddings_stamp(cat.db_); !r) return r.error();
  return cat;
}

Result<Transaction> Catalog::begin_write() { return Transaction::begin(db_, "IMMEDIATE"); }

}  // namespace tessiva::core
