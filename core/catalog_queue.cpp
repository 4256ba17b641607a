// The media table as the work queue: what the enrichment run takes, how results
// and failures are recorded, re-queueing, the outdated rule, and the two smaller
// queues of the GPS back-fill and the face scan, and the texts a finished item
// keeps. When to call them is the callers' business; the statements here decide
// what is in which queue.
#include "core/catalog.h"
#include "core/catalog_fts_rows.h"

namespace tessiva::core {

namespace {

// MAX_ATTEMPTS written into the statement texts (it is not a bound value).
#define MAX_ATTEMPTS_SQL "3"
static_assert(MAX_ATTEMPTS == 3, "MAX_ATTEMPTS_SQL must spell MAX_ATTEMPTS");

#define MEDIA_FILE_COLUMNS "id, source, kind, path, filename, bytes, created_unix, modified_unix"
#define IN_WORK_QUEUE "(status = 'pending' OR (status = 'error' AND attempts < " MAX_ATTEMPTS_SQL "))"
#define OUTDATED "(status = 'done' AND pipeline_version < ?1) OR (status = 'error' AND attempts < " MAX_ATTEMPTS_SQL ")"

// One queued row as read, tags still texts.
struct RawFile {
  std::string id, source, kind, path, filename;
  int64_t bytes = 0;
  std::optional<int64_t> created, modified;
};

Result<int64_t> count_of(const Db& db, const char* sql) {
  TRY_ASSIGN(st, db.cached(sql));
  TRY_ASSIGN(has, st->step());
  if (!*has) return Error::sqlite("query returned no row");
  return st->int64(0);
}

}  // namespace

Result<std::vector<MediaFile>> Catalog::pending_batch(std::optional<MediaKind> kind, int64_t limit) {
  Result<Stmt> st =
      kind ? db_.cached("SELECT " MEDIA_FILE_COLUMNS " FROM media WHERE " IN_WORK_QUEUE
                        " AND kind = ?1 ORDER BY rowid LIMIT ?2")
           : db_.cached("SELECT " MEDIA_FILE_COLUMNS " FROM media WHERE " IN_WORK_QUEUE " ORDER BY rowid LIMIT ?1");
  if (!st) return st.error();
  auto bound = kind ? st->bind_all(std::string_view(to_text(*kind)), limit) : st->bind_all(limit);
  if (!bound) return bound.error();

  // Every row is read before any is converted, so a storage failure anywhere
  // wins over a tag failure.
  std::vector<RawFile> raw;
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    RawFile r;
    TRY_ASSIGN(id, st->text(0));
    TRY_ASSIGN(source, st->text(1));
    TRY_ASSIGN(k, st->text(2));
    TRY_ASSIGN(path, st->text(3));
    TRY_ASSIGN(filename, st->text(4));
    TRY_ASSIGN(bytes, st->int64(5));
    TRY_ASSIGN(created, st->opt_int64(6));
    TRY_ASSIGN(modified, st->opt_int64(7));
    raw.push_back(RawFile{std::move(*id), std::move(*source), std::move(*k), std::move(*path), std::move(*filename),
                          *bytes, *created, *modified});
  }
  std::vector<MediaFile> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    TRY_ASSIGN(source, parse_media_source(r.source));
    TRY_ASSIGN(k, parse_media_kind(r.kind));
    MediaFile f;
    f.id = std::move(r.id);
    f.source = *source;
    f.kind = *k;
    f.path = std::move(r.path);
    f.filename = std::move(r.filename);
    f.bytes = r.bytes > 0 ? static_cast<uint64_t>(r.bytes) : 0;
    f.created_unix = r.created;
    f.modified_unix = r.modified;
    out.push_back(std::move(f));
  }
  return out;
}

Result<void> Catalog::mark_error(std::string_view id, std::string_view error, int64_t now) {
  return db_.run("UPDATE media SET status='error', error=?1, updated_unix=?2 WHERE id=?3", error, now, id);
}

Result<void> Catalog::record_failure(std::string_view id, std::string_view error, int64_t now) {
  return db_.run("UPDATE media SET status='error', error=?1, updated_unix=?2, attempts = attempts + 1 WHERE id=?3",
                 error, now, id);
}

Result<void> Catalog::keep_photo_metadata(std::string_view id, std::optional<double> gps_lat,
                                          std::optional<double> gps_lon, std::optional<int64_t> captured_unix) {
  if (!gps_lat || !gps_lon) gps_lat = gps_lon = std::nullopt;
  if (!gps_lat && !captured_unix) return Ok();
  // The capture month is part of the search text, so both change together.
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  if (auto r = db_.run("UPDATE media SET gps_lat = COALESCE(?1, gps_lat), gps_lon = COALESCE(?2, gps_lon), "
                       "captured_unix = COALESCE(?3, captured_unix) WHERE id = ?4",
                       gps_lat, gps_lon, captured_unix, id);
      !r)
    return r.error();
  if (auto r = reindex_item(id); !r) return r.error();
  return tx->commit();
}

Result<void> Catalog::requeue_item(std::string_view id, int64_t now) {
  return db_.run("UPDATE media SET status='pending', error=NULL, attempts=0, updated_unix=?1 WHERE id=?2", now, id);
}

Result<int64_t> Catalog::outdated_count(int64_t pipeline_version) {
  TRY_ASSIGN(st, db_.cached("SELECT COUNT(*) FROM media WHERE " OUTDATED));
  if (auto b = st->bind(1, pipeline_version); !b) return b.error();
  TRY_ASSIGN(has, st->step());
  if (!*has) return Error::sqlite("query returned no row");
  return st->int64(0);
}

Result<uint64_t> Catalog::requeue_outdated(int64_t pipeline_version, int64_t now) {
  // attempts is kept: a retryable item re-run this way still gives up after
  // its third counted failure.
  if (auto r = db_.run("UPDATE media SET status = 'pending', error = NULL, updated_unix = ?2 WHERE " OUTDATED,
                       pipeline_version, now);
      !r)
    return r.error();
  return static_cast<uint64_t>(db_.changes());
}

Result<std::optional<MediaStatus>> Catalog::item_status(std::string_view id) {
  TRY_ASSIGN(st, db_.cached("SELECT status FROM media WHERE id=?1"));
  if (auto b = st->bind(1, id); !b) return b.error();
  TRY_ASSIGN(has, st->step());
  if (!*has) return std::optional<MediaStatus>{};
  TRY_ASSIGN(text, st->text(0));
  TRY_ASSIGN(status, parse_media_status(*text));
  return std::optional<MediaStatus>(*status);
}

Result<std::vector<ItemPath>> Catalog::gps_probe_queue(MediaKind kind, int64_t limit) {
  TRY_ASSIGN(st, db_.cached("SELECT id, path FROM media "
                            "WHERE kind = ?1 AND gps_probed = 0 AND gps_lat IS NULL AND status = 'done' LIMIT ?2"));
  if (auto b = st->bind_all(std::string_view(to_text(kind)), limit); !b) return b.error();
  // A back-fill queue: an unreadable row is passed over and a stepping failure
  // ends this round early; the next round takes what was left.
  std::vector<ItemPath> out;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    auto id = st->text(0);
    auto path = st->text(1);
    if (id && path) out.push_back(ItemPath{std::move(*id), std::move(*path)});
  }
  return out;
}

Result<uint64_t> Catalog::clear_zero_gps() {
  if (auto r = db_.run("UPDATE media SET gps_lat = NULL, gps_lon = NULL WHERE gps_lat = 0 AND gps_lon = 0"); !r)
    return r.error();
  return static_cast<uint64_t>(db_.changes());
}

Result<std::vector<ItemPath>> Catalog::face_scan_queue(int64_t limit) {
  TRY_ASSIGN(st, db_.cached("SELECT id, path FROM media "
                            "WHERE kind = 'image' AND status = 'done' AND faces_scanned = 0 ORDER BY rowid LIMIT ?1"));
  if (auto b = st->bind(1, limit); !b) return b.error();
  return read_rows(*st, [](const Stmt& row) -> Result<ItemPath> {
    TRY_ASSIGN(id, row.text(0));
    TRY_ASSIGN(path, row.text(1));
    return ItemPath{std::move(*id), std::move(*path)};
  });
}

Result<int64_t> Catalog::unscanned_image_count() {
  return count_of(db_, "SELECT COUNT(*) FROM media WHERE kind = 'image' AND status = 'done' AND faces_scanned = 0");
}

Result<int64_t> Catalog::unscanned_video_count() {
  return count_of(db_,
                  "SELECT COUNT(*) FROM media m WHERE m.kind = 'video' AND NOT EXISTS ("
                  "SELECT 1 FROM faces f WHERE f.item_id = m.id AND f.ts_secs IS NOT NULL)");
}

// ---- Writes of the enrichment run and of the start-up repairs

Result<bool> Catalog::mark_item_done(std::string_view id, const ItemUnderstanding& u, int64_t now_unix,
                                     int64_t pipeline_version) {
  // One atomic change, so a crash never leaves a description without its
  // full-text row or the reverse.
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  if (auto r = db_.run("UPDATE media SET description=?1, transcript=?2, transcript_segments=?3, gps_lat=?4, "
                       "gps_lon=?5, captured_unix=?6, model=?7, status='done', error=NULL, attempts=0, "
                       "updated_unix=?8 WHERE id=?9",
                       u.description, u.transcript, u.transcript_segments, u.gps_lat, u.gps_lon, u.captured_unix,
                       u.model, now_unix, id);
      !r)
    return r.error();
  if (db_.changes() == 0) return false;  // the item left the catalog meanwhile
  if (auto r = reindex_item(id); !r) return r.error();
  if (auto r = set_pipeline_version(id, pipeline_version); !r) return r.error();
  if (auto c = tx->commit(); !c) return c.error();
  return true;
}

Result<std::optional<std::string>> Catalog::search_text_when_done(std::string_view id, const ItemUnderstanding& u) {
  // mark_item_done stores the capture time as given (NULL when absent), so the
  // month falls back to the file dates exactly as the stored row's will.
  TRY_ASSIGN(st, db_.cached("SELECT people_text, filename, path, strftime('%Y %m', COALESCE(?2, modified_unix, "
                            "created_unix), 'unixepoch', 'localtime') FROM media WHERE id = ?1"));
  if (auto b = st->bind_all(id, u.captured_unix); !b) return b.error();
  TRY_ASSIGN(has, st->step());
  if (!*has) return std::optional<std::string>();
  TRY_ASSIGN(people, st->opt_text(0));
  TRY_ASSIGN(filename, st->text(1));
  TRY_ASSIGN(path, st->text(2));
  TRY_ASSIGN(month, st->opt_text(3));
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return std::optional<std::string>(compose_search_text(SearchFields{
      view(*month), *filename, *path, view(u.description), view(u.transcript), u.gps_lat, u.gps_lon, view(*people)}));
}

Result<void> Catalog::mark_faces_scanned(std::string_view id) {
  return db_.run("UPDATE media SET faces_scanned = 1 WHERE id = ?1", id);
}

Result<void> Catalog::mark_photos_unscanned() {
  return db_.run("UPDATE media SET faces_scanned = 0 WHERE kind = 'image' AND faces_scanned <> 0");
}

Result<void> Catalog::set_pipeline_version(std::string_view id, int64_t pipeline_version) {
  return db_.run("UPDATE media SET pipeline_version = ?1 WHERE id = ?2", pipeline_version, id);
}

Result<bool> Catalog::set_item_texts(std::string_view id, const std::optional<std::string>& description,
                                     const std::optional<std::string>& transcript, int64_t now_unix) {
  // The texts and their full-text row change together.
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  if (auto r = db_.run("UPDATE media SET description = ?2, transcript = ?3, updated_unix = ?4 WHERE id = ?1", id,
                       description, transcript, now_unix);
      !r)
    return r.error();
  const bool present = db_.changes() > 0;
  if (present) {
    if (auto r = reindex_item(id); !r) return r.error();
  }
  if (auto c = tx->commit(); !c) return c.error();
  return present;
}

Result<uint64_t> Catalog::requeue_failed(int64_t now) {
  if (auto r = db_.run("UPDATE media SET status='pending', error=NULL, attempts=0, updated_unix=?1 "
                       "WHERE status='error'",
                       now);
      !r)
    return r.error();
  return static_cast<uint64_t>(db_.changes());
}

Result<uint64_t> Catalog::requeue_failed_items(const std::vector<std::string>& ids, int64_t now) {
  uint64_t changed = 0;
  for (const auto& id : ids) {
    if (auto r = db_.run("UPDATE media SET status='pending', error=NULL, attempts=0, updated_unix=?1 "
                         "WHERE id=?2 AND status='error'",
                         now, std::string_view(id));
        !r)
      return r.error();
    changed += static_cast<uint64_t>(db_.changes());
  }
  return changed;
}

Result<void> Catalog::record_gps_probe(std::string_view id, std::optional<std::pair<double, double>> gps) {
  if (gps)
    return db_.run("UPDATE media SET gps_lat = ?2, gps_lon = ?3, gps_probed = 1 WHERE id = ?1", id, gps->first,
                   gps->second);
  return db_.run("UPDATE media SET gps_probed = 1 WHERE id = ?1", id);
}

}  // namespace tessiva::core
