// The launch jobs: repairs, sweeps, GPS back-fill and the start-up task.
#include "app/shell/startup_jobs.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_set>

#include "app/base/clock.h"
#include "app/base/http_client.h"
#include "app/engine/engine.h"
#include "app/media/face_crops.h"
#include "app/platform/process.h"
#include "app/platform/user_temp.h"
#include "app/media/video_meta.h"
#include "app/people/people_text.h"
#include "app/people/subject_match.h"
#include "core/catalog.h"
#include "core/text.h"

namespace tessiva::app {

namespace {

// Mends and tidies stored data at launch, then matches waiting faces to known people. The jobs
// given a db_path open a catalog themselves and give up quietly when that fails. The three
// one-time repairs share a pattern: test the marker, do the work, set the marker last, so a job
// that returns early on a failed read or delete runs again at the next start. The two sweeps work
// on folder listings, and the crop sweep first loads the known face ids. The start-up task gets
// its engine and matching steps from outside and passes the URL from the first to the second.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// True when a marker is stored; a failed read counts as not stored.
bool marker_present(core::Catalog& cat, const char* key) {
  // Two layers are tested: the outer one says whether the read worked, the inner one whether a
  // value is stored. Since a failed read counts as absent, a repair may run a second time and must
  // tolerate that.
  auto v = cat.get_meta(key);
  return v && v->has_value();
}

}  // namespace

LineSink stderr_sink() {
  return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

bool has_leaked_label(std::string_view text) {
  // The text and the labels go through the same upper-casing, so a label matches in whatever case
  // it was written.
  std::string upper = unicode_upper(text);
  // "On-screen text:" shows a video's legible text; it is no leaked label.
  static const std::string ON_SCREEN = unicode_upper(trim_unicode(ON_SCREEN_TEXT_LABEL));
  static const std::string TEXT_LABEL = unicode_upper(CAPTION_TEXT_LABEL);
  static const std::string DESCRIPTION_LABEL = unicode_upper(CAPTION_DESCRIPTION_LABEL);
  size_t at = 0;
  // The harmless label itself ends in the words searched for below, so it has to be blanked first.
  // Each occurrence becomes one space, which keeps the text on both sides from joining into a new
  // match, and the search resumes just after that space.
  while ((at = upper.find(ON_SCREEN, at)) != std::string::npos) {
    upper.replace(at, ON_SCREEN.size(), " ");
    at += 1;
  }
  return upper.find(TEXT_LABEL) != std::string::npos || upper.find(DESCRIPTION_LABEL) != std::string::npos;
}

// ---- Repairs

void cleanup_tiny_faces(const std::string& db_path, const std::string& thumbs_dir, const LineSink& out) {
  auto cat = core::Catalog::open(db_path);
  if (!cat) return;
  if (marker_present(*cat, META_TINY_FACES)) return;
  // The rows go first and yield the ids whose crop files are then removed. The widths differ by
  // source: 80 for faces from videos, 40 for those from photos.
  auto ids = cat->delete_tiny_unassigned_faces(TINY_VIDEO_FACE_WIDTH, TINY_PHOTO_FACE_WIDTH);
  if (!ids) {
    out("faces: tiny-face cleanup failed: " + ids.error().text());
    // Leaves before the marker is set, so the cleanup is tried again at the next start.
    return;
  }
  if (!ids->empty()) remove_face_crops(thumbs_dir, *ids);
  (void)cat->set_meta(META_TINY_FACES, "done");
  if (!ids->empty()) out("faces: removed " + std::to_string(ids->size()) + " detections too small to identify");
}

void repair_collapse_runs(const std::string& db_path, const LineSink& out) {
  auto cat = core::Catalog::open(db_path);
  if (!cat) return;
  if (marker_present(*cat, META_COLLAPSE_RUNS)) return;
  auto rows = cat->list_media(std::nullopt, false, 0, -1);
  if (!rows) return;
  uint64_t repaired = 0;
  for (const auto& row : *rows) {
    std::optional<std::string> desc, trans;
    if (row.description) desc = collapse_decode_loops(*row.description);
    if (row.transcript) trans = collapse_decode_loops(*row.transcript);
    // An absent text stays absent and compares equal, so only rows that collapsing really changed
    // are written and get a new time.
    if (desc == row.description && trans == row.transcript) continue;
    // The texts and their full-text row change together.
    if (!cat->set_item_texts(row.id, desc, trans, now_unix())) continue;
    ++repaired;
  }
  (void)cat->set_meta(META_COLLAPSE_RUNS, "done");
  if (repaired > 0) out("repair: collapsed decode loops in " + std::to_string(repaired) + " captions");
}

void repair_leaked_labels(const std::string& db_path, const LineSink& out) {
  auto cat = core::Catalog::open(db_path);
  if (!cat) return;
  if (marker_present(*cat, META_LEAKED_LABELS)) return;
  auto rows = cat->list_media(std::nullopt, false, 0, -1);
  if (!rows) return;
  uint64_t flagged = 0;
  for (const auto& row : *rows) {
    // The space between the two texts keeps the end of the description and the start of the
    // transcript from spelling a label together.
    const std::string text = row.description.value_or("") + " " + row.transcript.value_or("");
    if (!has_leaked_label(text)) continue;
    if (cat->set_pipeline_version(row.id, 0)) {
      ++flagged;
    }
  }
  (void)cat->set_meta(META_LEAKED_LABELS, "done");
  if (flagged > 0) out("repair: " + std::to_string(flagged) + " items offered for re-run (leaked section labels)");
}

// ---- Interrupted people-text rebuilds

void finish_people_texts(const std::string& db_path, const LineSink& out) {
  auto cat = core::Catalog::open(db_path);
  if (!cat) return;
  // No marker is kept here: the catalog's own list of stale items says what is left, and an empty
  // list ends the job without a message.
  auto items = cat->stale_people_text_items();
  if (!items) {
    out("people: cannot read the items left to rebuild: " + items.error().text());
    return;
  }
  if (items->empty()) return;
  uint64_t rebuilt = 0;
  for (const auto& id : *items) {
    // The vector goes with the rebuild: it was made from the text that still
    // named the old subject.
    auto done = [&]() -> Result<void> {
      // Dropping the vector and writing the new text share one write transaction, and the commit
      // is reached only when both succeeded. The lambda lets an error leave this one item and
      // still arrive below as a result.
      TRY_ASSIGN(tx, cat->begin_write());
      if (auto r = cat->delete_embedding(id); !r) return r.error();
      if (auto r = update_people_text(*cat, id); !r) return r.error();
      return tx->commit();
    }();
    if (!done) {
      out("people: rebuilding the people text stopped after " + std::to_string(rebuilt) +
          " items: " + done.error().text());
      return;
    }
    ++rebuilt;
  }
  out("people: rebuilt the people text of " + std::to_string(rebuilt) + " items left by an interrupted change");
}

// ---- Sweeps

std::optional<pid_t> temp_item_pid(std::string_view name) {
  // "trovenix_" + tag + "_" + pid + "_" + nanoseconds + "." + extension
  const size_t last = name.rfind('_');
  // Searching from the right lets the tag contain underscores: "trovenix_a_b_4321_99.wav" gives
  // 4321. An underscore at position 0 is refused because last - 1 would wrap round to npos and
  // search the whole name again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const size_t before = name.rfind('_', last - 1);
  // The second test refuses two adjacent underscores, which leave no digits between them.
  if (before == std::string_view::npos || before + 1 >= last) return std::nullopt;
  const std::string_view digits = name.substr(before + 1, last - before - 1);
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || p != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

void sweep_stale_temp_dirs(const std::filesystem::path& temp_dir, const LineSink& out) {
  // The underscores on both sides matter: without them process 12 would also take the items of
  // process 4123 for its own.
  const std::string own = "_" + std::to_string(::getpid()) + "_";
  auto entries = platform::list_entries_nofollow(temp_dir);
  if (!entries) return;
  const int64_t now = now_unix();
  uint64_t removed = 0;
  for (const auto& e : *entries) {
    if (!e.name.starts_with(TEMP_ITEM_PREFIX)) continue;
    if (e.name.find(own) != std::string::npos) continue;
    // Only what we could have made: our own files and folders, never a link.
    if (e.is_symlink || !e.owned) continue;
    // A run that was killed left its sound files and frame folders behind:
    // once the process that made them is gone they go at once, whatever their
    // age. A running process's items (another library's) wait out the age.
    const auto maker = temp_item_pid(e.name);
    // A name without a readable process id does not count as having a lost maker, so such an item
    // has to reach the age limit.
    const bool maker_gone = maker && !platform::read_proc_status(*maker);
    // An item dated in the future counts as fresh. With the limit of 3600 seconds, one aged 3599
    // stays and one aged 3600 goes.
    if (!maker_gone && (e.mtime_s > now || now - e.mtime_s < STALE_TEMP_AGE_S)) continue;
    if (platform::remove_entry_nofollow(temp_dir, e.name)) ++removed;
  }
  if (removed > 0) out("cache: removed " + std::to_string(removed) + " leftover temp items");
}

void sweep_orphan_crops(const std::string& db_path, const std::string& thumbs_dir, const LineSink& out) {
  std::unordered_set<std::string> ids;
  {
    auto cat = core::Catalog::open(db_path);
    if (!cat) return;
    const int64_t now = now_unix();
    auto last = cat->get_meta(META_ORPHAN_CROPS_AT);
    if (last && *last) {
      // A stamp that does not parse as a whole number is ignored and the sweep runs. Otherwise a
      // difference of 604799 seconds still returns and 604800 goes on.
      if (auto t = parse_i64(**last); t && now - *t < ORPHAN_SWEEP_INTERVAL_S) return;
    }
    auto all = cat->face_ids();
    // Has to stop here: going on with an empty id set would make every crop look orphaned and
    // delete them all.
    if (!all) return;
    ids = std::move(*all);
    (void)cat->set_meta(META_ORPHAN_CROPS_AT, std::to_string(now));
  }
  auto entries = platform::list_entries_nofollow(thumbs_dir);
  if (!entries) return;
  uint64_t removed = 0;
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    // Nine is the length of "face-" (5) plus ".jpg" (4), so the subtraction below cannot wrap. For
    // "face-12.jpg", 11 characters long, the id is the 2 characters from position 5.
    if (n.size() < 9 || !n.starts_with("face-") || !n.ends_with(".jpg")) continue;
    if (e.is_dir) continue;
    if (ids.count(n.substr(5, n.size() - 9))) continue;
    std::error_code ec;
    if (std::filesystem::remove(std::filesystem::path(thumbs_dir) / n, ec) && !ec) ++removed;
  }
  if (removed > 0) out("cache: removed " + std::to_string(removed) + " orphaned face crops");
}

// ---- GPS back-fill

GpsProber ffmpeg_gps_prober(const std::string& ffmpeg_path) {
  return [ffmpeg_path](const std::string& video) {
    const VideoMetadata m = probe_video_metadata(ffmpeg_path, video);
    return GpsProbe{m.probed, m.gps};
  };
}

void backfill_gps(const std::string& db_path, const GpsProber& probe, const LineSink& out) {
  auto cat = core::Catalog::open(db_path);
  if (!cat) return;
  if (auto cleared = cat->clear_zero_gps(); cleared && *cleared > 0) {
    out("gps: cleared " + std::to_string(*cleared) + " null-island coordinates");
  }
  auto queue = cat->gps_probe_queue(core::MediaKind::Video, GPS_BACKFILL_LIMIT);
  if (!queue || queue->empty()) return;
  uint64_t probed = 0, found = 0;
  for (const auto& item : *queue) {
    const GpsProbe p = probe(item.path);
    if (!p.ran) {
      // ffmpeg itself is missing or broken: that says nothing about the videos,
      // so none of the rest is marked probed either.
      out("gps: ffmpeg could not be run; back-fill stopped after " + std::to_string(probed) + " videos");
      return;
    }
    ++probed;
    // A video without coordinates is recorded too, with an empty position, and only the summary
    // tells the two apart.
    if (p.gps) ++found;
    (void)cat->record_gps_probe(item.id, p.gps);
  }
  out("gps: probed " + std::to_string(probed) + " videos, " + std::to_string(found) + " had coordinates");
}

// ---- Start-up task

void startup_task(AppState& st, const StartupSteps& steps, const LineSink& out) {
  {
    // The inner block closes this connection before the engine step, which can then take its time
    // without holding the catalog open.
    auto cat = open_catalog(st);
    if (!cat) return;
    // Whether any face waits, without reading every waiting face's vector.
    auto any = cat->any_face_waiting();
    if (!any || !*any) return;
  }
  // Both steps are tested before either runs, so the engine is not started when nothing would use
  // it.
  if (!steps.ensure_engine || !steps.repropagate_all) return;
  auto base = steps.ensure_engine(st);
  if (!base) {
    out("startup: engine unavailable, skipping propagation: " + base.error().text());
    return;
  }
  auto n = steps.repropagate_all(st, *base);
  if (!n) {
    out("startup: propagation failed: " + n.error().text());
    return;
  }
  if (*n > 0) out("startup: matched " + std::to_string(*n) + " faces to known people");
}

StartupSteps startup_steps() {
  StartupSteps steps;
  steps.ensure_engine = [](AppState& st) -> Result<std::string> {
    TRY_ASSIGN(urls, ensure_engine(st));
    return urls->embed_url;
  };
  steps.repropagate_all = [](AppState& st, const std::string& embed_url) -> Result<uint64_t> {
    const HttpClient own;  // only when start-up made no shared client
    // Takes the path rather than an open catalog, and borrows the runtime's compute object, so the
    // runtime must outlive the call.
    return repropagate_all_in(st.db_path.string(), st.http ? *st.http : own, embed_url, &st.runtime->compute());
  };
  return steps;
}

}  // namespace tessiva::app
