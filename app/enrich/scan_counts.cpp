// Each command opens its own catalog, runs one statement, drops the connection
// and replies a bare whole number; a catalog failure is the reply's error text.
#include "app/enrich/scan_counts.h"

#include <cstdint>

#include "app/base/clock.h"
#include "app/base/json_writer.h"
#include "app/enrich/pipeline_version.h"
#include "core/catalog.h"

namespace tessiva::app {

namespace {

// A COUNT(*) is never negative; clamp anyway so the reply is always a whole
// number of at least 0.
JsonText json_total(int64_t n) { return json_count(n < 0 ? 0 : static_cast<uint64_t>(n)); }

Result<JsonText> unscanned_image_count_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(n, cat->unscanned_image_count());
  return json_total(*n);
}

Result<JsonText> unscanned_video_count_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(n, cat->unscanned_video_count());
  return json_total(*n);
}

Result<JsonText> outdated_count_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(n, cat->outdated_count(PIPELINE_VERSION));
  return json_total(*n);
}

// Back to pending: only status, error and the update time change; the stored
// texts, the attempt count and the pipeline version stay until the item is
// understood again. Items that used up their attempts are left alone.
Result<JsonText> rerun_outdated_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(n, cat->requeue_outdated(PIPELINE_VERSION, now_unix()));
  return json_count(*n);
}

}  // namespace

void register_scan_count_commands(CommandRegistry& r) {
  r.add("unscanned_image_count", &unscanned_image_count_command);
  r.add("unscanned_video_count", &unscanned_video_count_command);
  r.add("outdated_count", &outdated_count_command);
  r.add("rerun_outdated", &rerun_outdated_command);
}

}  // namespace tessiva::app
