// The enrichment queue's small commands. Each opens its own catalog.
#include "app/enrich/queue_commands.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "app/base/clock.h"
#include "app/base/json_writer.h"
#include "app/enrich/events.h"
#include "core/catalog.h"
#include "core/identity.h"

namespace tessiva::app {

// Accepts the whole text or nothing: "2.5" and "+2.5" give 2.5, while "2.5 s", " 2.5" and an empty
// text give nullopt.
std::optional<double> parse_secs_per_photo(std::string_view text) {
  std::string_view s = text;
  // std::from_chars takes a leading minus but no plus, so one plus is dropped first; a lone "+" is
  // then empty and rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", so a clean parse is not enough.
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

namespace {

Result<JsonText> reprocess_folder_command(AppState& st, const Args& args) {
  const std::string& path = args.text("path");
  TRY_ASSIGN(cat, open_catalog(st));
  auto files = core::scan_folder(path);
  // A folder that cannot be scanned counts as empty, so the reply is 0 rather than an error.
  std::vector<core::MediaFile> found = files ? std::move(*files) : std::vector<core::MediaFile>{};
  const int64_t now = now_unix();
  uint64_t count = 0;
  for (const auto& f : found) {
    TRY_ASSIGN(status, cat->item_status(f.id));
    // Only finished items go back to the queue; those in another status are skipped and not
    // counted.
    if (*status != core::MediaStatus::Done) continue;
    // The first failure ends the loop with its error, and the count so far is not reported.
    if (auto r = cat->requeue_item(f.id, now); !r) return r.error();
    ++count;
  }
  return json_count(count);
}

Result<JsonText> retry_failed_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  const int64_t now = now_unix();
  const auto& ids = args.texts("ids");
  // No ids means every failed item, not none.
  if (ids.empty()) {
    TRY_ASSIGN(changed, cat->requeue_failed(now));
    return json_count(*changed);
  }
  TRY_ASSIGN(changed, cat->requeue_failed_items(ids, now));
  return json_count(*changed);
}

// Signals the stop and replies at once, without waiting for a run to end or checking that one is
// active.
Result<JsonText> cancel_enrichment_command(AppState& st, const Args&) {
  st.enrich_cancel_token()->store(true);
  st.enrich_running.store(false);
  st.enrich_generation.fetch_add(1);
  (void)emit_enrich_done(st.events(), EnrichDone{0, 0, true});
  return json_null();
}

// Resets nothing itself: it only reads the current totals.
Result<JsonText> reset_counts_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(s, cat->stats());
  TRY_ASSIGN(subjects, cat->list_subjects());
  TRY_ASSIGN(faces, cat->face_count());
  JsonWriter w;
  w.begin_object();
  w.key("items").i64(s->total);
  w.key("described").i64(s->done);
  w.key("people").u64(subjects->size());
  w.key("faces").i64(*faces);
  w.end_object();
  return w.take();
}

Result<JsonText> secs_per_photo_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(v, cat->get_meta(META_SECS_PER_PHOTO));
  // A missing value and an unusable one both reply null, so the caller sees one "not known" case.
  if (!*v) return json_null();
  auto secs = parse_secs_per_photo(**v);
  if (!secs) return json_null();
  return JsonText{format_f64(*secs)};
}

}  // namespace

void register_enrich_queue_commands(CommandRegistry& r) {
  r.add("reprocess_folder", &reprocess_folder_command);
  r.add("retry_failed", &retry_failed_command);
  r.add("cancel_enrichment", &cancel_enrichment_command);
  r.add("reset_counts", &reset_counts_command);
  r.add("secs_per_photo", &secs_per_photo_command);
}

}  // namespace tessiva::app
