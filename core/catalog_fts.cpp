// An item's search text and the rewrite of its one full-text row. There are no
// triggers: every writer of a searchable field calls reindex_item afterwards.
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

Result<void> replace_fts_rows(const Db& db, const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return Ok();
  // The id column of the full-text table is not indexed, so finding an item's
  // old row is a scan of the table. One scan serves the whole batch: it notes
  // the rowids of the batch's old rows, which are then deleted by rowid.
  std::unordered_map<std::string_view, std::vector<int64_t>> old_rows;
  old_rows.reserve(rows.size());
  for (const auto& row : rows) old_rows.try_emplace(row.first);
  {
    TRY_ASSIGN(scan, db.prepare("SELECT rowid, id FROM media_fts"));
    for (;;) {
      TRY_ASSIGN(has, scan->step());
      if (!*has) break;
      if (scan->is_null(1)) continue;
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(scan->raw(), 1));
      std::string_view fts_id(p ? p : "", size_t(sqlite3_column_bytes(scan->raw(), 1)));
      auto it = old_rows.find(fts_id);
      if (it == old_rows.end()) continue;
      TRY_ASSIGN(rowid, scan->int64(0));
      it->second.push_back(*rowid);
    }
  }
  TRY_ASSIGN(del, db.prepare("DELETE FROM media_fts WHERE rowid = ?1"));
  TRY_ASSIGN(ins, db.prepare("INSERT INTO media_fts (id, body) VALUES (?1, ?2)"));
  for (const auto& [id, text] : rows) {
    auto& old = old_rows[id];
    for (int64_t rowid : old) {
      del->reset();
      if (auto r = del->bind(1, rowid); !r) return r;
      if (auto r = del->run(); !r) return r;
    }
    ins->reset();
    if (auto r = ins->bind_all(std::string_view(id), std::string_view(text)); !r) return r;
    if (auto r = ins->run(); !r) return r;
    // A repeated id in the batch finds the row just written.
    old.assign(1, db.last_rowid());
  }
  return Ok();
}

Result<std::optional<std::string>> Catalog::item_search_text(std::string_view id) {
  TRY_ASSIGN(st, db_.prepare(SEARCH_TEXT_SQL));
  return search_text(*st, id);
}

Result<void> Catalog::reindex_item(std::string_view id) {
  TRY_ASSIGN(text, item_search_text(id));
  // A missing item keeps whatever full-text row it had.
  if (!*text) return Ok();
  if (auto r = db_.run("DELETE FROM media_fts WHERE id=?1", id); !r) return r;
  return db_.run("INSERT INTO media_fts (id, body) VALUES (?1, ?2)", id, std::string_view(**text));
}

Result<void> Catalog::reindex_items(const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(ids.size());
  {
    TRY_ASSIGN(text_q, db_.prepare(SEARCH_TEXT_SQL));
    for (const auto& id : ids) {
      TRY_ASSIGN(text, search_text(*text_q, id));
      if (!*text) continue;  // no media row: its old full-text row stays
      rows.emplace_back(id, std::move(**text));
    }
  }
  return replace_fts_rows(db_, rows);
}

}  // namespace tessiva::core
