// The catalog: one SQLite connection to catalog.db carrying every query and update
// of the library. This header owns the row records, the tag enumerations, the
// connection's open/migrate contract and the settings table; each group of
// operations below is implemented in its own core/catalog_*.cpp file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/result.h"
#include "core/vector.h"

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

// ---- Albums, share records and subjects

// One album with its figures.
struct AlbumRow {
  std::string id;  // "alb_" + 16 hex digits
  std::string name;
  int64_t created_unix = 0;
  int64_t item_count = 0;                    // members still in the library
  std::optional<std::string> cover_item_id;  // stored cover, else the member added last
  std::optional<std::string> cover_path;     // absent when the cover has no media row
};

// A stored path and its size (a stored size of 0 or below reads as 0).
struct PathSize {
  std::string path;
  uint64_t bytes = 0;
};

// One member file of an album.
using AlbumFile = PathSize;

// One remembered share link.
struct ShareRow {
  std::string short_code;
  std::string url;
  int64_t created_unix = 0;
  int64_t file_count = 0;  // 0 for a link remembered by hand
  int64_t bytes = 0;       // 0 for a link remembered by hand
  std::optional<std::string> expires_at;
  std::optional<std::string> note;
  std::optional<std::string> manage_url;
  std::optional<std::string> album_id;
};

// True when `url` parses as an http or https URL with a non-empty host: the
// only links stored or opened.
bool is_web_link(std::string_view url);

enum class SubjectKind { Human, Pet, Object };
const char* to_text(SubjectKind k);
Result<SubjectKind> parse_subject_kind(std::string_view s);  // "unknown subject kind tag: {}"

// One subject with its statistics.
struct SubjectRow {
  std::string id;  // 16 hex digits
  SubjectKind kind = SubjectKind::Human;
  std::string name;
  int64_t created_unix = 0;
  int64_t face_count = 0;                    // rows of any kind carrying the subject
  std::optional<std::string> cover_face_id;  // stored cover, else its widest row
  bool has_face_examples = false;            // at least one row of kind face
};

// Reads the current row of a statement selecting MEDIA_COLUMNS / FACE_COLUMNS
// starting at column `first`.
Result<MediaRow> read_media_row(const Stmt& st, int first = 0);
Result<FaceRow> read_face_row(const Stmt& st, int first = 0);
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

// ---- Full-text query building (pure; used by Catalog::fts_search)

// Appends one prefix term ("beach*") per maximal run of Unicode letters and
// digits in `text`, lower-cased with the full Unicode mapping. Every other
// character only separates runs.
void push_prefix_terms(std::string_view text, std::vector<std::string>& terms);
// The FTS5 match expression for what the user typed: prefix terms, and phrase
// terms ("\"red car\"") for double-quoted parts, in the order of the text, joined
// by spaces. Empty when the trimmed query is shorter than three characters or
// holds no letter or digit; such a query is never run.
std::string fts_match_expression(std::string_view query);

// ---- Text an item is embedded from: description, transcript and "lat,lon",
// each when present, joined by line feeds. Empty when the item has none.
std::string embedding_text(const MediaRow& row);

// ---- Damage
// SQLite's quick check of the catalog file at `path` on a connection of its
// own, stopped once `budget` has passed (then counted as passed). The
// findings (at most three, joined by "; ") or, for a file SQLite cannot read
// as a database at all, its error; none when sound. Errors: other failures to
// open or read (a locked file, say). Any thread.
Result<std::optional<std::string>> check_catalog(const std::string& path, std::chrono::milliseconds budget);
// From now on every Catalog::open of `path` in this process fails with
// `reason` (a Message error) and touches nothing. Any thread.
void refuse_catalog(const std::string& path, std::string reason);
// The reason given to refuse_catalog for `path`, if any. Any thread.
std::optional<std::string> catalog_refusal(const std::string& path);

// One open connection to catalog.db. Created only by open(); used by one thread
// at a time and never shared; every unit of work opens its own.
class Catalog {
 public:
  // Opens or creates the file (WAL, busy timeout 5000 ms), runs the base schema
  // and migrates to SCHEMA_VERSION in one transaction. A catalog refused by
  // refuse_catalog fails with the refusal's reason. Any thread.
  static Result<Catalog> open(const std::string& path);

  const Db& db() const { return db_; }

  // ---- Single-row lookups and settings
  Result<std::optional<MediaRow>> get_media(std::string_view id);
  // The rows of `ids` in the order given, ids without a row left out, read by
  // one statement; at most `max_rows` rows are read.
  Result<std::vector<MediaRow>> media_rows_of(std::span<const std::string> ids, size_t max_rows);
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
  // Read-only. Pages are ordered by the effective time COALESCE(captured_unix,
  // modified_unix, created_unix), then rowid; newest first unless oldest_first.
  // Items without any time come after every dated item when newest first. A
  // negative limit means no limit. Calendar texts are local time at the moment of
  // the call. A row that cannot be read fails the whole listing.

  // All items, or those of one kind.
  Result<std::vector<MediaRow>> list_media(std::optional<MediaKind> kind, bool oldest_first, int64_t offset,
                                           int64_t limit);
  // Items whose local effective year and month equal the texts ("2024", "03").
  Result<std::vector<MediaRow>> list_media_in_month(std::string_view year, std::string_view month, bool oldest_first,
                                                    int64_t offset, int64_t limit);
  // Items in status error (given-up and retryable alike), newest first.
  Result<std::vector<MediaRow>> list_failed_media(int64_t offset, int64_t limit);
  // Items with both coordinates, newest first.
  Result<std::vector<MediaRow>> list_geotagged_media(int64_t offset, int64_t limit);
  // Every item with both coordinates, newest first.
  Result<std::vector<GeoPoint>> geo_points();
  // Every local month holding items, newest first.
  Result<std::vector<MonthCount>> months_present();
  // Ids of the items of one local month. Feeds search filters, so every failure,
  // an unreadable row included, is returned rather than giving a short set.
  Result<std::unordered_set<std::string>> month_item_ids(std::string_view year, std::string_view month);
  // Distinct UTC years of the file creation times, newest first (search hints;
  // unreadable rows and empty texts are skipped).
  Result<std::vector<std::string>> years_present(int64_t limit);
  // Today's local date by the database's clock and zone rules.
  Result<LocalDate> today_local();
  // Items of that local month and day ("03", "07") in any year but `year`, newest first.
  Result<std::vector<MediaRow>> on_this_day_items(std::string_view month, std::string_view day, std::string_view year,
                                                  int64_t limit);
  // The same items counted per year, newest year first.
  Result<std::vector<YearCount>> on_this_day_years(std::string_view month, std::string_view day, std::string_view year);
  // Path and size of each id that has a row, in the order of the ids (an id given
  // twice yields its pair twice; unknown ids are skipped).
  Result<std::vector<PathSize>> files_of_items(const std::vector<std::string>& ids);
  // Every item's id and path in rowid order.
  Result<std::vector<ItemPath>> all_item_paths();
  // Groups of two or more items with the same file name, stored size and SHA-256
  // of their contents; largest groups first, then by file name. Reads the files of
  // candidates (same name and size); a file that cannot be read joins no group.
  Result<std::vector<DuplicateGroup>> duplicate_groups(int64_t limit);
  // Number of such groups, without a limit. Hashes the candidates again: a
  // caller that wants both can take duplicate_groups(-1) and count it.
  Result<int64_t> duplicate_group_count();
  // Totals over all items.
  Result<CatalogStats> stats();
  // Indexes that serve the page order and the people listings; created if
  // missing (schema version unchanged).
  Result<void> ensure_listing_indexes();

  // ---- Work queue and item status
  // Writes are one statement on one row selected by id, whatever its status; an
  // id without a row succeeds and changes nothing. `now` is Unix seconds.

  // Pending items and retryable failed ones (attempts below MAX_ATTEMPTS), of one
  // kind or all, in the order they were catalogued.
  Result<std::vector<MediaFile>> pending_batch(std::optional<MediaKind> kind, int64_t limit);
  // A failure of the local AI engine: status error, attempts unchanged.
  Result<void> mark_error(std::string_view id, std::string_view error, int64_t now);
  // Any other failure: status error, one more attempt.
  Result<void> record_failure(std::string_view id, std::string_view error, int64_t now);
  // Stores what a photo's own metadata says (capture time; position only as a
  // pair) and refreshes its full-text row, in one transaction; absent values
  // keep what is stored. For photos whose pixels could not be read.
  Result<void> keep_photo_metadata(std::string_view id, std::optional<double> gps_lat, std::optional<double> gps_lon,
                                   std::optional<int64_t> captured_unix);
  // Back to pending with no error and attempts 0.
  Result<void> requeue_item(std::string_view id, int64_t now);
  // Done items of an older pipeline plus retryable failed items.
  Result<int64_t> outdated_count(int64_t pipeline_version);
  // Puts those items back to pending (attempts kept); the number changed.
  Result<uint64_t> requeue_outdated(int64_t pipeline_version, int64_t now);
  // The item's status; absent when the id has no row.
  Result<std::optional<MediaStatus>> item_status(std::string_view id);
  // Done items of `kind` never probed for a position and without one. Unreadable
  // rows are skipped and a stepping failure ends the list early (a back-fill queue).
  Result<std::vector<ItemPath>> gps_probe_queue(MediaKind kind, int64_t limit);
  // Clears coordinates that are both exactly 0; the number of rows changed.
  Result<uint64_t> clear_zero_gps();
  // Done photos not yet scanned for faces, in rowid order.
  Result<std::vector<ItemPath>> face_scan_queue(int64_t limit);
  Result<int64_t> unscanned_image_count();
  // Videos of any status without a face sighting (a face row with a video time).
  Result<int64_t> unscanned_video_count();

  // ---- Full-text index
  // The item's search text (capture month, file name, folder name, description,
  // transcript, coordinates, people text; one per line). Absent when the id has
  // no media row.
  Result<std::optional<std::string>> item_search_text(std::string_view id);
  // Rewrites the item's one full-text row from its media row; no effect when the
  // id has no media row. Runs inside the caller's transaction, if any.
  Result<void> reindex_item(std::string_view id);
  // reindex_item for each id in order, with the statements prepared once: for
  // batches (ingest, upgrades, resets).
  Result<void> reindex_items(const std::vector<std::string>& ids);
  // Deletes every full-text row of the item, whether or not it has a media row.
  // Runs inside the caller's transaction, if any.
  Result<void> delete_item_text(std::string_view id);
  // Ids of the best matches for what the user typed (bm25, best first), at most
  // `limit` (negative: no limit). Queries shorter than three characters or
  // without letters and digits return nothing and never reach the database.
  // Ids of forgotten items can come back; callers skip ids without a row.
  Result<std::vector<std::string>> fts_search(std::string_view query, int64_t limit);

  // ---- Item embeddings and vector search
  // Full scans with 8-bit arithmetic (core/vector.h). Only vectors of the length
  // of the first row read take part.

  // Quantises and stores the item's vector, replacing any earlier one.
  Result<void> put_embedding(std::string_view id, std::span<const float> vec);
  // The k items nearest to a float query vector, best first.
  Result<std::vector<ScoredItem>> nearest_items(std::span<const float> query, size_t k);
  // The k items nearest to the item's own stored vector, the item itself left
  // out; empty when the item has no embedding.
  Result<std::vector<ScoredItem>> similar_items(std::string_view id, size_t k);
  // Done items without an embedding whose embedding_text is not empty.
  Result<std::vector<MediaRow>> media_missing_embeddings();

  // ---- Albums
  // Memberships may name items that left the library; every read joins them
  // with media, so such items are neither counted nor listed.

  // Trims the name of Unicode white space and stores a new album with an id
  // drawn from the process-wide counter. "an album needs a name" when nothing
  // is left (the counter is not touched).
  Result<AlbumRow> create_album(std::string_view name, int64_t now_unix);
  // Every album, newest first (later-inserted first within a second).
  Result<std::vector<AlbumRow>> list_albums();
  // Adds memberships in one transaction; the number newly added (an existing
  // membership keeps its time). All or nothing.
  Result<uint64_t> add_to_album(std::string_view album_id, const std::vector<std::string>& item_ids, int64_t now_unix);
  // The same for the page's add_to_album: the album must exist ("album not
  // found" otherwise, nothing stored) and only ids of items in the library are
  // stored and counted, so a pair never names something that is not there.
  Result<uint64_t> add_library_items_to_album(std::string_view album_id, const std::vector<std::string>& item_ids,
                                              int64_t now_unix);
  // Removes memberships in one transaction; the number removed. All or nothing.
  Result<uint64_t> remove_from_album(std::string_view album_id, const std::vector<std::string>& item_ids);
  // Deletes the album and its memberships in one transaction; share records
  // naming it stay. Deleting an unknown album succeeds.
  Result<void> delete_album(std::string_view album_id);
  // Ids of the members still in the library. Any read failure is an error,
  // never a smaller set.
  Result<std::unordered_set<std::string>> album_item_ids(std::string_view album_id);
  // Path and size of each member still in the library, newest effective time
  // first; a negative stored size reads as 0.
  Result<std::vector<AlbumFile>> album_files(std::string_view album_id);
  // The members' media rows, newest first or oldest first (rowid breaks ties
  // the same way); a negative limit means no limit.
  Result<std::vector<MediaRow>> list_album_media(std::string_view album_id, bool oldest_first, int64_t offset,
                                                 int64_t limit);

  // ---- Share records
  // Stores a share record, replacing one with the same short code, except that
  // a remembered link (no files, no bytes) never overwrites an uploaded record.
  // Refused: an empty short code ("a share needs a short code") and a link that
  // is not an http(s) address with a host ("not a web link: " + url); a manage
  // link that is not one is dropped (stored as NULL).
  Result<void> put_share(const ShareRow& row);
  // The newest records (negative limit: all).
  Result<std::vector<ShareRow>> list_shares(int64_t limit);
  // The newest records of one album (negative limit: all).
  Result<std::vector<ShareRow>> shares_of_album(std::string_view album_id, int64_t limit);

  // ---- Faces and regions
  // Stores a face or region, replacing a row with the same id whole. Refuses an
  // id that is not 16 lower-case hex digits ("invalid face id: " + id): face
  // ids become crop file names.
  Result<void> put_face(const FaceRow& row);
  // Sets the subject (or clears it) and the auto-tagged flag of each face in one
  // transaction; giving a subject also un-hides the face. Unknown ids change
  // nothing. All or nothing.
  Result<void> assign_faces(const std::vector<std::string>& face_ids, const std::optional<std::string>& subject_id,
                            bool auto_tagged);
  // Deletes unassigned, visible faces (not regions) narrower than the limit for
  // their source (video sightings / photos); a face exactly as wide stays.
  // Returns exactly the ids deleted.
  Result<std::vector<std::string>> delete_tiny_unassigned_faces(double min_video_width, double min_photo_width);
  // Deletes the item's unassigned, visible faces and regions before a re-scan;
  // returns exactly the ids deleted.
  Result<std::vector<std::string>> delete_unassigned_faces_of_item(std::string_view item_id);
  // Listings, insertion order unless stated.
  Result<std::vector<FaceRow>> faces_of_item(std::string_view item_id);
  Result<std::vector<FaceRow>> faces_of_subject(std::string_view subject_id);
  Result<std::vector<FaceRow>> unassigned_faces();  // not hidden; faces and regions
  Result<std::vector<FaceRow>> unassigned_faces_of_kind(std::string_view embed_kind_text);
  // The same rows newest first (rowid descending), at most `limit` of them; the
  // limit is applied by the query, so only those rows are read.
  Result<std::vector<FaceRow>> newest_unassigned_faces_of_kind(std::string_view embed_kind_text, uint64_t limit);
  Result<std::vector<FaceRow>> faces_to_verify();  // unassigned, visible, unverified faces
  Result<std::vector<FaceRow>> ignored_faces();    // newest first
  // The rows of the given ids in the given order; unknown ids are skipped, a
  // repeated id gives its row again.
  Result<std::vector<FaceRow>> faces_by_ids(const std::vector<std::string>& face_ids);
  // Every face id. Any read failure is an error, never a smaller set.
  Result<std::unordered_set<std::string>> face_ids();
  Result<int64_t> face_count();
  // The (face id, subject id) pairs the user rejected.
  Result<std::set<std::pair<std::string, std::string>>> face_rejections();
  // Face id -> its subject's name, for the faces that have a subject that
  // exists; others are left out.
  Result<std::unordered_map<std::string, std::string>> face_subject_names(const std::vector<std::string>& face_ids);

  // ---- Subjects
  // Every subject with its face count, cover (stored, else its widest row) and
  // whether it has a face example; ordered by name in byte order.
  Result<std::vector<SubjectRow>> list_subjects();
  // Stores a new subject (name as given) with an id drawn from the process-wide
  // counter; returns the id.
  Result<std::string> create_subject(SubjectKind kind, std::string_view name, int64_t now_unix);
  // The items showing the subject, each once.
  Result<std::vector<std::string>> subject_item_ids(std::string_view subject_id);
  // Forgets every rejection, face and subject, clears every item's people text
  // and rewrites every full-text row so no subject name stays searchable; one
  // transaction, all or nothing.
  Result<void> reset_people();

  // ---- Items whose people text must be rebuilt
  // A subject change marks its items in its own transaction; rebuilding an
  // item's people text clears its mark in the rebuild's transaction, so marks
  // left by a crash name exactly the items still to rebuild.

  // Creates the mark table when missing (schema version unchanged).
  Result<void> ensure_people_text_marks();
  // Marks each item (an item marked already stays marked once).
  Result<void> mark_people_text_stale(const std::vector<std::string>& item_ids);
  Result<void> clear_people_text_stale(std::string_view item_id);
  // The marked items, in id order.
  Result<std::vector<std::string>> stale_people_text_items();
  // Drops the item's text embedding (none: no change); the back-fill embeds it
  // again from its current text.
  Result<void> delete_embedding(std::string_view item_id);

 private:
  explicit Catalog(Db db) : db_(std::move(db)) {}
  Db db_;
};

}  // namespace tessiva::core
