// The items store (core/catalog_ingest.cpp, catalog_listing.cpp,
// catalog_queue.cpp, catalog_rows.cpp): one media row per catalogued file,
// its identity, its place in the work queue, what the enrichment learned about
// it, and the records the listings return. Row records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tessiva::core {

// ---- Tag enumerations: stored as their lower-case text; an unknown text read
// back is an error, never a default.
enum class MediaKind { Image, Video, Audio };
enum class MediaStatus { Pending, Done, Error };
enum class MediaSource { Local };

const char* to_text(MediaKind k);
const char* to_text(MediaStatus s);
const char* to_text(MediaSource s);
Result<MediaKind> parse_media_kind(std::string_view s);      // "unknown kind tag: {}"
Result<MediaStatus> parse_media_status(std::string_view s);  // "unknown status tag: {}"
Result<MediaSource> parse_media_source(std::string_view s);  // "unknown source tag: {}"

// ---- Row records
inline constexpr const char* MEDIA_COLUMNS =
    "id, source, kind, path, filename, bytes, created_unix, modified_unix, description, transcript, "
    "transcript_segments, gps_lat, gps_lon, captured_unix, model, status, error, updated_unix";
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

// What a media card shows of one item: the columns a card reads, the failure
// text only for an item whose status is error (an old text left behind by a
// later successful run is not read), and no status, source, model or update
// time. A plain value.
struct MediaCardRow {
  std::string id;
  MediaKind kind = MediaKind::Image;
  std::string path;
  std::string filename;
  uint64_t bytes = 0;  // a stored value of 0 or below reads as 0
  std::optional<int64_t> created_unix;
  std::optional<int64_t> modified_unix;
  std::optional<std::string> description;
  std::optional<std::string> transcript;
  std::optional<std::string> transcript_segments;  // JSON text, not parsed here
  std::optional<double> gps_lat;                   // degrees
  std::optional<double> gps_lon;                   // degrees
  std::optional<std::string> error;
  std::optional<int64_t> captured_unix;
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

// What the enrichment learned about one item, stored when it is done.
struct ItemUnderstanding {
  std::optional<std::string> description;
  std::optional<std::string> transcript;
  std::optional<std::string> transcript_segments;  // JSON text, not parsed here
  std::optional<double> gps_lat;                   // degrees
  std::optional<double> gps_lon;                   // degrees
  std::optional<int64_t> captured_unix;
  std::optional<std::string> model;
};

// Reads the current row of a statement selecting MEDIA_COLUMNS starting at
// column `first`.
Result<MediaRow> read_media_row(const Stmt& st, int first = 0);
// MEDIA_COLUMNS with every name prefixed "m.".
std::string media_column_list_aliased();

// Steps `st` to its end and reads every row as a MediaRow (MEDIA_COLUMNS from
// column 0). All rows or the first failure: a storage-type failure of any row is
// reported before a tag failure of an earlier one.
Result<std::vector<MediaRow>> read_media_rows(Stmt& st);

// ---- Results of the listing, calendar and queue queries

// One month of the calendar: year "2024", month "01".."12", number of items.
struct MonthCount {
  std::string year;
  std::string month;
  int64_t count = 0;
};

// Items of one earlier year that share today's local month and day.
struct YearCount {
  std::string year;
  int64_t count = 0;
};

// Today's local date as strftime writes it: "2024", "07", "05".
struct LocalDate {
  std::string year;
  std::string month;
  std::string day;
};

// One map point.
struct GeoPoint {
  std::string id;
  std::string filename;
  double gps_lat = 0;  // degrees
  double gps_lon = 0;  // degrees
};

// An item and its stored path.
struct ItemPath {
  std::string id;
  std::string path;
};

// Items that are copies of each other: the same file name, the same stored size
// and byte-for-byte the same contents. Items ordered by path.
struct DuplicateGroup {
  std::string filename;
  int64_t bytes = 0;  // as stored
  std::vector<ItemPath> items;
};

// Totals over the whole media table, in the order the front end shows them.
struct CatalogStats {
  int64_t total = 0;
  int64_t pending = 0;
  int64_t done = 0;
  int64_t error = 0;
  int64_t geotagged = 0;  // both coordinates set
  int64_t images = 0;
  int64_t videos = 0;
  int64_t audios = 0;
};

// An item in status error with fewer counted failures than this is retried by
// the next enrichment run; at this many it waits until the user re-queues it.
inline constexpr int64_t MAX_ATTEMPTS = 3;

// ---- Text an item is embedded from: description, transcript and "lat,lon",
// each when present, joined by line feeds. Empty when the item has none.
std::string embedding_text(const MediaRow& row);

}  // namespace tessiva::core
