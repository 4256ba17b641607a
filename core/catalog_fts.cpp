// An item's search text and the rewrite of its one full-text row. There are no
// triggers: every writer of a searchable field calls reindex_item afterwards.
// Turning a user's query into a match expression lives beside the search.
#include "core/catalog.h"

#include <array>
#include <charconv>
#include <string>

namespace tessiva::core {

namespace {

constexpr std::array<const char*, 12> MONTH_NAMES = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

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

}  // namespace

Result<std::optional<std::string>> Catalog::item_search_text(std::string_view id) {
  TRY_ASSIGN(st, db_.prepare(
                     "SELECT description, transcript, gps_lat, gps_lon, people_text, filename, path, "
                     "strftime('%Y %m', COALESCE(captured_unix, modified_unix, created_unix), 'unixepoch', "
                     "'localtime') FROM media WHERE id = ?1"));
  if (auto b = st->bind(1, id); !b) return b.error();
  TRY_ASSIGN(has, st->step());
  if (!*has) return std::optional<std::string>{};
  TRY_ASSIGN(description, st->opt_text(0));
  TRY_ASSIGN(transcript, st->opt_text(1));
  TRY_ASSIGN(lat, st->opt_real(2));
  TRY_ASSIGN(lon, st->opt_real(3));
  TRY_ASSIGN(people, st->opt_text(4));
  TRY_ASSIGN(filename, st->text(5));
  TRY_ASSIGN(path, st->text(6));
  TRY_ASSIGN(month, st->opt_text(7));

  std::string out;
  bool first = true;
  auto add = [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  if (*month) {
    if (auto line = month_line(**month)) add(*line);
  }
  add(*filename);
  if (auto folder = folder_name(*path)) add(*folder);
  if (*description) add(**description);
  if (*transcript) add(**transcript);
  if (*lat && *lon) add(coordinate_text(**lat) + "," + coordinate_text(**lon));
  if (*people) add(**people);
  return std::optional<std::string>(std::move(out));
}

Result<void> Catalog::reindex_item(std::string_view id) {
  TRY_ASSIGN(text, item_search_text(id));
  // A missing item keeps whatever full-text row it had.
  if (!*text) return Ok();
  if (auto r = db_.run("DELETE FROM media_fts WHERE id=?1", id); !r) return r;
  return db_.run("INSERT INTO media_fts (id, body) VALUES (?1, ?2)", id, std::string_view(**text));
}

}  // namespace tessiva::core
