// The catalog: one SQLite connection to catalog.db carrying every query and
// update of the library. No statement text lives outside core/. This header owns
// the connection's open/migrate contract and the Catalog type; the records and
// contracts of each store are in their own headers, and each group of
// operations below is implemented in its own core/catalog_*.cpp file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/catalog_albums.h"
#include "core/catalog_faces.h"
#include "core/catalog_fts.h"
#include "core/catalog_health.h"
#include "core/catalog_items.h"
#include "core/catalog_shares.h"
#include "core/catalog_subjects.h"
#include "core/db.h"
#include "core/result.h"
#include "core/vector.h"

namespace tessiva::core {

inline constexpr int64_t SCHEMA_VERSION = 24;

// One open connection to catalog.db. Created only by open(); used by one thread
// at a time and never shared; every unit of work opens its own. Every statement
// of the library runs here, behind a named method; hot statements are prepared
// once per connection. The methods are grouped by store; each store's records
// and contract live in its own header (core/catalog_<store>.h).
class Catalog {
 public:
  // Opens or creates the file (WAL, busy timeout 5000 ms), runs the base schema
  // and migrates to SCHEMA_VERSION in one transaction. A catalog refused by
  // refuse_catalog fails with the refusal's reason. Any thread.
  static Result<Catalog> open(const std::string& path);

  // Begins a write transaction (BEGIN IMMEDIATE), or a savepoint when one is
  // open already: the one handle callers hold to make several named writes
  // one unit. Rolled back when dropped uncommitted.
  Result<Transaction> begin_write();

  // ---- Items: single-row lookups (core/catalog_items.h)
  Result<std::optional<MediaRow>> get_media(std::string_view id);
  // True when `path` is exactly the stored path of an item: only such paths are
  // read or served on the page's behalf. Errors: the catalog's text.
  Result<bool> is_catalogued_path(std::string_view path);
  // The rows of `ids` in the order given, ids without a row left out, read by
  // one statement; at most `max_rows` rows are read.
  Result<std::vector<MediaRow>> media_rows_of(std::span<const std::string> ids, size_t max_rows);
  // The card rows of `ids` in the order given, ids without a row left out, at
  // most `max_rows`, read by one statement. A row that cannot be read (a
  // storage type, a NULL where a card needs a value, an unknown source, kind
  // or status tag) fails the call as get_media would.
  Result<std::vector<MediaCardRow>> card_rows_of(std::span<const std::string> ids, size_t max_rows);
  Result<std::optional<FaceRow>> get_face(std::string_view id);

  // ---- Meta: the settings and markers table, one text per key
  Result<std::optional<std::string>> get_meta(std::string_view key);
  // Stores the value, replacing any earlier one.
  Result<void> set_meta(std::string_view key, std::string_view value);

  // ---- Items: identity, ingest and forgetting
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
  // Lets the next walk catalog this exact path again (no normalisation).
  Result<void> unforget_path(std::string_view path);
  // Deletes every item and all that was learned about it (faces, subjects,
  // rejections, embeddings, full-text rows) in one transaction, all or
  // nothing, then compacts the file. Albums, memberships, shares, forgotten
  // paths and meta stay. Needs no transaction open on this connection.
  Result<void> reset_library();

  // ---- Items: listing, calendar and statistics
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

  // ---- Queue: work queue and item status
  // Writes are one statement on one row selected by id, whatever its status; an
  // id without a row succeeds and changes nothing. `now` is Unix seconds.

  // Pending items and retryable failed ones (attempts below MAX_ATTEMPTS), of one
  // kind or all, in the order they were catalogued.
  Result<std::vector<MediaFile>> pending_batch(std::optional<MediaKind> kind, int64_t limit);
  // A failure of the local AI engine: status error, attempts unchanged.
  Result<void> mark_error(std::string_view id, std::string_view error, int64_t now);
  // Any other failure: status error, one more attempt.
  Result<void> record_failure(std::string_view id, std::string_view error, int64_t now);
  // Stores what the enrichment learned, status done with no error and attempts
  // 0, rewrites the full-text row and records `pipeline_version`, as one atomic
  // change. False (nothing written) when the item left the catalog meanwhile.
  Result<bool> mark_item_done(std::string_view id, const ItemUnderstanding& u, int64_t now_unix,
                              int64_t pipeline_version);
  // The search text the item will have once mark_item_done has stored `u`,
  // its file fields and people text as they are now; absent when the id has
  // no row. Reads only, so a caller can embed it before the write.
  Result<std::optional<std::string>> search_text_when_done(std::string_view id, const ItemUnderstanding& u);
  // The pipeline an item was understood by; 0 offers it for a re-run.
  Result<void> set_pipeline_version(std::string_view id, int64_t pipeline_version);
  // Replaces the item's description and transcript and rewrites its full-text
  // row, as one atomic change. False when the id has no row.
  Result<bool> set_item_texts(std::string_view id, const std::optional<std::string>& description,
                              const std::optional<std::string>& transcript, int64_t now_unix);
  // Every failed item back to pending with no error and attempts 0; the number changed.
  Result<uint64_t> requeue_failed(int64_t now);
  // The same for the listed ids (each its own change; ids not in status error
  // are left alone); the number changed.
  Result<uint64_t> requeue_failed_items(const std::vector<std::string>& ids, int64_t now);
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
  // Records a probe for a position: the pair found (latitude, longitude in
  // degrees), or none; either way the item is not probed again.
  Result<void> record_gps_probe(std::string_view id, std::optional<std::pair<double, double>> gps);
  // Clears coordinates that are both exactly 0; the number of rows changed.
  Result<uint64_t> clear_zero_gps();
  // Done photos not yet scanned for faces, in rowid order.
  Result<std::vector<ItemPath>> face_scan_queue(int64_t limit);
  // The photo's faces were looked for; it leaves the face-scan queue.
  Result<void> mark_faces_scanned(std::string_view id);
  // Every photo back into the face-scan queue.
  Result<void> mark_photos_unscanned();
  Result<int64_t> unscanned_image_count();
  // Videos of any status without a face sighting (a face row with a video time).
  Result<int64_t> unscanned_video_count();

  // ---- Full text (core/catalog_fts.h)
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

  // ---- Embeddings: item text vectors and vector search
  // Full scans with 8-bit arithmetic (core/vector.h). Only vectors of the length
  // of the first row read take part.

  // Quantises and stores the item's vector, replacing any earlier one.
  Result<void> put_embedding(std::string_view id, std::span<const float> vec);
  // The k items nearest to a float query vector, best first. The scan is
  // shared out on `pool` when given.
  Result<std::vector<ScoredItem>> nearest_items(std::span<const float> query, size_t k, WorkPool* pool = nullptr);
  // The k items nearest to the item's own stored vector, the item itself left
  // out; empty when the item has no embedding.
  Result<std::vector<ScoredItem>> similar_items(std::string_view id, size_t k, WorkPool* pool = nullptr);
  // Done items without an embedding whose embedding_text is not empty.
  Result<std::vector<MediaRow>> media_missing_embeddings();

  // ---- Albums (core/catalog_albums.h)

  // Trims the name of Unicode white space and stores a new album with an id
  // drawn from the process-wide counter. "an album needs a name" when nothing
  // is left (the counter is not touched).
  Result<AlbumRow> create_album(std::string_view name, int64_t now_unix);
  // Every album, newest first (later-inserted first within a second).
  Result<std::vector<AlbumRow>> list_albums();
  // Stores the name as given (the caller trims and refuses an empty one). An
  // unknown album changes nothing and is no failure.
  Result<void> rename_album(std::string_view album_id, std::string_view name);
  // Stores the cover item, unchecked; none clears the choice. An unknown album
  // changes nothing and is no failure.
  Result<void> set_album_cover(std::string_view album_id, const std::optional<std::string>& item_id);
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

  // ---- Shares (core/catalog_shares.h)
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
  // The record with this short code, if any.
  Result<std::optional<ShareRow>> get_share(std::string_view short_code);
  // Forgets the record; an unknown code is no failure.
  Result<void> delete_share(std::string_view short_code);

  // ---- Faces and regions (core/catalog_faces.h)
  // Stores a face or region, replacing a row with the same id whole. Refuses an
  // id that is not 16 lower-case hex digits ("invalid face id: " + id): face
  // ids become crop file names.
  Result<void> put_face(const FaceRow& row);
  // Sets the subject (or clears it) and the auto-tagged flag of each face in one
  // transaction; giving a subject also un-hides the face. Unknown ids change
  // nothing. All or nothing.
  Result<void> assign_faces(const std::vector<std::string>& face_ids, const std::optional<std::string>& subject_id,
                            bool auto_tagged);
  // The automatic assignment of one face, guarded: the row changes only while
  // it still has `expected_subject_id` (none: unassigned), is visible and is not
  // rejected for this subject, so a user's decision made meanwhile stands. True
  // when the row changed.
  Result<bool> assign_face_guarded(std::string_view face_id, std::string_view subject_id,
                                   const std::optional<std::string>& expected_subject_id);
  // assign_face_guarded for each unassigned face in order, inside the caller's
  // transaction; the ids that changed.
  Result<std::vector<std::string>> assign_faces_guarded(std::string_view subject_id,
                                                        const std::vector<std::string>& face_ids);
  // Hides each face (it also leaves its subject) or shows it again (its subject
  // stays); the marks are not touched. The sum of the rows each id matched (an
  // id listed twice counts twice). Runs on the caller's transaction, if any.
  Result<uint64_t> set_faces_ignored(const std::vector<std::string>& face_ids, bool hidden);
  // Deletes the listed faces, all or none; the number deleted.
  Result<uint64_t> delete_faces(const std::vector<std::string>& face_ids);
  // The verification verdict on an unassigned, visible, unverified face: a
  // face is marked verified, anything else is also hidden (auto-tagged). True
  // when the row changed; a face decided meanwhile is left as it is.
  Result<bool> set_face_verdict(std::string_view face_id, bool is_face);
  // Deletes unassigned, visible faces (not regions) narrower than the limit for
  // their source (video sightings / photos); a face exactly as wide stays.
  // Returns exactly the ids deleted.
  Result<std::vector<std::string>> delete_tiny_unassigned_faces(double min_video_width, double min_photo_width);
  // Deletes the item's unassigned, visible faces and regions before a re-scan;
  // returns exactly the ids deleted.
  Result<std::vector<std::string>> delete_unassigned_faces_of_item(std::string_view item_id);
  // Deletes the item's face rows (not regions) that nobody named, hid or
  // rejected, in one statement, before a new scan; returns the ids deleted.
  Result<std::vector<std::string>> delete_replaceable_faces_of_item(std::string_view item_id);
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
  // True when at least one face or region waits for a subject (visible, unassigned).
  Result<bool> any_face_waiting();
  // Calls `each` on every assigned row, in row order, with the columns that
  // choose references; the first read failure ends the walk.
  Result<void> for_each_assigned_face(const std::function<void(const AssignedFace&)>& each);
  // Calls `each` on every unassigned, visible row of the kind, in row order
  // (the rows of unassigned_faces_of_kind); the first read failure ends the walk.
  Result<void> for_each_candidate_face(std::string_view embed_kind_text,
                                       const std::function<void(const CandidateFace&)>& each);
  // The (face id, subject id) pairs the user rejected.
  Result<std::set<std::pair<std::string, std::string>>> face_rejections();
  // Face id -> its subject's name, for the faces that have a subject that
  // exists; others are left out.
  Result<std::unordered_map<std::string, std::string>> face_subject_names(const std::vector<std::string>& face_ids);

  // ---- Subjects (core/catalog_subjects.h)
  // Every subject with its face count, cover (stored, else its widest row) and
  // whether it has a face example; ordered by name in byte order.
  Result<std::vector<SubjectRow>> list_subjects();
  // Stores a new subject (name as given) with an id drawn from the process-wide
  // counter; returns the id.
  Result<std::string> create_subject(SubjectKind kind, std::string_view name, int64_t now_unix);
  Result<bool> subject_exists(std::string_view subject_id);
  // Subject id -> name, for every subject (no figures computed).
  Result<std::unordered_map<std::string, std::string>> subject_names();
  // Id and name of the subjects the item's rows name and that still exist.
  Result<std::vector<SubjectRow>> subjects_on_item(std::string_view item_id);
  // Set the cover face (none clears it) / the name as given. False when no
  // subject has the id, so nothing was written.
  Result<bool> set_subject_cover(std::string_view subject_id, const std::optional<std::string>& face_id);
  Result<bool> rename_subject(std::string_view subject_id, std::string_view name);
  // Takes every face off the subject, then deletes it, as one atomic change.
  Result<void> unassign_and_delete_subject(std::string_view subject_id);
  // Remembers that the user said these faces are not the subject (a pair
  // remembered already stays once), all or none.
  Result<void> reject_faces_for_subject(const std::vector<std::string>& face_ids, std::string_view subject_id);
  // The items showing the subject, each once.
  Result<std::vector<std::string>> subject_item_ids(std::string_view subject_id);
  // Forgets every rejection, face and subject, clears every item's people text
  // and rewrites every full-text row so no subject name stays searchable; one
  // transaction, all or nothing.
  Result<void> reset_people();
  // Drops the text embeddings of items whose people text names someone: a
  // meaning search would still find them by a forgotten name. The next
  // back-fill embeds them again from their text.
  Result<void> drop_named_embeddings();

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
  // Stores the item's people text (none: NULL). False when the id has no row.
  Result<bool> set_people_text(std::string_view item_id, const std::optional<std::string>& text);
  // Drops the item's text embedding (none: no change); the back-fill embeds it
  // again from its current text.
  Result<void> delete_embedding(std::string_view item_id);

 private:
  // Tests and benches reach the connection through this one door
  // (tests/support/catalog_access.h) to state exactly what is stored.
  friend struct CatalogAccess;

  explicit Catalog(Db db) : db_(std::move(db)) {}
  // Rejections, faces and subjects, on the caller's transaction.
  Result<void> delete_people_rows();

  Db db_;
};

}  // namespace tessiva::core
