// The stored item embeddings of a catalog file, kept in memory between searches.
// Every connection to the same file shares one copy, so a search scores vectors
// already in memory instead of reading every row again. The copy carries the
// file's embeddings stamp: a random value that triggers on the embeddings table
// replace with every row written or deleted, in the writer's own transaction,
// whichever connection or process writes. A copy whose stamp differs from the
// file's is never used. The catalog owns the SQL of the searches themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/db.h"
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

// Every stored vector in the order SQLite yields "SELECT item_id, vec FROM
// embeddings", pushed through VectorIndex (so only vectors of the first row's
// length are kept). Served from the shared copy when the file's stamp equals
// the copy's; otherwise read now, in one read transaction with the stamp, and
// shared when what was read is committed. A stored value of the wrong type
// fails the read with the statement layer's error. The result is immutable and
// stays valid for as long as the caller holds it. Any thread.
Result<std::shared_ptr<const VectorIndex>> stored_embeddings(const Db& db);

// Reads an embeddings row's columns with the statement layer's storage-type
// rules; the views are valid until the next step.
Result<std::string_view> embedding_id_column(const Stmt& st, int col);
Result<std::span<const int8_t>> embedding_vec_column(const Stmt& st, int col);

}  // namespace tessiva::core
