// How files enter and leave the catalog: ingest of walked files as pending
// items, forgetting at the user's request (remembered in `forgotten`), and the
// removal of a vanished file's rows, the reset of the whole library, and the
// one rule of which paths are catalogued. The walk itself lives in walk.cpp.
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/catalog.h"
#include "core/catalog_fts_rows.h"
#include "core/identity.h"

namespace tessiva::core {

namespace {

// A change of several statements that must land whole. Outside a transaction it
// behaves as BEGIN DEFERRED … COMMIT; inside the caller's transaction it nests,
// so a batch still commits or rolls back as one. Rolled back when dropped
// unless released.
class Savepoint {
 public:
  static Result<Savepoint> begin(const Db& db) {
    if (auto r = db.exec("SAVEPOINT catalog_change"); !r) return r.error();
    return Savepoint(&db);
  }
  Savepoint(Savepoint&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint() {
    if (!db_) return;
    (void)db_->exec("ROLLBACK TO catalog_change");
    (void)db_->exec("RELEASE catalog_change");
  }
  Result<void> release() {
    auto r = db_->exec("RELEASE catalog_change");
    if (r) db_ = nullptr;
    return r;
  }

 private:
  explicit Savepoint(const Db* db) : db_(db) {}
  const Db* db_;
};

constexpr const char* INSERT_MEDIA_HEAD =
    "INSERT OR IGNORE INTO media (id, source, kind, path, filename, bytes, created_unix, modified_unix, status, "
    "updated_unix)";
constexpr const char* INSERT_MEDIA_ROW = "(?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?)";
constexpr int INSERT_MEDIA_PARAMS = 9;
// 100 rows of 9 parameters stay below the oldest limit on parameters (999).
constexpr size_t MEDIA_ROWS_PER_STATEMENT = 100;

// Sizes beyond the signed 64-bit range are stored as its maximum.
int64_t stored_bytes(uint64_t bytes) {
  constexpr auto MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(bytes > MAX ? MAX : bytes);
}

// Binds one row of INSERT_MEDIA_ROW from parameter `p` on.
Result<void> bind_media(Stmt& st, int p, const MediaFile& f, int64_t now_unix) {
  if (auto r = st.bind(p, std::string_view(f.id)); !r) return r;
  if (auto r = st.bind(p + 1, to_text(f.source)); !r) return r;
  if (auto r = st.bind(p + 2, to_text(f.kind)); !r) return r;
  if (auto r = st.bind(p + 3, std::string_view(f.path)); !r) return r;
  if (auto r = st.bind(p + 4, std::string_view(f.filename)); !r) return r;
  if (auto r = st.bind(p + 5, stored_bytes(f.bytes)); !r) return r;
  if (auto r = st.bind(p + 6, f.created_unix); !r) return r;
  if (auto r = st.bind(p + 7, f.modified_unix); !r) return r;
  return st.bind(p + 8, now_unix);
}

Result<bool> run_exists(Stmt& st, std::string_view key) {
  st.reset();
  if (auto b = st.bind(1, key); !b) return b.error();
  return st.step();
}

// A batch at least this share of a table's size reads the whole table once
// instead of looking each file up: re-indexing an unchanged library then costs
// one scan rather than a lookup per file.
constexpr int64_t WHOLE_TABLE_SHARE = 4;

// "Is this key in the table, and with which value?" for one batch: either one
// read of the whole table up front or one lookup per key, whichever is cheaper
// for the batch's size. Values are kept raw and checked only when asked for,
// so a bad row outside the batch never fails it.
class BatchLookup {
 public:
  struct Value {
    int type = SQLITE_NULL;
    std::string bytes;
  };

  // `all_sql` selects (key, value) of every row, `one_sql` the value of ?1 and
  // `max_rowid_sql` an upper bound of the row count.
  static Result<BatchLookup> open(const Db& db, const char* all_sql, const char* one_sql, const char* max_rowid_sql,
                                  size_t batch) {
    BatchLookup l;
    TRY_ASSIGN(one, db.prepare(one_sql));
    l.one_.emplace(std::move(*one));
    TRY_ASSIGN(bound, db.prepare(max_rowid_sql));
    TRY_ASSIGN(has, bound->step());
    int64_t rows = *has && !bound->is_null(0) ? sqlite3_column_int64(bound->raw(), 0) : 0;
    if (static_cast<int64_t>(batch) * WHOLE_TABLE_SHARE < rows) return l;
    l.whole_ = true;
    l.rows_.reserve(static_cast<size_t>(rows));
    TRY_ASSIGN(all, db.prepare(all_sql));
    for (;;) {
      TRY_ASSIGN(row, all->step());
      if (!*row) break;
      TRY_ASSIGN(key, all->text(0));
      l.rows_.insert_or_assign(std::move(*key), raw_value(*all, 1));
    }
    return l;
  }

  // The row's value, or absent when the key has no row.
  Result<std::optional<Value>> find(const std::string& key) {
    if (whole_) {
      auto it = rows_.find(key);
      if (it == rows_.end()) return std::optional<Value>{};
      return std::optional<Value>(it->second);
    }
    TRY_ASSIGN(has, run_exists(*one_, key));
    if (!*has) return std::optional<Value>{};
    return std::optional<Value>(raw_value(*one_, 0));
  }

 private:
  static Value raw_value(const Stmt& st, int col) {
    Value v;
    v.type = sqlite3_column_type(st.raw(), col);
    if (v.type == SQLITE_TEXT) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
      v.bytes.assign(p ? p : "", size_t(sqlite3_column_bytes(st.raw(), col)));
    }
    return v;
  }

  bool whole_ = false;
  std::optional<Stmt> one_;
  std::unordered_map<std::string, Value> rows_;
};

Result<MediaStatus> status_of(const BatchLookup::Value& v) {
  if (v.type == SQLITE_NULL) return Error::sqlite("NULL in required column status");
  if (v.type != SQLITE_TEXT) return Error::sqlite("column status is not text");
  return parse_media_status(v.bytes);
}

}  // namespace

Result<bool> Catalog::insert_media(const MediaFile& f, int64_t now_unix) {
  // The media row and its full-text row land together or not at all.
  TRY_ASSIGN(sp, Savepoint::begin(db_));
  TRY_ASSIGN(st, db_.cached(std::string(INSERT_MEDIA_HEAD) + " VALUES " + INSERT_MEDIA_ROW));
  if (auto r = bind_media(*st, 1, f, now_unix); !r) return r.error();
  if (auto r = st->run(); !r) return r.error();
  if (db_.changes() == 0) return false;  // the existing row is left untouched
  if (auto r = reindex_item(f.id); !r) return r.error();
  if (auto r = sp->release(); !r) return r.error();
  return true;
}

Result<IngestSummary> Catalog::ingest_files(const std::vector<MediaFile>& files, int64_t now_unix) {
  // IMMEDIATE: the batch reads before it writes, and a deferred transaction
  // whose snapshot another writer overtook meanwhile could only fail; taking
  // the write lock first makes it wait its turn under the busy timeout.
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  TRY_ASSIGN(forgotten,
             BatchLookup::open(db_, "SELECT path, NULL FROM forgotten", "SELECT NULL FROM forgotten WHERE path = ?1",
                               "SELECT max(rowid) FROM forgotten", files.size()));
  TRY_ASSIGN(known, BatchLookup::open(db_, "SELECT id, status FROM media", "SELECT status FROM media WHERE id = ?1",
                                      "SELECT max(rowid) FROM media", files.size()));
  TRY_ASSIGN(month_q, db_.cached("SELECT strftime('%Y %m', ?1, 'unixepoch', 'localtime')"));

  // First decide, file by file, what is new; then write the new rows in bulk.
  IngestSummary summary;
  std::vector<const MediaFile*> fresh;
  std::unordered_set<std::string_view> fresh_ids;
  for (const MediaFile& f : files) {
    // A failed read is the batch's failure, never "not forgotten".
    TRY_ASSIGN(gone, forgotten->find(f.path));
    if (*gone) continue;
    // A file already catalogued keeps its row and all that was learned about
    // it; only one already understood counts as done. A file listed twice
    // finds its first copy, pending, and counts as neither.
    if (fresh_ids.count(f.id)) continue;
    TRY_ASSIGN(row, known->find(f.id));
    if (*row) {
      TRY_ASSIGN(status, status_of(**row));
      if (*status == MediaStatus::Done) ++summary.already_done;
      continue;
    }
    fresh_ids.insert(f.id);
    fresh.push_back(&f);
  }
  if (auto r =
          insert_rows(db_, INSERT_MEDIA_HEAD, INSERT_MEDIA_ROW, INSERT_MEDIA_PARAMS, MEDIA_ROWS_PER_STATEMENT, fresh,
                      [now_unix](Stmt& st, int p, const MediaFile* f) { return bind_media(st, p, *f, now_unix); });
      !r)
    return r.error();
  summary.added = fresh.size();

  // New items become searchable by their names at once. A new row holds
  // exactly its file's fields, so its search text is built from them; only
  // the local month needs SQLite's calendar.
  std::vector<std::pair<std::string, std::string>> new_rows;
  new_rows.reserve(fresh.size());
  for (const MediaFile* f : fresh) {
    if (!valid_utf8(f->path) || !valid_utf8(f->filename)) {
      // Reading the row back reports the bad text as any reader would.
      TRY_ASSIGN(text, item_search_text(f->id));
      if (*text) new_rows.emplace_back(f->id, std::move(**text));
      continue;
    }
    month_q->reset();
    auto effective = f->modified_unix ? f->modified_unix : f->created_unix;
    if (auto b = month_q->bind(1, effective); !b) return b.error();
    TRY_ASSIGN(has_month, month_q->step());
    std::optional<std::string> month;
    if (*has_month) {
      TRY_ASSIGN(m, month_q->opt_text(0));
      month = std::move(*m);
    }
    new_rows.emplace_back(f->id, compose_search_text(SearchFields{
                                     month ? std::optional<std::string_view>(*month) : std::nullopt, f->filename,
                                     f->path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  }
  if (auto r = replace_fts_rows(db_, new_rows); !r) return r.error();
  if (auto r = tx->commit(); !r) return r.error();
  return summary;
}

Result<bool> Catalog::is_forgotten(std::string_view path) {
  TRY_ASSIGN(st, db_.cached("SELECT 1 FROM forgotten WHERE path = ?1"));
  return run_exists(*st, path);
}

Result<std::optional<std::string>> Catalog::forget_item(std::string_view id, int64_t now_unix) {
  // A failed lookup is passed on: it must not read as "not in the library".
  std::string path;
  {
    TRY_ASSIGN(st, db_.cached("SELECT path FROM media WHERE id = ?1"));
    TRY_ASSIGN(has, run_exists(*st, id));
    if (!*has) return std::optional<std::string>{};
    TRY_ASSIGN(p, st->text(0));
    path = std::move(*p);
  }
  // Faces, embedding, media row and the forgotten mark go together. The
  // full-text row and album memberships stay, for a later re-admission.
  TRY_ASSIGN(sp, Savepoint::begin(db_));
  for (const char* sql : {"DELETE FROM faces WHERE item_id = ?1", "DELETE FROM embeddings WHERE item_id = ?1",
                          "DELETE FROM media WHERE id = ?1"}) {
    if (auto r = db_.run(sql, id); !r) return r.error();
  }
  if (auto r = db_.run("INSERT OR REPLACE INTO forgotten(path, removed_unix) VALUES (?1, ?2)", std::string_view(path),
                       now_unix);
      !r)
    return r.error();
  if (auto r = sp->release(); !r) return r.error();
  return std::optional<std::string>(std::move(path));
}

Result<std::vector<std::string>> Catalog::forget_items(const std::vector<std::string>& ids, int64_t now_unix) {
  // IMMEDIATE for the reason given at ingest_files: read-then-write batches
  // wait for the write lock instead of failing on a stale snapshot.
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  std::vector<std::string> paths;
  for (const auto& id : ids) {
    TRY_ASSIGN(path, forget_item(id, now_unix));
    if (*path) paths.push_back(std::move(**path));
  }
  if (auto r = tx->commit(); !r) return r.error();
  return paths;
}

Result<void> Catalog::delete_item_rows(std::string_view id) {
  TRY_ASSIGN(sp, Savepoint::begin(db_));
  for (const char* sql : {"DELETE FROM faces WHERE item_id = ?1", "DELETE FROM embeddings WHERE item_id = ?1"}) {
    if (auto r = db_.run(sql, id); !r) return r;
  }
  if (auto r = delete_item_text(id); !r) return r;
  if (auto r = db_.run("DELETE FROM media WHERE id = ?1", id); !r) return r;
  return sp->release();
}

Result<bool> Catalog::is_catalogued_path(std::string_view path) {
  // An item's id derives from its stored path, so one lookup by id finds the
  // only row that can hold this exact path; the bytes must then match. The
  // whole row is read, so a row that cannot be read is an error, never a yes.
  TRY_ASSIGN(row, get_media(item_id_for_path(path)));
  return row->has_value() && (*row)->path == path;
}

Result<void> Catalog::unforget_path(std::string_view path) {
  return db_.run("DELETE FROM forgotten WHERE path = ?1", path);
}

Result<void> Catalog::reset_library() {
  {
    // Everything learned about the items goes at once or not at all; albums,
    // album_items, shares, forgotten and meta are not touched.
    TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
    if (auto r = delete_people_rows(); !r) return r.error();
    if (auto r = db_.exec("DELETE FROM embeddings; DELETE FROM media_fts; DELETE FROM fts_rowids; DELETE FROM media;");
        !r)
      return r.error();
    if (auto r = tx->commit(); !r) return r.error();
  }
  return db_.exec("VACUUM");
}

}  // namespace tessiva::core
