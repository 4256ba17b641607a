// Read-only views of the media table: pages by kind, month, failure and
// location, the calendar, on-this-day, map points, duplicates, selection sizes
// and the library totals. Writers of media rows live in the ingest and queue code.
#include "core/catalog.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>

namespace tessiva::core {

namespace {

// The effective time of an item: capture time, else modification, else creation.
#define EFFECTIVE_TIME "COALESCE(captured_unix, modified_unix, created_unix)"
#define LOCAL_PART(fmt) "strftime('" fmt "', " EFFECTIVE_TIME ", 'unixepoch', 'localtime')"

constexpr const char* NEWEST_FIRST = "ORDER BY " EFFECTIVE_TIME " DESC, rowid DESC";
constexpr const char* OLDEST_FIRST = "ORDER BY " EFFECTIVE_TIME " ASC, rowid ASC";

// Fills the two slots of a page template: the column list and the order clause.
// Only these fixed texts are ever put into SQL; caller values are bound.
std::string page_sql(std::string_view before_order, std::string_view after_order, bool oldest_first) {
  std::string sql = "SELECT ";
  sql += MEDIA_COLUMNS;
  sql += " FROM media ";
  sql += before_order;
  sql += ' ';
  sql += oldest_first ? OLDEST_FIRST : NEWEST_FIRST;
  sql += ' ';
  sql += after_order;
  return sql;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Unix-time bounds that hold every effective time whose local year and month
// are the texts, in any zone: the month in UTC widened by two days on each side
// (more than any zone's offset). They only narrow the rows the exact local-time
// test is applied to, so the index on the effective time can serve month views.
// Absent for texts strftime never writes (a month "3"); the exact test alone
// then decides, and matches nothing.
std::optional<std::pair<int64_t, int64_t>> month_bounds(std::string_view year, std::string_view month) {
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (year.size() != 4 || month.size() != 2 || !digits(year) || !digits(month)) return std::nullopt;
  int64_t y = std::stoll(std::string(year)), m = std::stoll(std::string(month));
  if (m < 1 || m > 12) return std::nullopt;
  constexpr int64_t DAY = 86400, MARGIN = 2 * DAY;
  int64_t start = days_from_civil(y, m, 1) * DAY;
  int64_t end = (m == 12 ? days_from_civil(y + 1, 1, 1) : days_from_civil(y, m + 1, 1)) * DAY;
  return std::make_pair(start - MARGIN, end + MARGIN);
}

#define IN_LOCAL_MONTH LOCAL_PART("%Y") " = ?1 AND " LOCAL_PART("%m") " = ?2"

template <class... A>
Result<std::vector<MediaRow>> page(const Db& db, const std::string& sql, const A&... args) {
  TRY_ASSIGN(st, db.cached(sql));
  if (auto b = st->bind_all(args...); !b) return b.error();
  return read_media_rows(*st);
}

// OFFSET skips rows one index entry at a time, so a deep page of a large
// library costs in proportion to its offset. A page at least this deep that
// lies in the later half of its rows is read from the other end instead: the
// same rows in the opposite order (the order is total: rowid breaks ties),
// turned round. Only the number of rows is read first, in the same snapshot.
constexpr int64_t FAR_OFFSET = 20000;

// A page of the rows `where` selects, in the given order. `limit_offset` names
// the LIMIT and OFFSET parameters; `bind(st, limit, offset)` binds every
// parameter. `where` without parameters of its own may be empty.
template <class Bind>
Result<std::vector<MediaRow>> ordered_page(const Db& db, std::string_view where, std::string_view limit_offset,
                                           bool oldest_first, int64_t offset, int64_t limit, const Bind& bind) {
  auto read = [&](bool oldest, int64_t lim, int64_t off) -> Result<std::vector<MediaRow>> {
    TRY_ASSIGN(st, db.cached(page_sql(where, limit_offset, oldest)));
    if (auto b = bind(*st, lim, off); !b) return b.error();
    return read_media_rows(*st);
  };
  if (offset < FAR_OFFSET || limit < 0) return read(oldest_first, limit, offset);
  TRY_ASSIGN(tx, Transaction::begin(db));
  int64_t total = 0;
  {
    // Without a filter SQLite counts the pages of the smallest index alone.
    std::string sql = where.empty() ? std::string("SELECT count(*) FROM media")
                                    : "SELECT count(*) FROM (SELECT 1 FROM media " + std::string(where) + " " +
                                          std::string(limit_offset) + ")";
    TRY_ASSIGN(st, db.cached(sql));
    if (!where.empty()) {
      if (auto b = bind(*st, -1, 0); !b) return b.error();
    }
    TRY_ASSIGN(has, st->step());
    if (!*has) return Error::sqlite("count returned no row");
    TRY_ASSIGN(n, st->int64(0));
    total = *n;
  }
  if (offset <= total - offset) return read(oldest_first, limit, offset);
  if (offset >= total) return std::vector<MediaRow>{};
  const int64_t rows = std::min(limit, total - offset);
  auto reversed = read(!oldest_first, rows, total - offset - rows);
  // A row that cannot be read is reported as the forward read reports it.
  if (!reversed) return read(oldest_first, limit, offset);
  std::reverse(reversed->begin(), reversed->end());
  if (auto r = tx->commit(); !r) return r.error();
  return reversed;
}

// Reads every row of a two-text-column statement into (id, path) pairs.
Result<std::vector<ItemPath>> read_item_paths(Stmt& st) {
  return read_rows(st, [](const Stmt& row) -> Result<ItemPath> {
    TRY_ASSIGN(id, row.text(0));
    TRY_ASSIGN(path, row.text(1));
    return ItemPath{std::move(*id), std::move(*path)};
  });
}

// SHA-256 of a file's contents; absent when the file cannot be read whole.
using Digest = std::array<unsigned char, 32>;
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct MdCloser {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::optional<Digest> file_sha256(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCloser> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return std::nullopt;
    if (n < buf.size()) {
      if (std::ferror(f.get())) return std::nullopt;
      break;
    }
  }
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1 || len != d.size()) return std::nullopt;
  return d;
}

// Every confirmed group: candidates share file name and stored size, and a group
// is the members whose contents hash alike, two or more of them. Candidates that
// merely look alike (same name and size, different pictures) never form a group,
// so forgetting a group's extras cannot forget a different photo.
Result<std::vector<DuplicateGroup>> all_duplicate_groups(const Db& db) {
  struct Candidate {
    std::string filename;
    int64_t bytes;
  };
  std::vector<Candidate> candidates;
  {
    TRY_ASSIGN(st, db.cached("SELECT filename, bytes, COUNT(*) AS n FROM media "
                             "GROUP BY filename, bytes HAVING n > 1 ORDER BY n DESC, filename"));
    for (;;) {
      TRY_ASSIGN(has, st->step());
      if (!*has) break;
      TRY_ASSIGN(name, st->text(0));
      TRY_ASSIGN(bytes, st->int64(1));
      candidates.push_back(Candidate{std::move(*name), *bytes});
    }
  }
  std::vector<DuplicateGroup> groups;
  TRY_ASSIGN(members, db.cached("SELECT id, path FROM media WHERE filename = ?1 AND bytes = ?2 ORDER BY path"));
  for (const auto& c : candidates) {
    members->reset();
    if (auto b = members->bind_all(std::string_view(c.filename), c.bytes); !b) return b.error();
    TRY_ASSIGN(items, read_item_paths(*members));
    // Split by contents, keeping path order inside each part and ordering the
    // parts by their first path.
    std::map<Digest, std::vector<ItemPath>> by_digest;
    std::vector<Digest> first_seen;
    for (auto& item : *items) {
      auto d = file_sha256(item.path);
      if (!d) continue;
      auto [it, fresh] = by_digest.try_emplace(*d);
      if (fresh) first_seen.push_back(*d);
      it->second.push_back(std::move(item));
    }
    for (const auto& d : first_seen) {
      auto& part = by_digest[d];
      if (part.size() > 1) groups.push_back(DuplicateGroup{c.filename, c.bytes, std::move(part)});
    }
  }
  // Largest groups first, then by file name (byte order, as SQLite's BINARY).
  std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (a.items.size() != b.items.size()) return a.items.size() > b.items.size();
    if (a.filename != b.filename) return a.filename < b.filename;
    return a.bytes < b.bytes;
  });
  return groups;
}

}  // namespace

Result<std::vector<MediaRow>> read_media_rows(Stmt& st) {
  // Storage-type failures of any row win over a tag failure of an earlier row,
  // as if every row were read before any was converted.
  std::vector<MediaRow> rows;
  std::optional<Error> tag_error;
  for (;;) {
    TRY_ASSIGN(has, st.step());
    if (!*has) break;
    auto row = read_media_row(st);
    if (!row) {
      if (row.error().kind() != Error::Kind::Message) return row.error();
      if (!tag_error) tag_error = row.error();
      continue;
    }
    if (!tag_error) rows.push_back(std::move(*row));
  }
  if (tag_error) return *tag_error;
  return rows;
}

Result<void> Catalog::ensure_listing_indexes() {
  // The page order is an expression; an index on it lets a page read only its
  // own rows instead of sorting the whole table. rowid, the tie-breaker, is the
  // implicit last column of every index.
  // The people views list every subject with its count, widest face and kind
  // of examples, read from the first face index alone, never from the face
  // rows with their vectors; and the newest unassigned faces, which the second
  // finds without passing over the assigned ones.
  return db_.exec("CREATE INDEX IF NOT EXISTS ix_media_effective_time ON media(" EFFECTIVE_TIME
                  ");"
                  "CREATE INDEX IF NOT EXISTS ix_media_kind_effective_time ON media(kind, " EFFECTIVE_TIME
                  ");"
                  "CREATE INDEX IF NOT EXISTS ix_faces_subject_listing ON faces(subject_id, w, embed_kind, id);"
                  "CREATE INDEX IF NOT EXISTS ix_faces_unassigned ON faces(subject_id, embed_kind);");
}

Result<std::vector<MediaRow>> Catalog::list_media(std::optional<MediaKind> kind, bool oldest_first, int64_t offset,
                                                  int64_t limit) {
  if (!kind)
    return ordered_page(db_, "", "LIMIT ?1 OFFSET ?2", oldest_first, offset, limit,
                        [](Stmt& st, int64_t lim, int64_t off) { return st.bind_all(lim, off); });
  const std::string_view kind_text = to_text(*kind);
  return ordered_page(db_, "WHERE kind = ?1", "LIMIT ?2 OFFSET ?3", oldest_first, offset, limit,
                      [&](Stmt& st, int64_t lim, int64_t off) { return st.bind_all(kind_text, lim, off); });
}

Result<std::vector<MediaRow>> Catalog::list_media_in_month(std::string_view year, std::string_view month,
                                                           bool oldest_first, int64_t offset, int64_t limit) {
  if (auto b = month_bounds(year, month))
    return ordered_page(db_, "WHERE " EFFECTIVE_TIME " BETWEEN ?5 AND ?6 AND " IN_LOCAL_MONTH, "LIMIT ?3 OFFSET ?4",
                        oldest_first, offset, limit, [&](Stmt& st, int64_t lim, int64_t off) {
                          return st.bind_all(year, month, lim, off, b->first, b->second);
                        });
  return page(db_, page_sql("WHERE " IN_LOCAL_MONTH, "LIMIT ?3 OFFSET ?4", oldest_first), year, month, limit, offset);
}

Result<std::vector<MediaRow>> Catalog::list_failed_media(int64_t offset, int64_t limit) {
  return page(db_, page_sql("WHERE status = 'error'", "LIMIT ?1 OFFSET ?2", false), limit, offset);
}

Result<std::vector<MediaRow>> Catalog::list_geotagged_media(int64_t offset, int64_t limit) {
  return page(db_, page_sql("WHERE gps_lat IS NOT NULL AND gps_lon IS NOT NULL", "LIMIT ?1 OFFSET ?2", false), limit,
              offset);
}

Result<std::vector<GeoPoint>> Catalog::geo_points() {
  TRY_ASSIGN(st, db_.cached(std::string("SELECT id, filename, gps_lat, gps_lon FROM media "
                                        "WHERE gps_lat IS NOT NULL AND gps_lon IS NOT NULL ") +
                            NEWEST_FIRST));
  return read_rows(*st, [](const Stmt& row) -> Result<GeoPoint> {
    TRY_ASSIGN(id, row.text(0));
    TRY_ASSIGN(name, row.text(1));
    TRY_ASSIGN(lat, row.real(2));
    TRY_ASSIGN(lon, row.real(3));
    return GeoPoint{std::move(*id), std::move(*name), *lat, *lon};
  });
}

Result<std::vector<MonthCount>> Catalog::months_present() {
  TRY_ASSIGN(st, db_.cached("SELECT " LOCAL_PART("%Y") " AS y, " LOCAL_PART(
                     "%m") " AS m, COUNT(*) FROM media "
                           "WHERE " EFFECTIVE_TIME " IS NOT NULL AND y IS NOT NULL AND m IS NOT NULL "
                           "GROUP BY y, m ORDER BY y DESC, m DESC"));
  return read_rows(*st, [](const Stmt& row) -> Result<MonthCount> {
    TRY_ASSIGN(y, row.text(0));
    TRY_ASSIGN(m, row.text(1));
    TRY_ASSIGN(n, row.int64(2));
    return MonthCount{std::move(*y), std::move(*m), *n};
  });
}

Result<std::unordered_set<std::string>> Catalog::month_item_ids(std::string_view year, std::string_view month) {
  auto bounds = month_bounds(year, month);
  TRY_ASSIGN(st, bounds
                     ? db_.cached("SELECT id FROM media WHERE " EFFECTIVE_TIME " BETWEEN ?3 AND ?4 AND " IN_LOCAL_MONTH)
                     : db_.cached("SELECT id FROM media WHERE " IN_LOCAL_MONTH));
  auto bound = bounds ? st->bind_all(year, month, bounds->first, bounds->second) : st->bind_all(year, month);
  if (!bound) return bound.error();
  // This set scopes a search: a short set would hide items without a word, so
  // every failure is passed on.
  return st->column_texts<std::unordered_set<std::string>>();
}

Result<std::vector<std::string>> Catalog::years_present(int64_t limit) {
  TRY_ASSIGN(st, db_.cached("SELECT DISTINCT strftime('%Y', created_unix, 'unixepoch') AS y FROM media "
                            "WHERE created_unix IS NOT NULL AND y IS NOT NULL ORDER BY y DESC LIMIT ?1"));
  if (auto b = st->bind(1, limit); !b) return b.error();
  // Only hints for the search box: unreadable rows are passed over.
  std::vector<std::string> years;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    auto y = st->text(0);
    if (y && !y->empty()) years.push_back(std::move(*y));
  }
  return years;
}

Result<LocalDate> Catalog::today_local() {
  TRY_ASSIGN(st, db_.cached("SELECT strftime('%Y','now','localtime'), strftime('%m','now','localtime'), "
                            "strftime('%d','now','localtime')"));
  TRY_ASSIGN(has, st->step());
  if (!*has) return Error::sqlite("query returned no row");
  TRY_ASSIGN(y, st->text(0));
  TRY_ASSIGN(m, st->text(1));
  TRY_ASSIGN(d, st->text(2));
  return LocalDate{std::move(*y), std::move(*m), std::move(*d)};
}

Result<std::vector<MediaRow>> Catalog::on_this_day_items(std::string_view month, std::string_view day,
                                                         std::string_view year, int64_t limit) {
  std::string sql =
      std::string("SELECT ") + MEDIA_COLUMNS +
      " FROM media WHERE " LOCAL_PART("%m") " = ?1 AND " LOCAL_PART("%d") " = ?2 AND " LOCAL_PART("%Y") " <> ?3 " +
      NEWEST_FIRST + " LIMIT ?4";
  return page(db_, sql, month, day, year, limit);
}

Result<std::vector<YearCount>> Catalog::on_this_day_years(std::string_view month, std::string_view day,
                                                          std::string_view year) {
  TRY_ASSIGN(st,
             db_.cached("SELECT " LOCAL_PART("%Y") " AS y, COUNT(*) FROM media WHERE " LOCAL_PART(
                 "%m") " = ?1 AND " LOCAL_PART("%d") " = ?2 AND y IS NOT NULL AND y <> ?3 GROUP BY y ORDER BY y DESC"));
  if (auto b = st->bind_all(month, day, year); !b) return b.error();
  return read_rows(*st, [](const Stmt& row) -> Result<YearCount> {
    TRY_ASSIGN(y, row.text(0));
    TRY_ASSIGN(n, row.int64(1));
    return YearCount{std::move(*y), *n};
  });
}

Result<std::vector<PathSize>> Catalog::files_of_items(const std::vector<std::string>& ids) {
  TRY_ASSIGN(st, db_.cached("SELECT path, bytes FROM media WHERE id = ?1"));
  std::vector<PathSize> out;
  for (const auto& id : ids) {
    st->reset();
    if (auto b = st->bind(1, std::string_view(id)); !b) return b.error();
    TRY_ASSIGN(has, st->step());
    if (!*has) continue;
    TRY_ASSIGN(path, st->text(0));
    TRY_ASSIGN(bytes, st->int64(1));
    out.push_back(PathSize{std::move(*path), *bytes > 0 ? static_cast<uint64_t>(*bytes) : 0});
  }
  return out;
}

Result<std::vector<ItemPath>> Catalog::all_item_paths() {
  TRY_ASSIGN(st, db_.cached("SELECT id, path FROM media ORDER BY rowid"));
  return read_item_paths(*st);
}

Result<std::vector<DuplicateGroup>> Catalog::duplicate_groups(int64_t limit) {
  TRY_ASSIGN(groups, all_duplicate_groups(db_));
  if (limit >= 0 && static_cast<uint64_t>(limit) < groups->size()) groups->resize(static_cast<size_t>(limit));
  return std::move(*groups);
}

Result<int64_t> Catalog::duplicate_group_count() {
  TRY_ASSIGN(groups, all_duplicate_groups(db_));
  return static_cast<int64_t>(groups->size());
}

Result<CatalogStats> Catalog::stats() {
  TRY_ASSIGN(st, db_.cached("SELECT COUNT(*), SUM(CASE WHEN status='pending' THEN 1 ELSE 0 END), "
                            "SUM(CASE WHEN status='done' THEN 1 ELSE 0 END), "
                            "SUM(CASE WHEN status='error' THEN 1 ELSE 0 END), "
                            "SUM(CASE WHEN gps_lat IS NOT NULL AND gps_lon IS NOT NULL THEN 1 ELSE 0 END), "
                            "SUM(CASE WHEN kind='image' THEN 1 ELSE 0 END), "
                            "SUM(CASE WHEN kind='video' THEN 1 ELSE 0 END), "
                            "SUM(CASE WHEN kind='audio' THEN 1 ELSE 0 END) FROM media"));
  TRY_ASSIGN(has, st->step());
  if (!*has) return Error::sqlite("query returned no row");
  TRY_ASSIGN(total, st->int64(0));
  CatalogStats s;
  s.total = *total;
  int64_t* fields[] = {&s.pending, &s.done, &s.error, &s.geotagged, &s.images, &s.videos, &s.audios};
  for (int i = 0; i < 7; ++i) {
    TRY_ASSIGN(v, st->opt_int64(i + 1));
    *fields[i] = v->value_or(0);
  }
  return s;
}

}  // namespace tessiva::core
