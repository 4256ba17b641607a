// Library upkeep: files that went missing on disk, copies catalogued twice,
// forgetting and re-admitting items, and the reset that empties the library
// while albums, share records, forgotten paths and settings stay. The rows and
// the content-confirmed duplicate groups are the catalog's; the media files on
// disk are never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "app/base/json_writer.h"
#include "core/result.h"

namespace tessiva::app {

// ---- Registration: missing files, duplicates, forgetting and the reset.
void register_maintenance_commands(CommandRegistry& r);

// ---- Missing files
inline constexpr size_t MISSING_EXAMPLES_MAX = 5;

struct MissingFilesReport {
  uint64_t checked = 0;               // catalogued items looked at
  std::vector<std::string> ids;       // missing items, catalog insertion order
  std::vector<std::string> examples;  // paths of the first missing items
  bool all_gone = false;              // something was checked and all of it was missing
};
JsonText json_missing_files_report(const MissingFilesReport& r);

// True when the file system returns metadata for `path` (links followed);
// whatever stands there, a folder included, counts as present. Any thread.
bool file_present(const std::string& path);

// Checks every catalogued path on disk, one after another, on its own catalog
// connection. Blocking-pool threads (or any thread that may block).
Result<MissingFilesReport> scan_missing_files(const std::string& db_path);

// Removes, in one transaction, the rows of each listed item whose file is still
// missing now; items that came back or are unknown are passed over. The number
// removed. Album memberships stay and nothing is remembered in `forgotten`.
Result<uint64_t> remove_missing(AppState& st, const std::vector<std::string>& ids);

// ---- Duplicates
inline constexpr int64_t DUPLICATE_SETS_MAX = 200;

// ---- Forgetting
// Forgets the items in one transaction: faces, embedding, full-text row and
// media row go, the path is remembered so indexing skips it. The paths of the
// ids that named an item, in order.
Result<std::vector<std::string>> forget_items(AppState& st, const std::vector<std::string>& ids);

// ---- Reset
// Stops a running enrichment run and keeps any run from working until the
// reset is over (AppState::stop_enrichment_for_reset, waiting up to
// `stop_wait`; "enrichment is still running; nothing was reset" when the run
// does not stop); then, in one transaction, empties face_rejections, faces, subjects,
// embeddings, media_fts and media, compacts the database, and empties the
// thumbs folder. Albums, share records, forgotten paths and settings stay.
// Command threads only.
Result<void> reset_library(AppState& st, std::chrono::milliseconds stop_wait = RESET_STOP_WAIT);

}  // namespace tessiva::app
