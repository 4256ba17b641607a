// The stored item embeddings of a catalog file, kept in memory between searches.
// Every connection to the same file shares one copy, so a search scores vectors
// already in memory instead of reading every row again. The copy carries the
// file's embeddings stamp: a random value that triggers on the embeddings table
// replace with every row written or deleted, in the writer's own transaction,
// whichever connection or process writes. The same triggers append the changed
// item ids to a bounded change log, each entry with the stamp it produced, so a
// copy made at an older stamp is brought up to date by reading only the rows
// changed since; a copy whose stamp cannot be found in the log is read anew.
// The catalog owns the SQL of the searches themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <memory>
#include <span>
#include <string_view>

#include "core/db.h"
#include "core/parallel.h"
#include "core/result.h"
#include "core/vector.h"

namespace tessiva::core {

// Several reads from one snapshot of the file: a savepoint, released when the
// object is dropped. On a connection without a transaction it starts a
// deferred one, so every statement inside sees the same committed state.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> begin(const Db& db);
  ReadSnapshot(ReadSnapshot&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  explicit ReadSnapshot(const Db* db) : db_(db) {}
  const Db* db_;
};

// The stamp table, its one row and the three triggers, each created when
// missing (a catalog of any version). Cheap when all are present. Any thread,
// on a connection without an open transaction.
Result<void> ensure_embeddings_stamp(const Db& db);

// The stored vectors of one state of the embeddings table: every row whose
// vector has the length of the first row's, in rowid order (the order SQLite
// yields "SELECT item_id, vec FROM embeddings"). Immutable once shared; a newer
// state shares the blocks of an older one, its last block too: rows are
// appended into room past the end the older state sees, so bringing a state up
// to date copies only the new rows, and a reader of the older state keeps
// seeing exactly the rows it saw.
class StoredVectors {
 public:
  // The k best entries for the query, exactly as vector::top_k over a
  // VectorIndex filled with the same rows in the same order would rank them.
  // The blocks are scored on `pool` (inline when null). Any thread.
  std::vector<ScoredItem> top_k(std::span<const float> query, size_t k, WorkPool* pool = nullptr) const;
  // Entries that answer searches.
  size_t size() const { return entries_ - dead_count_; }

  // Rows per block. Every block but the last is full.
  static constexpr size_t BLOCK_ROWS = 8192;

  // Fixed room for BLOCK_ROWS rows, filled front to back. Each state sees a
  // prefix of it (every block but its last whole); `claimed` says how many
  // rows some state has written, so only the state that sees all of them may
  // append in place, and a row once written never changes.
  struct Block;
  // Item id -> the positions that held it, shared by every state of one
  // lineage and only ever added to; each state checks a position against its
  // own rows and dead entries.
  class IdIndex;

  // Appends a row read in rowid order; one of another length than the first
  // is left out and counted.
  void push(int64_t rowid, std::string_view id, std::span<const int8_t> vec);
  // The position of the live entry of `id`, if any.
  std::optional<size_t> find(std::string_view id) const;
  // Takes the entry at `pos` out of every answer.
  void kill(size_t pos);
  // The rowid of the last live entry; 0 when none.
  int64_t last_live_rowid() const;

  std::optional<size_t> dim() const { return dim_; }
  size_t dropped() const { return dropped_; }
  size_t entries() const { return entries_; }
  size_t dead() const { return dead_count_; }

 private:
  size_t rows_in(size_t block) const { return block + 1 == blocks_.size() ? tail_rows_ : BLOCK_ROWS; }
  bool is_dead(size_t pos) const { return dead_ && pos < dead_->size() && (*dead_)[pos]; }
  std::string_view id_at(size_t pos) const;
  // Makes the last block one this state may append `id_bytes` more id bytes
  // to, copying its visible rows into a fresh block when another state has
  // appended past them or its id room is short.
  void own_tail(size_t id_bytes);

  std::optional<size_t> dim_;
  size_t dropped_ = 0;                          // rows of another length, left out
  std::vector<std::shared_ptr<Block>> blocks_;  // rows [0, tail_rows_) of the last
  size_t tail_rows_ = 0;                        // rows of the last block this state sees
  size_t entries_ = 0;                          // live and dead
  size_t dead_count_ = 0;
  // One flag per entry of a prefix, non-zero when dead; entries past it are
  // alive, so rows appended to a newer state leave the flags as they were.
  // Shared by the states of a lineage until one of them kills an entry and
  // takes a copy of its own; null while none is dead.
  std::shared_ptr<std::vector<uint8_t>> dead_;
  std::shared_ptr<IdIndex> index_;

  friend class StoredVectorsPatch;
};

// The stored vectors of the file's current state: the shared copy when its
// stamp is the file's, patched with the changed rows when the change log
// covers the copy's stamp, otherwise read now; all in one read transaction with
// the stamp, and shared when what was read is committed. A stored value of the
// wrong type fails the read with the statement layer's error. The result stays
// valid for as long as the caller holds it. Any thread.
Result<std::shared_ptr<const StoredVectors>> stored_embeddings(const Db& db);

// Reads an embeddings row's columns with the statement layer's storage-type
// rules; the views are valid until the next step.
Result<std::string_view> embedding_id_column(const Stmt& st, int col);
Result<std::span<const int8_t>> embedding_vec_column(const Stmt& st, int col);

}  // namespace tessiva::core
