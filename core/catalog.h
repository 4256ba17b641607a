// The catalog: one SQLite connection to catalog.db carrying every query and update
// of the library. This header owns the row records, the tag enumerations, the
// connection's open/migrate contract and the settings table; each group of
// operations below is implemented in its own core/catalog_*.cpp file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tessiva::core {

inline constexpr int64_t SCHEMA_VERSION = 24;

// ---- Tag enumerations: stored as their lower-case text; an unknown text read
// back is an error, never a default.
enum class MediaKind { Image, Video, Audio };
enum class MediaStatus { Pending, Done, Error };
enum class MediaSource { Local };
enum class EmbedKind { Face, Region };

const char* to_text(MediaKind k);
const char* to_text(MediaStatus s);
const char* to_text(MediaSource s);
const char* to_text(EmbedKind k);
Result<MediaKind> parse_media_kind(std::string_view s);      // "unknown kind tag: {}"
Result<MediaStatus> parse_media_status(std::string_view s);  // "unknown status tag: {}"
Result<MediaSource> parse_media_source(std::string_view s);  // "unknown source tag: {}"
Result<EmbedKind> parse_embed_kind(std::string_view s);      // "unknown embed_kind tag: {}"

// ---- Row records
inline constexpr const char* MEDIA_COLUMNS =
    "id, source, kind, path, filename, bytes, created_unix, modified_unix, description, transcript, "
    "transcript_segments, gps_lat, gps_lon, captured_unix, model, status, error, updated_unix";
inline constexpr const char* FACE_COLUMNS =
    "id, item_id, subject_id, x, y, w, h, det_score, embed_kind, vec, auto_tagged, ignored, verified, "
    "ts_secs, created_unix";

// One catalogued file: the 18 columns of MEDIA_COLUMNS in order.
struct MediaRow {
  std::string id;
  MediaSource source = MediaSource::Local;
  MediaKind kind = MediaKind::Image;
  std::string path;
  std::string filename;
  uint64_t bytes = 0;
  std::optional<int64_t> created_unix;
  std::optional<int64_t> modified_unix;
  std::optional<std::string> description;
  std::optional<std::string> transcript;
  std::optional<std::string> transcript_segments;  // JSON text, not parsed here
  std::optional<double> gps_lat;                   // degrees
  std::optional<double> gps_lon;                   // degrees
  std::optional<int64_t> captured_unix;
  std::optional<std::string> model;
  MediaStatus status = MediaStatus::Pending;
  std::optional<std::string> error;
  int64_t updated_unix = 0;
};

// One stored face or region: the 15 columns of FACE_COLUMNS in order.
struct FaceRow {
  std::string id;
  std::string item_id;
  std::optional<std::string> subject_id;
  float x = 0, y = 0, w = 0, h = 0;
  float det_score = 0;
  EmbedKind embed_kind = EmbedKind::Face;
  std::vector<float> vec;
  bool auto_tagged = false;
  bool ignored = false;
  bool verified = false;
  std::optional<double> ts_secs;
  int64_t created_unix = 0;
};

// The identity columns of one media file, as the folder walk finds it and as the
// work queue reads it back. A plain value; carries no catalog state.
struct MediaFile {
  std::string id;  // item id of `path`
  MediaSource source = MediaSource::Local;
  MediaKind kind = MediaKind::Image;
  std::string path;      // canonical path, or the walked path when it has none
  std::string filename;  // last component of the walked path
  uint64_t bytes = 0;
  std::optional<int64_t> created_unix;   // absent before 1970
  std::optional<int64_t> modified_unix;  // absent before 1970
};

// What one ingest did: rows newly inserted, and files already catalogued as done.
struct IngestSummary {
  uint64_t added = 0;
  uint64_t already_done = 0;
};

// Reads the current row of a statement selecting MEDIA_COLUMNS / FACE_COLUMNS
// starting at column `first`.
Result<MediaRow> read_media_row(const Stmt& st, int first = 0);
Result<FaceRow> read_face_row(const Stmt& st, int first = 0);
// MEDIA_COLUMNS with every name prefixed "m.".
std::string media_column_list_aliased();

// One open connection to catalog.db. Created only by open(); used by one thread
// at a time and never shared; every unit of work opens its own.
class Catalog {
 public:
  // Opens or creates the file (WAL, busy timeout 5000 ms), runs the base schema
  // and migrates to SCHEMA_VERSION in one transaction. Any thread.
  static Result<Catalog> open(const std::string& path);

  const Db& db() const { return db_; }

  // ---- Single-row lookups and settings
  Result<std::optional<MediaRow>> get_media(std::string_view id);
  Result<std::optional<FaceRow>> get_face(std::string_view id);
  Result<std::optional<std::string>> get_meta(std::string_view key);
  Result<void> set_meta(std::string_view key, std::string_view value);

  // ---- Identity, ingest and forgetting
  // Single-item writes open no transaction of their own when the caller holds
  // one; alone, each runs as one atomic change (a savepoint).

  // Inserts `f` as pending (INSERT OR IGNORE) and writes its full-text row.
  // True when a row was inserted; an existing row is left untouched.
  Result<bool> insert_media(const MediaFile& f, int64_t now_unix);
  // Inserts every file whose path is not forgotten, in one transaction: all or
  // nothing. Counts new rows and files already present with status done.
  Result<IngestSummary> ingest_files(const std::vector<MediaFile>& files, int64_t now_unix);
  // True when the user removed this exact path. A failed read is an error,
  // never "not forgotten".
  Result<bool> is_forgotten(std::string_view path);
  // Deletes the item's faces, embedding and media row and remembers its path in
  // `forgotten`, atomically. Absent when the id names no item. The full-text row
  // and album memberships stay.
  Result<std::optional<std::string>> forget_item(std::string_view id, int64_t now_unix);
  // forget_item for each id in one transaction; the paths of the ids that named
  // an item, in order.
  Result<std::vector<std::string>> forget_items(const std::vector<std::string>& ids, int64_t now_unix);
  // Removes a vanished file's faces, embedding, full-text and media rows
  // atomically, remembering nothing.
  Result<void> delete_item_rows(std::string_view id);

  // ---- Listing, calendar and statistics

  // ---- Work queue and item status

  // ---- Full-text index
  // The item's search text (capture month, file name, folder name, description,
  // transcript, coordinates, people text; one per line). Absent when the id has
  // no media row.
  Result<std::optional<std::string>> item_search_text(std::string_view id);
  // Rewrites the item's one full-text row from its media row; no effect when the
  // id has no media row. Runs inside the caller's transaction, if any.
  Result<void> reindex_item(std::string_view id);


  // ---- Item embeddings and vector search

  // ---- Albums

  // ---- Share records

  // ---- Faces and regions

  // ---- Subjects

 private:
  explicit Catalog(Db db) : db_(std::move(db)) {}
  Db db_;
};

}  // namespace tessiva::core
