// Internal to the catalog: the search text built from field values, the batch
// rewrite of full-text rows, and multi-row inserts; shared by the full-text
// index and ingest.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tessiva::core {

// The fields an item's search text is made of. `local_month` is SQLite's
// strftime('%Y %m', effective time, 'unixepoch', 'localtime').
struct SearchFields {
  std::optional<std::string_view> local_month;
  std::string_view filename;
  std::string_view path;
  std::optional<std::string_view> description;
  std::optional<std::string_view> transcript;
  std::optional<double> gps_lat;
  std::optional<double> gps_lon;
  std::optional<std::string_view> people_text;
};

std::string compose_search_text(const SearchFields& f);

// Inserts `items` in order with multi-row statements: `head` followed by
// " VALUES " and up to `rows_per_stmt` copies of `row` (a parenthesised
// tuple of anonymous "?" parameters, `params_per_row` of them). One statement
// per chunk instead of one per row: a statement's start and end cost more
// than the insert of a row. `bind_row(stmt, first_param, item)` binds one
// row. Every row must be written; a row left out is an error.
template <class T, class BindRow>
Result<void> insert_rows(const Db& db, std::string_view head, std::string_view row, int params_per_row,
                         size_t rows_per_stmt, const std::vector<T>& items, BindRow bind_row) {
  auto sql_for = [&](size_t n) {
    std::string sql(head);
    sql += " VALUES ";
    for (size_t i = 0; i < n; ++i) {
      if (i) sql += ',';
      sql += row;
    }
    return sql;
  };
  std::optional<Stmt> full;
  for (size_t start = 0; start < items.size(); start += rows_per_stmt) {
    size_t n = std::min(rows_per_stmt, items.size() - start);
    std::optional<Stmt> partial;
    if (n == rows_per_stmt && !full) {
      TRY_ASSIGN(st, db.prepare(sql_for(n)));
      full.emplace(std::move(*st));
    } else if (n != rows_per_stmt) {
      TRY_ASSIGN(st, db.prepare(sql_for(n)));
      partial.emplace(std::move(*st));
    }
    Stmt& st = n == rows_per_stmt ? *full : *partial;
    st.reset();
    for (size_t i = 0; i < n; ++i) {
      if (auto r = bind_row(st, static_cast<int>(i) * params_per_row + 1, items[start + i]); !r) return r;
    }
    if (auto r = st.run(); !r) return r;
    if (db.changes() != static_cast<int64_t>(n))
      return Error::sqlite("rows written: " + std::to_string(db.changes()) + " of " + std::to_string(n));
  }
  return Ok();
}

// The table of where each item's full-text rows are, created and filled from
// the full-text table when missing (a catalog written before it existed). Any
// thread, on a connection without an open transaction.
Result<void> ensure_fts_rowids(const Db& db);

// The writes of an item's full-text rows through fts_rowids, with their
// statements prepared once. Runs in the caller's transaction.
class FtsRows {
 public:
  static Result<FtsRows> prepare(const Db& db);
  // Deletes every full-text row of the item.
  Result<void> remove(std::string_view id);
  // The item's rows replaced by one row of `text`.
  Result<void> replace(std::string_view id, std::string_view text);

 private:
  FtsRows(const Db& db, Stmt find, Stmt del, Stmt unnote, Stmt ins, Stmt note)
      : db_(&db),
        find_(std::move(find)),
        del_(std::move(del)),
        unnote_(std::move(unnote)),
        ins_(std::move(ins)),
        note_(std::move(note)) {}
  const Db* db_;
  Stmt find_, del_, unnote_, ins_, note_;
};

// Replaces the full-text rows of each (id, text) pair, in order. Runs in the
// caller's transaction.
Result<void> replace_fts_rows(const Db& db, const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace tessiva::core
