// Tag enumerations, row readers and the single-row lookups and settings.
#include "core/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tessiva::core {

const char* to_text(MediaKind k) {
  switch (k) {
    case MediaKind::Image: return "image";
    case MediaKind::Video: return "video";
    case MediaKind::Audio: return "audio";
  }
  return "image";
}
const char* to_text(MediaStatus s) {
  switch (s) {
    case MediaStatus::Pending: return "pending";
    case MediaStatus::Done: return "done";
    case MediaStatus::Error: return "error";
  }
  return "pending";
}
const char* to_text(MediaSource) { return "local"; }
const char* to_text(EmbedKind k) { return k == EmbedKind::Face ? "face" : "region"; }

Result<MediaKind> parse_media_kind(std::string_view s) {
  if (s == "image") return MediaKind::Image;
  if (s == "video") return MediaKind::Video;
  if (s == "audio") return MediaKind::Audio;
  return Error::message("unknown kind tag: " + std::string(s));
}
Result<MediaStatus> parse_media_status(std::string_view s) {
  if (s == "pending") return MediaStatus::Pending;
  if (s == "done") return MediaStatus::Done;
  if (s == "error") return MediaStatus::Error;
  return Error::message("unknown status tag: " + std::string(s));
}
Result<MediaSource> parse_media_source(std::string_view s) {
  if (s == "local") return MediaSource::Local;
  return Error::message("unknown source tag: " + std::string(s));
}
Result<EmbedKind> parse_embed_kind(std::string_view s) {
  if (s == "face") return EmbedKind::Face;
  if (s == "region") return EmbedKind::Region;
  return Error::message("unknown embed_kind tag: " + std::string(s));
}

std::string media_column_list_aliased() {
  std::string out;
  std::string_view cols = MEDIA_COLUMNS;
  size_t pos = 0;
  while (pos <= cols.size()) {
    size_t next = cols.find(", ", pos);
    std::string_view name = cols.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!out.empty()) out += ", ";
    out += "m.";
    out += name;
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  return out;
}

Result<MediaRow> read_media_row(const Stmt& st, int c) {
  // Storage-type and NULL rules first, column by column, then the tags in
  // the order source, kind, status.
  TRY_ASSIGN(id, st.text(c + 0));
  TRY_ASSIGN(source, st.text(c + 1));
  TRY_ASSIGN(kind, st.text(c + 2));
  TRY_ASSIGN(path, st.text(c + 3));
  TRY_ASSIGN(filename, st.text(c + 4));
  TRY_ASSIGN(bytes, st.int64(c + 5));
  TRY_ASSIGN(created, st.opt_int64(c + 6));
  TRY_ASSIGN(modified, st.opt_int64(c + 7));
  TRY_ASSIGN(description, st.opt_text(c + 8));
  TRY_ASSIGN(transcript, st.opt_text(c + 9));
  TRY_ASSIGN(segments, st.opt_text(c + 10));
  TRY_ASSIGN(lat, st.opt_real(c + 11));
  TRY_ASSIGN(lon, st.opt_real(c + 12));
  TRY_ASSIGN(captured, st.opt_int64(c + 13));
  TRY_ASSIGN(model, st.opt_text(c + 14));
  TRY_ASSIGN(status, st.text(c + 15));
  TRY_ASSIGN(error, st.opt_text(c + 16));
  TRY_ASSIGN(updated, st.int64(c + 17));
  TRY_ASSIGN(src, parse_media_source(*source));
  TRY_ASSIGN(k, parse_media_kind(*kind));
  TRY_ASSIGN(s, parse_media_status(*status));
  MediaRow r;
  r.id = std::move(*id);
  r.source = *src;
  r.kind = *k;
  r.path = std::move(*path);
  r.filename = std::move(*filename);
  r.bytes = *bytes > 0 ? static_cast<uint64_t>(*bytes) : 0;
  r.created_unix = *created;
  r.modified_unix = *modified;
  r.description = std::move(*description);
  r.transcript = std::move(*transcript);
  r.transcript_segments = std::move(*segments);
  r.gps_lat = *lat;
  r.gps_lon = *lon;
  r.captured_unix = *captured;
  r.model = std::move(*model);
  r.status = *s;
  r.error = std::move(*error);
  r.updated_unix = *updated;
  return r;
}

Result<FaceRow> read_face_row(const Stmt& st, int c) {
  TRY_ASSIGN(id, st.text(c + 0));
  TRY_ASSIGN(item_id, st.text(c + 1));
  TRY_ASSIGN(subject_id, st.opt_text(c + 2));
  TRY_ASSIGN(x, st.real(c + 3));
  TRY_ASSIGN(y, st.real(c + 4));
  TRY_ASSIGN(w, st.real(c + 5));
  TRY_ASSIGN(h, st.real(c + 6));
  TRY_ASSIGN(score, st.real(c + 7));
  TRY_ASSIGN(kind, st.text(c + 8));
  TRY_ASSIGN(vec, st.blob(c + 9));
  TRY_ASSIGN(auto_tagged, st.int64(c + 10));
  TRY_ASSIGN(ignored, st.int64(c + 11));
  TRY_ASSIGN(verified, st.int64(c + 12));
  TRY_ASSIGN(ts, st.opt_real(c + 13));
  TRY_ASSIGN(created, st.int64(c + 14));
  TRY_ASSIGN(k, parse_embed_kind(*kind));
  FaceRow r;
  r.id = std::move(*id);
  r.item_id = std::move(*item_id);
  r.subject_id = std::move(*subject_id);
  r.x = static_cast<float>(*x);
  r.y = static_cast<float>(*y);
  r.w = static_cast<float>(*w);
  r.h = static_cast<float>(*h);
  r.det_score = static_cast<float>(*score);
  r.embed_kind = *k;
  // Little-endian 32-bit floats; 1 to 3 trailing bytes are ignored.
  const auto& b = *vec;
  r.vec.resize(b.size() / 4);
  for (size_t i = 0; i < r.vec.size(); ++i) {
    uint32_t u =
        uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 | uint32_t(b[4 * i + 3]) << 24;
    std::memcpy(&r.vec[i], &u, 4);
  }
  r.auto_tagged = *auto_tagged != 0;
  r.ignored = *ignored != 0;
  r.verified = *verified != 0;
  r.ts_secs = *ts;
  r.created_unix = *created;
  return r;
}

Result<std::optional<MediaRow>> Catalog::get_media(std::string_view id) {
  auto st = db_.cached(std::string("SELECT ") + MEDIA_COLUMNS + " FROM media WHERE id = ?1");
  if (!st) return st.error();
  if (auto b = st->bind(1, id); !b) return b.error();
  TRY_ASSIGN(has, st->step());
  if (!*has) return std::optional<MediaRow>{};
  TRY_ASSIGN(row, read_media_row(*st));
  return std::optional<MediaRow>(std::move(*row));
}

Result<std::optional<FaceRow>> Catalog::get_face(std::string_view id) {
  auto st = db_.cached(std::string("SELECT ") + FACE_COLUMNS + " FROM faces WHERE id = ?1");
  if (!st) return st.error();
  if (auto b = st->bind(1, id); !b) return b.error();
  TRY_ASSIGN(has, st->step());
  if (!*has) return std::optional<FaceRow>{};
  TRY_ASSIGN(row, read_face_row(*st));
  return std::optional<FaceRow>(std::move(*row));
}

Result<std::optional<std::string>> Catalog::get_meta(std::string_view key) {
  auto st = db_.cached("SELECT value FROM meta WHERE key = ?1");
  if (!st) return st.error();
  if (auto b = st->bind(1, key); !b) return b.error();
  TRY_ASSIGN(has, st->step());
  if (!*has) return std::optional<std::string>{};
  TRY_ASSIGN(v, st->text(0));
  return std::optional<std::string>(std::move(*v));
}

Result<void> Catalog::set_meta(std::string_view key, std::string_view value) {
  return db_.run("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)", key, value);
}

namespace {

// A JSON array of the ids as strings, for json_each.
std::string json_string_array(std::span<const std::string> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (unsigned char c : ids[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

Result<std::vector<MediaRow>> Catalog::media_rows_of(std::span<const std::string> ids, size_t max_rows) {
  std::vector<MediaRow> rows;
  if (ids.empty() || max_rows == 0) return rows;
  // The ids go in as one JSON array and each row comes with its position in
  // it. The rows are put in that order here rather than by an ORDER BY, which
  // would copy every row through a sorter first.
  TRY_ASSIGN(st, db_.cached("SELECT j.key, " + media_column_list_aliased() +
                            " FROM json_each(?1) AS j JOIN media AS m ON m.id = j.value"));
  if (auto b = st->bind(1, json_string_array(ids)); !b) return b.error();
  std::vector<std::pair<int64_t, Result<MediaRow>>> found;
  found.reserve(ids.size());
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    TRY_ASSIGN(pos, st->int64(0));
    found.emplace_back(*pos, read_media_row(*st, 1));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // As if read in order: the first `max_rows` rows, failing at the first of
  // them that cannot be read.
  for (auto& [pos, row] : found) {
    if (rows.size() == max_rows) break;
    if (!row) return row.error();
    rows.push_back(std::move(*row));
  }
  return rows;
}

namespace {

// A card's columns, starting at column `c`: id, source, kind, path, filename,
// bytes, created_unix, modified_unix, description, transcript,
// transcript_segments, gps_lat, gps_lon, captured_unix, status, and the error
// text of a failed item (NULL otherwise).
constexpr const char* CARD_COLUMNS =
    "m.id, m.source, m.kind, m.path, m.filename, m.bytes, m.created_unix, m.modified_unix, m.description, "
    "m.transcript, m.transcript_segments, m.gps_lat, m.gps_lon, m.captured_unix, m.status, "
    "CASE WHEN m.status = 'error' THEN m.error END AS error";

// Reads a card row by the rules of read_media_row (storage types and NULLs
// column by column, then the tags source, kind, status), copying only what
// the card keeps.
Result<MediaCardRow> read_card_row(const Stmt& st, int c) {
  MediaCardRow r;
  TRY_ASSIGN(id, st.text(c + 0));
  TRY_ASSIGN(source, st.text_view(c + 1));
  TRY_ASSIGN(kind, st.text_view(c + 2));
  TRY_ASSIGN(path, st.text(c + 3));
  TRY_ASSIGN(filename, st.text(c + 4));
  TRY_ASSIGN(bytes, st.int64(c + 5));
  TRY_ASSIGN(created, st.opt_int64(c + 6));
  TRY_ASSIGN(modified, st.opt_int64(c + 7));
  TRY_ASSIGN(description, st.opt_text(c + 8));
  TRY_ASSIGN(transcript, st.opt_text(c + 9));
  TRY_ASSIGN(segments, st.opt_text(c + 10));
  TRY_ASSIGN(lat, st.opt_real(c + 11));
  TRY_ASSIGN(lon, st.opt_real(c + 12));
  TRY_ASSIGN(captured, st.opt_int64(c + 13));
  TRY_ASSIGN(status, st.text_view(c + 14));
  TRY_ASSIGN(error, st.opt_text(c + 15));
  if (auto src = parse_media_source(*source); !src) return src.error();
  TRY_ASSIGN(k, parse_media_kind(*kind));
  if (auto s = parse_media_status(*status); !s) return s.error();
  r.id = std::move(*id);
  r.kind = *k;
  r.path = std::move(*path);
  r.filename = std::move(*filename);
  r.bytes = *bytes > 0 ? static_cast<uint64_t>(*bytes) : 0;
  r.created_unix = *created;
  r.modified_unix = *modified;
  r.description = std::move(*description);
  r.transcript = std::move(*transcript);
  r.transcript_segments = std::move(*segments);
  r.gps_lat = *lat;
  r.gps_lon = *lon;
  r.error = std::move(*error);
  r.captured_unix = *captured;
  return r;
}

}  // namespace

Result<std::vector<MediaCardRow>> Catalog::card_rows_of(std::span<const std::string> ids, size_t max_rows) {
  std::vector<MediaCardRow> rows;
  if (ids.empty() || max_rows == 0) return rows;
  // CROSS JOIN keeps json_each the outer loop, so the rows come in the order
  // of the ids and the walk stops after `max_rows`, with no sorter between.
  TRY_ASSIGN(st, db_.cached(std::string("SELECT j.key, ") + CARD_COLUMNS +
                            " FROM json_each(?1) AS j CROSS JOIN media AS m ON m.id = j.value"));
  if (auto b = st->bind(1, json_string_array(ids)); !b) return b.error();
  rows.reserve(std::min(ids.size(), max_rows));
  std::vector<int64_t> positions;
  int64_t last = -1;
  bool in_order = true;
  std::optional<std::pair<int64_t, Error>> failed;  // the earliest unreadable row
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    TRY_ASSIGN(pos, st->int64(0));
    in_order = in_order && *pos > last;
    last = *pos;
    auto row = read_card_row(*st, 1);
    if (!row) {
      if (!failed || *pos < failed->first) failed.emplace(*pos, row.error());
      if (in_order) break;
      continue;
    }
    rows.push_back(std::move(*row));
    positions.push_back(*pos);
    if (in_order && rows.size() == max_rows) break;
  }
  if (!in_order) {
    // Never with the plan above; kept so the result holds whatever the plan.
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return positions[a] < positions[b]; });
    std::vector<MediaCardRow> sorted;
    sorted.reserve(rows.size());
    std::vector<int64_t> sorted_pos;
    for (size_t i : order) {
      sorted.push_back(std::move(rows[i]));
      sorted_pos.push_back(positions[i]);
    }
    rows = std::move(sorted);
    positions = std::move(sorted_pos);
  }
  // As if read in order: the first `max_rows` rows, failing at the first of
  // them that cannot be read.
  size_t keep = std::min(rows.size(), max_rows);
  if (failed) {
    const size_t before = static_cast<size_t>(
        std::lower_bound(positions.begin(), positions.end(), failed->first) - positions.begin());
    if (before < max_rows) return failed->second;
    keep = std::min(keep, before);
  }
  rows.resize(keep);
  return rows;
}

}  // namespace tessiva::core
