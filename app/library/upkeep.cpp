// Missing files, duplicates, forgetting and the library reset. Every command
// opens its own catalog; changes of several statements run in one transaction,
// and file-system scans and content hashing run on the blocking pool.
#include "app/library/upkeep.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/library/albums.h"
#include "app/base/applog.h"
#include "app/library/captions.h"
#include "app/base/clock.h"
#include "app/library/export.h"
#include "core/catalog.h"

namespace tessiva::app {

namespace {

Result<JsonText> find_missing_files_command(AppState& st, const Args&) {
  // The scan owns a copy of the path; the command task only waits for it.
  TRY_ASSIGN(report,
             run_blocking(*st.runtime, "missing files", [db = st.db_path.string()] { return scan_missing_files(db); }));
  return json_missing_files_report(*report);
}

Result<JsonText> remove_missing_command(AppState& st, const Args& args) {
  TRY_ASSIGN(n, remove_missing(st, args.texts("ids")));
  return json_count(*n);
}

struct DuplicateReport {
  uint64_t total_sets = 0;
  std::vector<core::DuplicateGroup> sets;
};

Result<JsonText> find_duplicates_command(AppState& st, const Args&) {
  // Groups are confirmed by the files' contents, so this reads every candidate
  // file: blocking work. One pass gives both the total and the capped list.
  TRY_ASSIGN(report, run_blocking(*st.runtime, "duplicates", [db = st.db_path.string()]() -> Result<DuplicateReport> {
               TRY_ASSIGN(cat, core::Catalog::open(db));
               TRY_ASSIGN(groups, cat->duplicate_groups(-1));
               DuplicateReport r;
               r.total_sets = groups->size();
               if (groups->size() > static_cast<size_t>(DUPLICATE_SETS_MAX))
                 groups->resize(static_cast<size_t>(DUPLICATE_SETS_MAX));
               r.sets = std::move(*groups);
               return r;
             }));
  JsonWriter w;
  w.begin_object();
  w.key("total_sets").u64(report->total_sets);
  w.key("sets").begin_array();
  for (const auto& g : report->sets) {
    w.begin_object();
    w.key("filename").str(g.filename);
    w.key("bytes").i64(g.bytes);
    w.key("paths").begin_array();
    for (const auto& item : g.items) w.str(item.path);
    w.end_array();
    // The copy whose path sorts first is kept; the others are the extras.
    w.key("extra_ids").begin_array();
    for (size_t i = 1; i < g.items.size(); ++i) w.str(g.items[i].id);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// Forgets one item inside the caller's transaction; the path, or none when the
// id names no item. The full-text row goes too: a forgotten item's texts must
// not stay searchable in the catalog file.
Result<std::optional<std::string>> forget_one(core::Catalog& cat, const std::string& id, int64_t now) {
  TRY_ASSIGN(path, cat.forget_item(id, now));
  if (!*path) return path;
  if (auto r = cat.delete_item_text(id); !r) return r.error();
  return path;
}

Result<JsonText> forget_item_command(AppState& st, const Args& args) {
  TRY_ASSIGN(paths, forget_items(st, {args.text("id")}));
  if (paths->empty()) return Error::message("that item is not in the library");
  return json_null();
}

Result<JsonText> forget_items_command(AppState& st, const Args& args) {
  TRY_ASSIGN(paths, forget_items(st, args.texts("ids")));
  return json_count(paths->size());
}

Result<JsonText> unforget_path_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // Exact bytes: no normalisation of case, separators or trailing characters.
  if (auto r = cat->unforget_path(args.text("path")); !r) return r.error();
  return json_null();
}

Result<JsonText> reset_library_command(AppState& st, const Args&) {
  if (auto r = reset_library(st); !r) return r.error();
  return json_null();
}

}  // namespace

JsonText json_missing_files_report(const MissingFilesReport& r) {
  JsonWriter w;
  w.begin_object();
  w.key("checked").u64(r.checked);
  w.key("ids").str_list(r.ids);
  w.key("examples").str_list(r.examples);
  w.key("all_gone").boolean(r.all_gone);
  w.end_object();
  return w.take();
}

bool file_present(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

Result<MissingFilesReport> scan_missing_files(const std::string& db_path) {
  TRY_ASSIGN(cat, core::Catalog::open(db_path));
  TRY_ASSIGN(items, cat->all_item_paths());
  MissingFilesReport r;
  r.checked = items->size();
  for (auto& item : *items) {
    if (file_present(item.path)) continue;
    if (r.examples.size() < MISSING_EXAMPLES_MAX) r.examples.push_back(item.path);
    r.ids.push_back(std::move(item.id));
  }
  r.all_gone = r.checked > 0 && r.ids.size() == r.checked;
  return r;
}

Result<uint64_t> remove_missing(AppState& st, const std::vector<std::string>& ids) {
  TRY_ASSIGN(cat, open_catalog(st));
  // All removals land together or not at all.
  TRY_ASSIGN(tx, cat->begin_write());
  uint64_t removed = 0;
  for (const auto& id : ids) {
    TRY_ASSIGN(row, cat->get_media(id));
    if (!*row) continue;
    // The file may have come back since the scan: then the item stays.
    if (file_present((*row)->path)) continue;
    if (auto r = cat->delete_item_rows(id); !r) return r.error();
    ++removed;
  }
  if (auto r = tx->commit(); !r) return r.error();
  return removed;
}

Result<std::vector<std::string>> forget_items(AppState& st, const std::vector<std::string>& ids) {
  TRY_ASSIGN(cat, open_catalog(st));
  const int64_t now = now_unix();  // one time for the whole selection
  TRY_ASSIGN(tx, cat->begin_write());
  std::vector<std::string> paths;
  for (const auto& id : ids) {
    TRY_ASSIGN(path, forget_one(*cat, id, now));
    if (*path) paths.push_back(std::move(**path));
  }
  if (auto r = tx->commit(); !r) return r.error();
  return paths;
}

Result<void> reset_library(AppState& st, std::chrono::milliseconds stop_wait) {
  // A run still writing would put rows back for items the reset removed; the
  // hold keeps every run out until the cache folder is back.
  auto no_run = st.stop_enrichment_for_reset(stop_wait);
  if (!no_run) return no_run.error();
  {
    TRY_ASSIGN(cat, open_catalog(st));
    // Everything learned about the items goes at once or not at all; albums,
    // album_items, shares, forgotten and meta are not touched.
    if (auto r = cat->reset_library(); !r) return r.error();
  }  // the catalog is closed before the cache is touched

  std::error_code ec;
  std::filesystem::remove_all(st.thumbs_dir, ec);  // a missing folder is no error
  if (ec) {
    applog::stderr_line("reset_library: thumbnail cache not cleared: " + ec.message());
  }
  std::filesystem::create_directories(st.thumbs_dir, ec);  // failure ignored
  return Ok();
}

void register_maintenance_commands(CommandRegistry& r) {
  r.add("find_missing_files", &find_missing_files_command);
  r.add("remove_missing", &remove_missing_command);
  r.add("find_duplicates", &find_duplicates_command);
  r.add("forget_item", &forget_item_command);
  r.add("forget_items", &forget_items_command);
  r.add("unforget_path", &unforget_path_command);
  r.add("reset_library", &reset_library_command);
}

}  // namespace tessiva::app
