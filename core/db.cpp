// Statement layer: binding, typed reads and transactions over one connection.
#include "core/db.h"

#include <cerrno>
#include <cstring>

namespace tessiva::core {

// Both tests go by message text. The first needs the whole detail to equal SQLite's own string;
// the second looks for the system's text anywhere in the detail, whatever the error's kind.
bool is_disk_full(const Error& e) {
  if (e.kind() == Error::Kind::Sqlite && e.detail() == sqlite3_errstr(SQLITE_FULL)) return true;
  return e.detail().find(std::strerror(ENOSPC)) != std::string::npos;
}

// Decodes each sequence into cp and checks the value as well as the byte pattern. E2 82 AC: the
// lead byte gives len 3 and cp 2, the next bytes make it 0x82 and then 0x20AC. An empty view is
// valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    // Must come before the continuation loop, which would otherwise read past the end on a
    // sequence cut short.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses values that fit the bit pattern but are not UTF-8: overlong forms (C0 80 decodes to
    // 0 in two bytes), surrogates, and values past 0x10FFFF (F4 90 80 80 gives 0x110000).
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// ---- Stmt ----

void StmtReturn::operator()(sqlite3_stmt* s) const {
  if (slot && !*slot) {
    // The result is ignored because sqlite3_reset only repeats the failure of the last step, which
    // step() has already returned.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    slot->reset(s);
    return;
  }
  sqlite3_finalize(s);
}

// sqlite3_errmsg describes the connection's most recent call, so this has to run before anything
// else touches the connection. Without a connection, the text comes from rc alone.
Error Stmt::fail(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error::sqlite(msg ? msg : sqlite3_errstr(rc));
}

std::string Stmt::column_name(int col) const {
  const char* n = sqlite3_column_name(h_.get(), col);
  return n ? n : std::to_string(col);
}

Result<void> Stmt::bind(int idx, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement is stepped.
  int rc = sqlite3_bind_text64(h_.get(), idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(rc);
  return Ok();
}
Result<void> Stmt::bind(int idx, int64_t v) {
  int rc = sqlite3_bind_int64(h_.get(), idx, v);
  if (rc != SQLITE_OK) return fail(rc);
  return Ok();
}
Result<void> Stmt::bind(int idx, double v) {
  int rc = sqlite3_bind_double(h_.get(), idx, v);
  if (rc != SQLITE_OK) return fail(rc);
  return Ok();
}
Result<void> Stmt::bind_blob(int idx, const void* data, size_t n) {
  // SQLite binds NULL for a null pointer, so a zero length passes a non-null literal instead and
  // stores an empty BLOB, which blob() accepts where it would refuse NULL.
  int rc = sqlite3_bind_blob64(h_.get(), idx, n ? data : "", n, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(rc);
  return Ok();
}
Result<void> Stmt::bind_null(int idx) {
  int rc = sqlite3_bind_null(h_.get(), idx);
  if (rc != SQLITE_OK) return fail(rc);
  return Ok();
}
Result<void> Stmt::bind(int idx, const std::optional<std::string>& v) {
  return v ? bind(idx, std::string_view(*v)) : bind_null(idx);
}
Result<void> Stmt::bind(int idx, const std::optional<int64_t>& v) { return v ? bind(idx, *v) : bind_null(idx); }
Result<void> Stmt::bind(int idx, const std::optional<double>& v) { return v ? bind(idx, *v) : bind_null(idx); }

// Anything but a row or the end becomes an Error, including SQLITE_BUSY; nothing is retried here.
Result<bool> Stmt::step() {
  int rc = sqlite3_step(h_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(rc);
}

Result<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return Ok();
  }
}

// sqlite3_reset alone keeps the old bindings. Clearing them means a parameter left unbound on the
// next run reads as NULL, not as the previous run's value.
void Stmt::reset() {
  sqlite3_reset(h_.get());
  sqlite3_clear_bindings(h_.get());
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(h_.get(), col) == SQLITE_NULL; }

Result<std::string_view> Stmt::text_view(int col) const {
  // The type is read before the value, since SQLite leaves it undefined once a column access has
  // converted the value.
  int t = sqlite3_column_type(h_.get(), col);
  if (t == SQLITE_NULL) return Error::sqlite("NULL in required column " + column_name(col));
  if (t != SQLITE_TEXT) return Error::sqlite("column " + column_name(col) + " is not text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h_.get(), col));
  // The length is asked for after the text pointer, so it counts the bytes of the UTF-8 form just
  // fetched; text with an embedded NUL keeps its full length.
  std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(h_.get(), col)));
  if (!valid_utf8(s)) return Error::sqlite("column " + column_name(col) + " is not valid UTF-8");
  return s;
}

Result<std::string> Stmt::text(int col) const {
  TRY_ASSIGN(s, text_view(col));
  return std::string(*s);
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
  // NULL is caught here because text() reports it as an error; a value of another type still
  // fails.
  if (is_null(col)) return std::optional<std::string>{};
  auto t = text(col);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(*t));
}

// Checks the storage type because SQLite would convert silently: a REAL 3.5 would read as 3 and
// the text 'abc' as 0.
Result<int64_t> Stmt::int64(int col) const {
  int t = sqlite3_column_type(h_.get(), col);
  if (t == SQLITE_NULL) return Error::sqlite("NULL in required column " + column_name(col));
  if (t != SQLITE_INTEGER) return Error::sqlite("column " + column_name(col) + " is not an integer");
  return static_cast<int64_t>(sqlite3_column_int64(h_.get(), col));
}

Result<std::optional<int64_t>> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::optional<int64_t>{};
  auto v = int64(col);
  if (!v) return v.error();
  return std::optional<int64_t>(*v);
}

Result<double> Stmt::real(int col) const {
  int t = sqlite3_column_type(h_.get(), col);
  if (t == SQLITE_NULL) return Error::sqlite("NULL in required column " + column_name(col));
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return Error::sqlite("column " + column_name(col) + " is not a real");
  return sqlite3_column_double(h_.get(), col);
}

Result<std::optional<double>> Stmt::opt_real(int col) const {
  if (is_null(col)) return std::optional<double>{};
  auto v = real(col);
  if (!v) return v.error();
  return std::optional<double>(*v);
}

Result<std::vector<uint8_t>> Stmt::blob(int col) const {
  int t = sqlite3_column_type(h_.get(), col);
  if (t == SQLITE_NULL) return Error::sqlite("NULL in required column " + column_name(col));
  if (t != SQLITE_BLOB) return Error::sqlite("column " + column_name(col) + " is not a blob");
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(h_.get(), col));
  int n = sqlite3_column_bytes(h_.get(), col);
  // For an empty BLOB SQLite returns a null pointer and a length of 0, which gives an empty
  // vector.
  return std::vector<uint8_t>(p, p + n);
}

// Makes no type check, unlike blob(), and an empty BLOB looks the same as NULL; call is_null() to
// tell them apart.
std::string_view Stmt::blob_view(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(h_.get(), col));
  int n = sqlite3_column_bytes(h_.get(), col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

// ---- Db ----

Result<Db> Db::open(const std::string& path) {
  // c_str() would end at the NUL, so SQLite would open the shorter path before it.
  if (path.find('\0') != std::string::npos) return Error::sqlite("database path holds a NUL character");
  if (!valid_utf8(path)) return Error::sqlite("database path is not valid Unicode");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a connection even when opening fails, so it is owned before rc is
  // checked. The message is copied out while that connection is still open.
  SqliteHandle h(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Error::sqlite(msg);
  }
  sqlite3_extended_result_codes(raw, 0);
  return Db(std::move(h));
}

Error Db::last_error() const { return Error::sqlite(sqlite3_errmsg(db_.get())); }

Result<StmtHandle> Db::prepare_handle(std::string_view sql) const {
  sqlite3_stmt* s = nullptr;
  // Compiles only the first statement in `sql` and ignores the rest; batches go through exec().
  // The length is passed, so the view needs no terminating NUL.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  StmtHandle h(s);
  if (rc != SQLITE_OK) return last_error();
  // SQLite reports success with no statement when the text is blank or only a comment.
  if (!s) return Error::sqlite("empty statement");
  return h;
}

Result<Stmt> Db::prepare(std::string_view sql) const {
  TRY_ASSIGN(h, prepare_handle(sql));
  return Stmt(std::move(*h), db_.get());
}

// Changes the cache without a lock although it is const, so a connection must not be used by two
// threads at once.
Result<Stmt> Db::cached(std::string_view sql) const {
  auto it = cache_->find(sql);
  if (it != cache_->end() && it->second) {
    // The idle copy leaves its slot while in use; dropping it puts it back.
    return Stmt(CachedStmtHandle(it->second.release(), StmtReturn{&it->second}), db_.get());
  }
  // Prepared before a slot is added, so text that fails to compile leaves no entry behind.
  TRY_ASSIGN(h, prepare_handle(sql));
  StmtHandle* slot = nullptr;
  if (it == cache_->end() && cache_->size() < STMT_CACHE_MAX)
    slot = &cache_->emplace(std::string(sql), StmtHandle()).first->second;
  // Held by another user already (slot stays null): this one is finalized after use.
  return Stmt(CachedStmtHandle(h->release(), StmtReturn{slot}), db_.get());
}

Result<void> Db::exec(const std::string& sql) const {
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    // The message is allocated by SQLite and must be freed by it, after the copy. Statements of
    // the batch that ran before the failure keep their effect unless a transaction encloses them.
    sqlite3_free(err);
    return Error::sqlite(msg);
  }
  return Ok();
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(const Db& db, const char* mode) {
  // Autocommit is off exactly while a transaction is open. Deeper levels reuse one savepoint name,
  // and SQLite matches the newest, so nested transactions must end in reverse order of their
  // start.
  if (!sqlite3_get_autocommit(db.raw())) {
    if (auto r = db.exec("SAVEPOINT nested_transaction"); !r) return r.error();
    return Transaction(&db, true);
  }
  if (auto r = db.exec(std::string("BEGIN ") + mode); !r) return r.error();
  return Transaction(&db, false);
}

Transaction::~Transaction() {
  if (!db_) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE has to follow
  // it.
  if (nested_) {
    (void)db_->exec("ROLLBACK TO nested_transaction");
    (void)db_->exec("RELEASE nested_transaction");
  } else {
    (void)db_->exec("ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  if (!db_) return Error::sqlite("transaction already ended");
  auto r = db_->exec(nested_ ? "RELEASE nested_transaction" : "COMMIT");
  // Cleared only on success: after a failed commit, such as a busy database, the caller can try
  // again, or the destructor rolls back.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace tessiva::core
