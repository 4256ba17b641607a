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

  // ---- Listing, calendar and statistics

  // ---- Work queue and item status

  // ---- Full-text index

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
