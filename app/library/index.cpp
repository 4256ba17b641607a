// Folder indexing: the walk of a chosen folder or of dropped paths, progress
// events every 250 files, one ingest transaction and the summary reply. The walk
// itself (links, extensions, canonical paths, ids, times) is the catalog's.
#include <unordered_set>

#include "app/base/applog.h"
#include "app/base/clock.h"
#include "app/library/events.h"
#include "app/library/library.h"
#include "core/identity.h"

namespace tessiva::app {

namespace {

// A failed emission is ignored: progress is a courtesy to the page.
void emit_progress(AppState& st, uint64_t found) {
  if (st.app.events) (void)emit_index_progress(*st.app.events, IndexProgress{found});
}

// Walks one given path, appending its media files; emits after every stride of
// files gathered from this path, carrying `before` (files from earlier paths)
// plus this path's count.
// Files whose path is not valid UTF-8 are counted in `skipped`, each with one
// log line: stored under a replacement character, the path would name no file.
void gather(AppState& st, const std::string& path, uint64_t before, std::vector<core::MediaFile>& out,
            uint64_t& skipped) {
  uint64_t mine = 0;
  core::walk_media_files(
      path,
      [&](core::MediaFile&& f) {
        out.push_back(std::move(f));
        ++mine;
        if (mine % INDEX_PROGRESS_STRIDE == 0) emit_progress(st, before + mine);
      },
      [&](const std::string& lossy_path) {
        ++skipped;
        applog::append_line("index: skipped a file whose name is not UTF-8: " + lossy_path);
      });
}

Result<IndexSummary> ingest_and_count(core::Catalog& cat, const std::vector<core::MediaFile>& files, uint64_t skipped) {
  TRY_ASSIGN(ingest, cat.ingest_files(files, now_unix()));
  TRY_ASSIGN(stats, cat.stats());
  IndexSummary s;
  s.found = files.size();
  s.added = ingest->added;
  s.total = stats->total < 0 ? 0 : static_cast<uint64_t>(stats->total);
  s.already_done = ingest->already_done;
  s.skipped = skipped;
  return s;
}

Result<JsonText> index_folder_command(AppState& st, const Args& args) {
  TRY_ASSIGN(s, index_folder(st, args.text("path")));
  return json_index_summary(*s);
}

Result<JsonText> index_paths_command(AppState& st, const Args& args) {
  TRY_ASSIGN(s, index_paths(st, args.texts("paths")));
  return json_index_summary(*s);
}

}  // namespace

JsonText json_index_summary(const IndexSummary& s) {
  JsonWriter w;
  w.begin_object();
  w.key("found").u64(s.found);
  w.key("added").u64(s.added);
  w.key("total").u64(s.total);
  w.key("already_done").u64(s.already_done);
  w.key("skipped").u64(s.skipped);
  w.end_object();
  return w.take();
}

Result<IndexSummary> index_folder(AppState& st, const std::string& path) {
  // The catalog opens first: when it cannot, nothing is walked.
  TRY_ASSIGN(cat, open_catalog(st));
  std::vector<core::MediaFile> files;
  uint64_t skipped = 0;
  gather(st, path, 0, files, skipped);
  return ingest_and_count(*cat, files, skipped);
}

Result<IndexSummary> index_paths(AppState& st, const std::vector<std::string>& paths) {
  TRY_ASSIGN(cat, open_catalog(st));
  std::vector<core::MediaFile> files;
  uint64_t skipped = 0;
  for (const auto& p : paths) gather(st, p, files.size(), files, skipped);
  // A file dropped twice, or alone and inside a dropped folder, counts once:
  // the first occurrence stays.
  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  std::vector<core::MediaFile> unique;
  unique.reserve(files.size());
  for (auto& f : files) {
    if (seen.insert(f.id).second) unique.push_back(std::move(f));
  }
  return ingest_and_count(*cat, unique, skipped);
}

void register_library_index_commands(CommandRegistry& r) {
  r.add("index_folder", &index_folder_command);
  r.add("index_paths", &index_paths_command);
}

}  // namespace tessiva::app
