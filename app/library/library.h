// The media library's commands: folder indexing, browsing queries, search hints,
// on this day, search and similar items. Each command opens its own catalog on
// AppState::db_path and replies with JSON written by app/base/json_writer.h; the
// dispatcher (app/runtime/dispatch.h) checks arguments and picks the thread. Cards are
// built by app/library/media_card.h; query embeddings come through app/engine/embed.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "app/base/json_writer.h"
#include "app/library/media_card.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

// ---- Registration, by file (indexing; browsing and hints; search).
void register_library_index_commands(CommandRegistry& r);
void register_library_browse_commands(CommandRegistry& r);
void register_library_search_commands(CommandRegistry& r);

// ---- Folder indexing
// One "index:progress" event after every this many gathered files.
inline constexpr uint64_t INDEX_PROGRESS_STRIDE = 250;
inline constexpr const char* EVENT_NAME_INDEX_PROGRESS = "index:progress";

// The reply of both indexing commands; written with its keys in this order.
struct IndexSummary {
  uint64_t found = 0;         // media files gathered (index_paths: after removing repeats)
  uint64_t added = 0;         // rows newly inserted as pending
  uint64_t total = 0;         // rows in the catalog afterwards, any status
  uint64_t already_done = 0;  // gathered files already catalogued as done
  uint64_t skipped = 0;       // media files left out: their path is not valid UTF-8
  bool operator==(const IndexSummary&) const = default;
};
JsonText json_index_summary(const IndexSummary& s);

// Walks `path` (a folder, or one file), emits progress, ingests every media file
// found as pending in one transaction and counts. Missing or unreadable entries
// are skipped; only catalog failures are errors. Runs on the calling thread
// (the dispatcher's synchronous lane), never on a UI thread.
Result<IndexSummary> index_folder(AppState& st, const std::string& path);
// The same for dropped files and folders, in order; a file met twice counts once.
Result<IndexSummary> index_paths(AppState& st, const std::vector<std::string>& paths);

// ---- Browsing
// The grid filter text: absent, "image"/"video"/"audio", "gps", "failed",
// "album:<id>", "date:<year>-<month>"; any other text selects every item.
// The gallery filter: which catalog page a filter text selects ("failed",
// "gps", a kind, "album:<id>", "date:<year>-<month>", anything else = all).
struct MediaFilter {
  enum class Kind { All, Failed, Geotagged, OfKind, Album, Month, Nothing };
  Kind kind = Kind::All;
  core::MediaKind media_kind = core::MediaKind::Image;  // OfKind
  std::string album_id;                                 // Album (may be empty)
  std::string year, month;                              // Month, as given
  bool operator==(const MediaFilter&) const = default;

  static MediaFilter parse(const std::optional<std::string>& text);
};
// The rows of one page under the filter (failed and geotagged pages are always
// newest first). Nothing matches a date without "-", and no query runs.
Result<std::vector<core::MediaRow>> list_media_page(core::Catalog& cat, const MediaFilter& f, bool oldest_first,
                                                    int64_t offset, int64_t limit);

// The rows it selects, in listing order (newest first unless oldest_first); a
// negative limit means no limit. "date:" without "-" selects nothing and runs
// no query. Shared with the paged library listing.
Result<std::vector<core::MediaRow>> filtered_media(core::Catalog& cat, const std::optional<std::string>& filter,
                                                   bool oldest_first, int64_t offset, int64_t limit);

// ---- Search
inline constexpr int64_t SEARCH_FETCH_MIN = 60;
inline constexpr float VECTOR_SCORE_BAND = 0.05f;
inline constexpr float VECTOR_SCORE_FLOOR = 0.55f;
inline constexpr size_t VECTOR_EXTRA_WITH_FTS = 12;

// The two calls through which search reaches the engine (app/engine/embed.h by
// default); tests pass their own.
struct QueryEmbedder {
  // Makes sure the engine runs; the embedding server's base URL.
  std::function<Result<std::string>(AppState&)> ensure_engine;
  // The vector of the query as typed.
  std::function<Result<std::vector<float>>(AppState&, const std::string& base_url, std::string_view query)> embed;
};
QueryEmbedder default_query_embedder();

struct SearchRequest {
  std::string query;
  uint64_t limit = 0;
  std::optional<std::string> album_id;
  std::optional<std::string> month;  // "2024-07"
};

// The hybrid search: full-text hits first, then up to 12 semantic-only hits
// (up to `limit` when the full text found nothing), narrowed to the album or
// month, at most `limit` cards. A failing engine or embedding writes one line to
// standard error and leaves the full-text hits alone. Command threads only.
Result<std::vector<MediaCard>> search_media(AppState& st, const SearchRequest& req, const QueryEmbedder& embedder);

}  // namespace tessiva::app
