// The thin statement layer under the catalog: one connection with its cache of
// prepared statements, numbered parameters, typed column reads that refuse a
// value of the wrong storage type or a NULL where one is required, row readers,
// and transactions. It knows nothing of the schema: every statement text lives
// in core/catalog_*.cpp, behind a named Catalog method.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/handles.h"
#include "core/result.h"

namespace tessiva::core {

// Where a cached statement goes back when its user drops it: reset and its
// bindings cleared, so it never stays mid-step or holds old values, whether its
// user ran it to the end, failed half-way or never stepped it. A statement with
// no slot, or whose slot was filled meanwhile, is finalized instead.
struct StmtReturn {
  StmtHandle* slot = nullptr;
  void operator()(sqlite3_stmt* s) const;
};
using CachedStmtHandle = std::unique_ptr<sqlite3_stmt, StmtReturn>;

// One prepared statement. Parameters are 1-based (?1, ?2, …), columns 0-based.
// Used by one thread at a time; finalized when dropped, or given back to its
// connection's cache (see Db::cached).
class Stmt {
 public:
  explicit Stmt(StmtHandle h, sqlite3* db) : h_(h.release()), db_(db) {}
  Stmt(CachedStmtHandle h, sqlite3* db) : h_(std::move(h)), db_(db) {}

  Result<void> bind(int idx, std::string_view text);
  Result<void> bind(int idx, const char* text) { return bind(idx, std::string_view(text)); }
  Result<void> bind(int idx, const std::string& text) { return bind(idx, std::string_view(text)); }
  Result<void> bind(int idx, int64_t v);
  Result<void> bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Result<void> bind(int idx, double v);
  Result<void> bind_blob(int idx, const void* data, size_t n);
  Result<void> bind_null(int idx);
  Result<void> bind(int idx, const std::optional<std::string>& v);
  Result<void> bind(int idx, const std::optional<int64_t>& v);
  Result<void> bind(int idx, const std::optional<double>& v);

  // Binds every argument in order from ?1. Returns the first failure.
  template <class... A>
  Result<void> bind_all(const A&... args) {
    int i = 0;
    Result<void> r;
    ((r.ok() ? (void)(r = bind(++i, args)) : (void)0), ...);
    return r;
  }

  // Steps once: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Result<void> run();
  // Makes the statement ready to run again with new bindings.
  void reset();
  // Steps through the remaining rows and collects the text of column `col` of
  // each (a std::vector in row order, or a set). A failure anywhere is
  // returned, never a shorter list.
  template <class Out = std::vector<std::string>>
  Result<Out> column_texts(int col = 0) {
    Out out;
    for (;;) {
      TRY_ASSIGN(has, step());
      if (!*has) return out;
      TRY_ASSIGN(value, text(col));
      out.insert(out.end(), std::move(*value));
    }
  }

  // Typed reads of the current row. Each names the column in its error.
  bool is_null(int col) const;
  Result<std::string> text(int col) const;
  // As text, without a copy: valid until the next step or reset.
  Result<std::string_view> text_view(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<int64_t> int64(int col) const;
  Result<std::optional<int64_t>> opt_int64(int col) const;
  // Reals accept INTEGER values and convert them.
  Result<double> real(int col) const;
  Result<std::optional<double>> opt_real(int col) const;
  Result<std::vector<uint8_t>> blob(int col) const;
  // Raw view of a BLOB column, valid until the next step; empty for NULL.
  std::string_view blob_view(int col) const;

  sqlite3_stmt* raw() const { return h_.get(); }

 private:
  std::string column_name(int col) const;
  Error fail(int rc) const;

  CachedStmtHandle h_;
  sqlite3* db_;
};

// Steps `st` to its end and calls row(st) on each row; row returns a Result of
// the row's value, which is collected. Every row in order, or the first failure
// (a step's or a row's), never a shorter list.
template <class Fn>
auto read_rows(Stmt& st, Fn&& row) -> Result<
    std::vector<std::remove_cvref_t<decltype(std::declval<std::invoke_result_t<Fn&, const Stmt&>&>().value())>>> {
  std::vector<std::remove_cvref_t<decltype(std::declval<std::invoke_result_t<Fn&, const Stmt&>&>().value())>> out;
  for (;;) {
    auto has = st.step();
    if (!has) return has.error();
    if (!*has) return out;
    auto value = row(static_cast<const Stmt&>(st));
    if (!value) return value.error();
    out.push_back(std::move(*value));
  }
}

// Steps `st` to its end and calls each(st) on each row; each returns
// Result<void>. The first failure ends the walk and is returned.
template <class Fn>
Result<void> for_each_row(Stmt& st, Fn&& each) {
  for (;;) {
    auto has = st.step();
    if (!has) return has.error();
    if (!*has) return {};
    if (auto r = each(static_cast<const Stmt&>(st)); !r) return r.error();
  }
}

// Texts a connection keeps prepared; more than the catalog's fixed statements.
inline constexpr size_t STMT_CACHE_MAX = 256;

// One open SQLite connection. Move-only; closed when dropped.
class Db {
 public:
  // Opens read-write, create, URI names, no mutex. Refuses a path with a NUL
  // character or one that is not valid UTF-8 before SQLite is called.
  static Result<Db> open(const std::string& path);

  // A statement prepared for this call only.
  Result<Stmt> prepare(std::string_view sql) const;
  // The connection's own prepared copy of `sql`: prepared on first use and
  // kept for the life of the connection, so a hot statement is prepared once.
  // While one user holds it a second one gets a fresh statement (finalized
  // after use). Past STMT_CACHE_MAX texts, statements are prepared per call.
  // The Stmt must be dropped before its connection.
  Result<Stmt> cached(std::string_view sql) const;
  // Runs a multi-statement batch.
  Result<void> exec(const std::string& sql) const;
  // Binds and runs the cached `sql`, a statement that returns no rows.
  template <class... A>
  Result<void> run(std::string_view sql, const A&... args) const {
    auto st = cached(sql);
    if (!st) return st.error();
    if (auto b = st->bind_all(args...); !b) return b.error();
    return st->run();
  }
  int64_t changes() const { return sqlite3_changes64(db_.get()); }
  int64_t last_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
  sqlite3* raw() const { return db_.get(); }
  Error last_error() const;

 private:
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Statement text -> its idle statement; empty while a user holds it. Nodes
  // never move, so a held statement's slot stays valid.
  using StmtCache = std::unordered_map<std::string, StmtHandle, SqlHash, std::equal_to<>>;

  explicit Db(SqliteHandle h) : db_(std::move(h)), cache_(std::make_unique<StmtCache>()) {}
  Result<StmtHandle> prepare_handle(std::string_view sql) const;
  SqliteHandle db_;
  // Declared after db_, so its statements are finalized before the connection closes.
  std::unique_ptr<StmtCache> cache_;
};

// "BEGIN DEFERRED" on construction via begin(); rolls back in its destructor
// unless commit() succeeded. Begun while the connection is already inside a
// transaction it nests as a savepoint (the mode is then the outer one's): its
// commit keeps its changes for the outer transaction to commit or roll back,
// and dropping it uncommitted undoes only its own changes.
class Transaction {
 public:
  static Result<Transaction> begin(const Db& db, const char* mode = "DEFERRED");
  Transaction(Transaction&& o) noexcept : db_(o.db_), nested_(o.nested_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  Transaction(const Db* db, bool nested) : db_(db), nested_(nested) {}
  const Db* db_;
  bool nested_;
};

// True when the error is SQLite's "database or disk is full" or the system's
// "No space left on device".
bool is_disk_full(const Error& e);

// True when s is valid UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace tessiva::core
