// An item's search text and the rewrite of its one full-text row. There are no
// triggers: every writer of a searchable field calls reindex_item afterwards.
// FTS5 finds a row quickly only by its rowid and the id column is not indexed,
// so the table fts_rowids notes where each item's rows are; every writer of
// the full-text table keeps it in the same transaction.
// Turning a user's query into a match expression lives beside the search.
#include "core/catalog.h"
#include "core/catalog_fts_rows.h"

#include <array>
#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessiva::core {

namespace {

constexpr std::array<const char*, 12> MONTH_NAMES = {"January",   "February", "March",    "April",
                                                     "May",       "June",     "July",     "August",
                                                     "September", "October",  "November", "December"};

// "YYYY MM" as SQLite's strftime wrote it, to "YYYY Month". Absent when the
// month part is not a plain decimal 1 to 12.
std::optional<std::string> month_line(std::string_view ym) {
  size_t sp = ym.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view year = ym.substr(0, sp);
  std::string_view month = ym.substr(sp + 1);
  while (!month.empty() && month.front() == '0') month.remove_prefix(1);
  if (!month.empty() && month.front() == '+') month.remove_prefix(1);
  if (month.empty() || month.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : month) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + unsigned(c - '0');
  }
  if (n < 1 || n > 12) return std::nullopt;
  return std::string(year) + " " + MONTH_NAMES[n - 1];
}

// The name of the folder holding the file: the last component of the stored
// path's parent, or nothing for a file at the root or a bare name.
std::optional<std::string_view> folder_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::nullopt;
  size_t s2 = parent.rfind('/');
  std::string_view last = s2 == std::string_view::npos ? parent : parent.substr(s2 + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// Shortest decimal that reads back as the same double, never with an exponent
// and without a fraction when whole (48.0 -> "48").
std::string coordinate_text(double v) {
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

constexpr const char* SEARCH_TEXT_SQL =
    "SELECT description, transcript, gps_lat, gps_lon, people_text, filename, path, "
    "strftime('%Y %m', COALESCE(captured_unix, modified_unix, created_unix), 'unixepoch', 'localtime') "
    "FROM media WHERE id = ?1";

// Builds the search text from the current row of SEARCH_TEXT_SQL.
Result<std::string> search_text_of_row(const Stmt& st) {
  TRY_ASSIGN(description, st.opt_text(0));
  TRY_ASSIGN(transcript, st.opt_text(1));
  TRY_ASSIGN(lat, st.opt_real(2));
  TRY_ASSIGN(lon, st.opt_real(3));
  TRY_ASSIGN(people, st.opt_text(4));
  TRY_ASSIGN(filename, st.text(5));
  TRY_ASSIGN(path, st.text(6));
  TRY_ASSIGN(month, st.opt_text(7));
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return compose_search_text(
      SearchFields{view(*month), *filename, *path, view(*description), view(*transcript), *lat, *lon, view(*people)});
}

// Runs the prepared SEARCH_TEXT_SQL for one id; absent when there is no row.
Result<std::optional<std::string>> search_text(Stmt& st, std::string_view id) {
  st.reset();
  if (auto b = st.bind(1, id); !b) return b.error();
  TRY_ASSIGN(has, st.step());
  if (!*has) return std::optional<std::string>{};
  TRY_ASSIGN(text, search_text_of_row(st));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::string compose_search_text(const SearchFields& f) {
  std::string out;
  bool first = true;
  auto add = [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  if (f.local_month) {
    if (auto line = month_line(*f.local_month)) add(*line);
  }
  add(f.filename);
  if (auto folder = folder_name(f.path)) add(*folder);
  if (f.description) add(*f.description);
  if (f.transcript) add(*f.transcript);
  if (f.gps_lat && f.gps_lon) add(coordinate_text(*f.gps_lat) + "," + coordinate_text(*f.gps_lon));
  if (f.people_text) add(*f.people_text);
  return out;
}

Result<void> ensure_fts_rowids(const Db& db) {
  auto present = [&]() -> Result<bool> {
    TRY_ASSIGN(st, db.cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'fts_rowids'"));
    return st->step();
  };
  TRY_ASSIGN(has, present());
  if (*has) return Ok();
  // Built once from the full-text table itself, under the write lock so that
  // no row is written between the look and the fill; sorted first, so the
  // index is written in order.
  TRY_ASSIGN(tx, Transaction::begin(db, "IMMEDIATE"));
  TRY_ASSIGN(again, present());
  if (*again) return Ok();
  if (auto r = db.exec("CREATE TABLE fts_rowids(item_id TEXT NOT NULL, fts_rowid INTEGER NOT NULL, "
                       "PRIMARY KEY (item_id, fts_rowid)) WITHOUT ROWID;"
                       "INSERT OR IGNORE INTO fts_rowids(item_id, fts_rowid) "
                       "SELECT id, rowid FROM media_fts WHERE id IS NOT NULL ORDER BY 1, 2;");
      !r)
    return r;
  return tx->commit();
}

Result<FtsRows> FtsRows::prepare(const Db& db) {
  TRY_ASSIGN(find, db.cached("SELECT fts_rowid FROM fts_rowids WHERE item_id = ?1"));
  TRY_ASSIGN(del, db.cached("DELETE FROM media_fts WHERE rowid = ?1 AND id = ?2"));
  TRY_ASSIGN(unnote, db.cached("DELETE FROM fts_rowids WHERE item_id = ?1"));
  TRY_ASSIGN(ins, db.cached("INSERT INTO media_fts(id, body) VALUES (?1, ?2)"));
  TRY_ASSIGN(note, db.cached("INSERT OR IGNORE INTO fts_rowids(item_id, fts_rowid) VALUES (?1, ?2)"));
  return FtsRows(db, std::move(*find), std::move(*del), std::move(*unnote), std::move(*ins), std::move(*note));
}

Result<void> FtsRows::remove(std::string_view id) {
  std::vector<int64_t> rowids;
  find_.reset();
  if (auto b = find_.bind(1, id); !b) return b;
  for (;;) {
    TRY_ASSIGN(has, find_.step());
    if (!*has) break;
    TRY_ASSIGN(rowid, find_.int64(0));
    rowids.push_back(*rowid);
  }
  find_.reset();
  if (rowids.empty()) return Ok();
  // An entry left behind by a row deleted otherwise may name a rowid handed
  // out again to another item: a row goes only when its id matches too.
  for (int64_t rowid : rowids) {
    del_.reset();
    if (auto r = del_.bind_all(rowid, id); !r) return r;
    if (auto r = del_.run(); !r) return r;
  }
  unnote_.reset();
  if (auto b = unnote_.bind(1, id); !b) return b;
  return unnote_.run();
}

Result<void> FtsRows::replace(std::string_view id, std::string_view text) {
  if (auto r = remove(id); !r) return r;
  ins_.reset();
  if (auto r = ins_.bind_all(id, text); !r) return r;
  if (auto r = ins_.run(); !r) return r;
  const int64_t rowid = db_->last_rowid();
  note_.reset();
  if (auto r = note_.bind_all(id, rowid); !r) return r;
  return note_.run();
}

Result<void> replace_fts_rows(const Db& db, const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return Ok();
  TRY_ASSIGN(fts, FtsRows::prepare(db));
  for (const auto& [id, text] : rows) {
    if (auto r = fts->replace(id, text); !r) return r;
  }
  return Ok();
}

Result<std::optional<std::string>> Catalog::item_search_text(std::string_view id) {
  TRY_ASSIGN(st, db_.cached(SEARCH_TEXT_SQL));
  return search_text(*st, id);
}

Result<void> Catalog::reindex_item(std::string_view id) {
  TRY_ASSIGN(text, item_search_text(id));
  // A missing item keeps whatever full-text row it had.
  if (!*text) return Ok();
  // The write lock is taken first: a transaction that reads and then writes
  // would fail at once ("database is locked") if another connection committed
  // in between, where waiting for the lock succeeds.
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  TRY_ASSIGN(fts, FtsRows::prepare(db_));
  if (auto r = fts->replace(id, **text); !r) return r;
  return tx->commit();
}

Result<void> Catalog::delete_item_text(std::string_view id) {
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  TRY_ASSIGN(fts, FtsRows::prepare(db_));
  if (auto r = fts->remove(id); !r) return r;
  return tx->commit();
}

Result<void> Catalog::reindex_items(const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(ids.size());
  {
    TRY_ASSIGN(text_q, db_.cached(SEARCH_TEXT_SQL));
    for (const auto& id : ids) {
      TRY_ASSIGN(text, search_text(*text_q, id));
      if (!*text) continue;  // no media row: its old full-text row stays
      rows.emplace_back(id, std::move(**text));
    }
  }
  return replace_fts_rows(db_, rows);
}

}  // namespace tessiva::core
