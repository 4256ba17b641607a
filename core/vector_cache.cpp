// The shared in-memory copies of each catalog file's stored embeddings and the
// stamp that tells whether a copy still matches its file.
#include "core/vector_cache.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tessiva::core {

namespace {

// The stamp and the three triggers that replace it. A trigger fires inside
// the statement that changes the table, so the stamp is committed, or rolled
// back, together with the change, by every writer: this program, another
// process, or plain SQL. random() makes the stamp of every state distinct, so
// neither a catalog file put in place of another nor a rolled-back or restored
// state can ever match a copy made from different rows. Putting missing parts
// back draws a new stamp too: the table may have changed while they were gone.
constexpr const char* STAMP_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS embeddings_stamp(id INTEGER PRIMARY KEY CHECK (id = 0), stamp INTEGER NOT NULL);
INSERT OR IGNORE INTO embeddings_stamp(id, stamp) VALUES (0, random());
UPDATE embeddings_stamp SET stamp = random() WHERE id = 0;
CREATE TRIGGER IF NOT EXISTS embeddings_stamp_insert AFTER INSERT ON embeddings
BEGIN UPDATE embeddings_stamp SET stamp = random() WHERE id = 0; END;
CREATE TRIGGER IF NOT EXISTS embeddings_stamp_update AFTER UPDATE ON embeddings
BEGIN UPDATE embeddings_stamp SET stamp = random() WHERE id = 0; END;
CREATE TRIGGER IF NOT EXISTS embeddings_stamp_delete AFTER DELETE ON embeddings
BEGIN UPDATE embeddings_stamp SET stamp = random() WHERE id = 0; END;
)sql";

#define STAMP_TRIGGERS_PRESENT                                                                      \
  "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name " \
  "IN ('embeddings_stamp_insert', 'embeddings_stamp_update', 'embeddings_stamp_delete')) = 3"

// The file's stamp, when the stamp row and all three triggers are in place;
// without them no stamp can be trusted and nothing is shared. Any failure
// counts as "no stamp": the caller then reads the table itself and reports
// what that read meets.
std::optional<int64_t> read_stamp(const Db& db) {
  auto st = db.prepare("SELECT stamp FROM embeddings_stamp WHERE id = 0 AND " STAMP_TRIGGERS_PRESENT);
  if (!st) return std::nullopt;
  auto has = st->step();
  if (!has || !*has) return std::nullopt;
  auto v = st->int64(0);
  if (!v) return std::nullopt;
  return *v;
}

// Reads every row into a fresh index. `rows_hint` sizes the buffers once the
// first row gives the length (untouched room costs address space only).
Result<std::shared_ptr<const VectorIndex>> read_index(const Db& db, size_t rows_hint) {
  auto index = std::make_shared<VectorIndex>();
  TRY_ASSIGN(st, db.prepare("SELECT item_id, vec FROM embeddings"));
  for (bool first = true;; first = false) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    TRY_ASSIGN(id, embedding_id_column(*st, 0));
    TRY_ASSIGN(vec, embedding_vec_column(*st, 1));
    if (first && rows_hint > 1) {
      // Room is reserved up front only within a bound: the largest rowid can
      // far exceed the row count after many rewrites.
      constexpr size_t MAX_RESERVE_BYTES = size_t(256) << 20;
      size_t rows = std::min(rows_hint, MAX_RESERVE_BYTES / std::max<size_t>(vec->size(), 1));
      index->reserve(rows, vec->size());
    }
    index->push(*id, *vec);
  }
  return std::shared_ptr<const VectorIndex>(std::move(index));
}

// A cheap upper estimate of the row count: rowids only grow, so the largest
// one is at least the count in all but rare reuse. Zero when unknown.
size_t rows_estimate(const Db& db) {
  constexpr int64_t MAX_HINT = 4'000'000;
  auto st = db.prepare("SELECT max(rowid) FROM embeddings");
  if (!st) return 0;
  auto has = st->step();
  if (!has || !*has || st->is_null(0)) return 0;
  auto v = st->int64(0);
  if (!v || *v <= 0) return 0;
  return static_cast<size_t>(std::min(*v, MAX_HINT));
}

// The copies of the files searched lately, by the file name SQLite resolved.
class Copies {
 public:
  // The copy of `file` made at `stamp`, or null.
  std::shared_ptr<const VectorIndex> find(const std::string& file, int64_t stamp) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(file);
    if (it == slots_.end() || !it->second.index || it->second.stamp != stamp) return nullptr;
    it->second.last_use = ++clock_;
    return it->second.index;
  }

  // The lock that lets one thread at a time read `file`'s table for a copy,
  // so a burst of searches after a change reads it once.
  std::shared_ptr<std::mutex> read_lock(const std::string& file) {
    std::lock_guard lock(mu_);
    Slot& s = slots_[file];
    s.last_use = ++clock_;
    evict_beyond_limit();
    return slots_[file].reading;
  }

  void put(const std::string& file, int64_t stamp, std::shared_ptr<const VectorIndex> index) {
    std::lock_guard lock(mu_);
    Slot& s = slots_[file];
    s.stamp = stamp;
    s.index = std::move(index);
    s.last_use = ++clock_;
    evict_beyond_limit();
  }

 private:
  // One process seldom searches more than one catalog; a few slots keep tests
  // and tools that open many from holding every copy.
  static constexpr size_t MAX_FILES = 4;

  struct Slot {
    std::shared_ptr<std::mutex> reading = std::make_shared<std::mutex>();
    std::shared_ptr<const VectorIndex> index;  // null until the first copy
    int64_t stamp = 0;
    uint64_t last_use = 0;
  };

  void evict_beyond_limit() {  // mu_ held
    while (slots_.size() > MAX_FILES) {
      auto oldest = slots_.begin();
      for (auto it = slots_.begin(); it != slots_.end(); ++it)
        if (it->second.last_use < oldest->second.last_use) oldest = it;
      slots_.erase(oldest);  // holders of its copy or lock keep them alive
    }
  }

  std::mutex mu_;
  std::map<std::string, Slot> slots_;  // guarded by mu_
  uint64_t clock_ = 0;                 // guarded by mu_
};

// Process-wide by design: connections come and go with every command, the
// copies outlive them.
Copies& copies() {
  static Copies c;
  return c;
}

}  // namespace

Result<ReadSnapshot> ReadSnapshot::begin(const Db& db) {
  if (auto r = db.exec("SAVEPOINT embeddings_read"); !r) return r.error();
  return ReadSnapshot(&db);
}

ReadSnapshot::~ReadSnapshot() {
  // Releasing a savepoint that wrote nothing cannot meet a conflict.
  if (db_) (void)db_->exec("RELEASE embeddings_read");
}

Result<void> ensure_embeddings_stamp(const Db& db) {
  // A readable stamp means the table, its row and the three triggers are all
  // there; anything else is put back below, whose own errors are reported.
  if (read_stamp(db)) return Ok();
  // IMMEDIATE: two processes opening an old catalog at once create it once.
  TRY_ASSIGN(tx, Transaction::begin(db, "IMMEDIATE"));
  if (auto r = db.exec(STAMP_SCHEMA); !r) return r.error();
  return tx->commit();
}

Result<std::shared_ptr<const VectorIndex>> stored_embeddings(const Db& db) {
  const char* name = sqlite3_db_filename(db.raw(), "main");
  std::string file = name ? name : "";
  // A copy read inside a transaction that has written is kept to this call:
  // its stamp may never be committed, and sharing it would only push out the
  // copy every other connection can use.
  const bool committed = sqlite3_txn_state(db.raw(), "main") != SQLITE_TXN_WRITE;
  TRY_ASSIGN(snapshot, ReadSnapshot::begin(db));
  std::optional<int64_t> stamp;
  if (!file.empty()) stamp = read_stamp(db);  // a temporary or in-memory database has no file to share
  if (!stamp) return read_index(db, 0);

  if (auto hit = copies().find(file, *stamp)) return hit;
  auto reading = copies().read_lock(file);
  std::lock_guard lock(*reading);
  if (auto hit = copies().find(file, *stamp)) return hit;  // read by another thread meanwhile
  TRY_ASSIGN(index, read_index(db, rows_estimate(db)));
  if (committed) copies().put(file, *stamp, *index);
  return std::move(*index);
}

Result<std::string_view> embedding_id_column(const Stmt& st, int col) {
  int type = sqlite3_column_type(st.raw(), col);
  if (type == SQLITE_NULL) return Error::sqlite("NULL in required column item_id");
  if (type != SQLITE_TEXT) return Error::sqlite("column item_id is not text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
  std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st.raw(), col)));
  if (!valid_utf8(s)) return Error::sqlite("column item_id is not valid UTF-8");
  return s;
}

Result<std::span<const int8_t>> embedding_vec_column(const Stmt& st, int col) {
  int type = sqlite3_column_type(st.raw(), col);
  if (type == SQLITE_NULL) return Error::sqlite("NULL in required column vec");
  if (type != SQLITE_BLOB) return Error::sqlite("column vec is not a blob");
  std::string_view bytes = st.blob_view(col);
  return std::span<const int8_t>(reinterpret_cast<const int8_t*>(bytes.data()), bytes.size());
}

}  // namespace tessiva::core
