// How files enter and leave the catalog: ingest of walked files as pending
// items, forgetting at the user's request (remembered in `forgotten`), and the
// removal of a vanished file's rows. The walk itself lives in walk.cpp.
#include <cstdint>
#include <limits>
#include <string>

#include "core/catalog.h"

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

constexpr const char* INSERT_MEDIA_SQL =
    "INSERT OR IGNORE INTO media (id, source, kind, path, filename, bytes, created_unix, modified_unix, status, "
    "updated_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9)";

// Sizes beyond the signed 64-bit range are stored as its maximum.
int64_t stored_bytes(uint64_t bytes) {
  constexpr auto MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(bytes > MAX ? MAX : bytes);
}

// Runs the prepared insert for one file; true when a row was inserted.
Result<bool> run_insert(const Db& db, Stmt& st, const MediaFile& f, int64_t now_unix) {
  st.reset();
  if (auto b = st.bind_all(std::string_view(f.id), to_text(f.source), to_text(f.kind), std::string_view(f.path),
                           std::string_view(f.filename), stored_bytes(f.bytes), f.created_unix, f.modified_unix,
                           now_unix);
      !b)
    return b.error();
  if (auto r = st.run(); !r) return r.error();
  return db.changes() > 0;
}

Result<bool> run_exists(Stmt& st, std::string_view key) {
  st.reset();
  if (auto b = st.bind(1, key); !b) return b.error();
  return st.step();
}

}  // namespace

Result<bool> Catalog::insert_media(const MediaFile& f, int64_t now_unix) {
  // The media row and its full-text row land together or not at all.
  TRY_ASSIGN(sp, Savepoint::begin(db_));
  TRY_ASSIGN(st, db_.prepare(INSERT_MEDIA_SQL));
  TRY_ASSIGN(inserted, run_insert(db_, *st, f, now_unix));
  if (!*inserted) return false;  // the existing row is left untouched
  if (auto r = reindex_item(f.id); !r) return r.error();
  if (auto r = sp->release(); !r) return r.error();
  return true;
}

Result<IngestSummary> Catalog::ingest_files(const std::vector<MediaFile>& files, int64_t now_unix) {
  TRY_ASSIGN(tx, Transaction::begin(db_));
  TRY_ASSIGN(forgotten_q, db_.prepare("SELECT 1 FROM forgotten WHERE path = ?1"));
  TRY_ASSIGN(status_q, db_.prepare("SELECT status FROM media WHERE id = ?1"));
  TRY_ASSIGN(insert, db_.prepare(INSERT_MEDIA_SQL));

  IngestSummary summary;
  std::vector<std::string> added_ids;
  for (const MediaFile& f : files) {
    // A failed read is the batch's failure, never "not forgotten".
    TRY_ASSIGN(forgotten, run_exists(*forgotten_q, f.path));
    if (*forgotten) continue;
    // A file already catalogued keeps its row and all that was learned about
    // it; only one already understood counts as done. Looking the id up first
    // saves a refused insert on every re-index of an unchanged folder.
    TRY_ASSIGN(present, run_exists(*status_q, f.id));
    if (!*present) {
      TRY_ASSIGN(inserted, run_insert(db_, *insert, f, now_unix));
      if (*inserted) {
        ++summary.added;
        added_ids.push_back(f.id);
        continue;
      }
      // Inserted by another writer since the lookup: read its status below.
      TRY_ASSIGN(again, run_exists(*status_q, f.id));
      if (!*again) return Error::sqlite("media row " + f.id + " vanished during ingest");
    }
    TRY_ASSIGN(status_text, status_q->text(0));
    TRY_ASSIGN(status, parse_media_status(*status_text));
    if (*status == MediaStatus::Done) ++summary.already_done;
  }
  // New items become searchable by their names at once; one pass over the
  // full-text table serves the whole batch.
  if (auto r = reindex_items(added_ids); !r) return r.error();
  if (auto r = tx->commit(); !r) return r.error();
  return summary;
}

Result<bool> Catalog::is_forgotten(std::string_view path) {
  TRY_ASSIGN(st, db_.prepare("SELECT 1 FROM forgotten WHERE path = ?1"));
  return run_exists(*st, path);
}

Result<std::optional<std::string>> Catalog::forget_item(std::string_view id, int64_t now_unix) {
  // A failed lookup is passed on: it must not read as "not in the library".
  std::string path;
  {
    TRY_ASSIGN(st, db_.prepare("SELECT path FROM media WHERE id = ?1"));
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
  if (auto r = db_.run("INSERT OR REPLACE INTO forgotten(path, removed_unix) VALUES (?1, ?2)",
                       std::string_view(path), now_unix);
      !r)
    return r.error();
  if (auto r = sp->release(); !r) return r.error();
  return std::optional<std::string>(std::move(path));
}

Result<std::vector<std::string>> Catalog::forget_items(const std::vector<std::string>& ids, int64_t now_unix) {
  TRY_ASSIGN(tx, Transaction::begin(db_));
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
  for (const char* sql : {"DELETE FROM faces WHERE item_id = ?1", "DELETE FROM embeddings WHERE item_id = ?1",
                          "DELETE FROM media_fts WHERE id = ?1", "DELETE FROM media WHERE id = ?1"}) {
    if (auto r = db_.run(sql, id); !r) return r;
  }
  return sp->release();
}

}  // namespace tessiva::core
