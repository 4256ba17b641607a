// The photo scan over the whole library and the face check on request.
#include "app/people/face_scans.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "app/base/applog.h"
#include "app/base/clock.h"
#include "app/base/http_client.h"
#include "app/base/json_writer.h"
#include "app/engine/engine.h"
#include "app/people/engine_slots.h"
#include "app/people/face_pass.h"
#include "app/people/verify_faces.h"
#include "app/runtime/events.h"
#include "core/catalog.h"

namespace tessiva::app {

namespace {

// The shared client, or one of our own when start-up made none.
std::shared_ptr<const HttpClient> http_of(const AppState& st) {
  if (st.http) return st.http;
  return std::make_shared<const HttpClient>();
}

void emit_progress(const AppState& st, const FaceScanProgress& p) {
  if (!st.app.events) return;
  (void)emit_event(*st.app.events, EVENT_FACES_PROGRESS, to_json(p));
}

// A failure to mark is left unreported: the photo just stays in the queue and
// is scanned again next time (its new rows then replace these).
void mark_scanned(const AppState& st, const std::string& item_id) {
  auto cat = open_catalog(st);
  if (!cat) return;
  (void)cat->mark_faces_scanned(item_id);
}

Result<JsonText> detect_faces_all_command(AppState& st, const Args&) {
  // Loaded once up front: an engine that cannot load fails the command before
  // any photo is touched.
  if (auto ok = ensure_face_engine(st); !ok) return ok.error();

  // The queue is a snapshot, read on a connection that is dropped before the
  // long loop: photos understood later wait for the next scan.
  std::vector<core::ItemPath> queue;
  {
    TRY_ASSIGN(cat, open_catalog(st));
    TRY_ASSIGN(q, cat->face_scan_queue(-1));
    queue = std::move(*q);
  }

  const std::string db_path = st.db_path.string();
  const std::string thumbs = st.thumbs_dir.string();
  FaceScanProgress progress;
  progress.total = queue.size();
  // The detection loop does not look at the cancel flag: every photo of the
  // snapshot is handled, and each ends either scanned or as it was.
  for (const core::ItemPath& item : queue) {
    TRY_ASSIGN(image, decode_image_waited(st, item.path));
    if (!*image) {
      applog::stderr_line("detect_faces_all: decode " + item.path + ": " + image->error().text());
    } else {
      const uint64_t created = static_cast<uint64_t>(now_unix());
      auto faces = scan_item_faces(st, db_path, thumbs, item.id, std::move(**image), created);
      if (faces) {
        progress.found += faces->size();
        mark_scanned(st, item.id);
      } else {
        applog::stderr_line("detect_faces_all: " + item.id + ": " + faces.error().text());
      }
    }
    ++progress.done;
    emit_progress(st, progress);
  }

  // Nothing found: neither the local engine nor the check is started.
  if (progress.found == 0) return json_count(0);

  TRY_ASSIGN(urls, ensure_engine(st));
  const auto http = http_of(st);
  auto checked = verify_faces_pass(st.app, st.db_path, st.thumbs_dir, *http, urls->vision_url,
                                   st.enrich_cancel_token());
  if (!checked) applog::stderr_line("detect_faces_all: face verification failed: " + checked.error().text());
  return json_count(progress.found);
}

Result<JsonText> verify_faces_command(AppState& st, const Args&) {
  TRY_ASSIGN(urls, ensure_engine(st));
  // The flag of this moment: a cancel stops the check before its next face;
  // a run started later replaces the flag and leaves this check alone.
  const CancelFlag cancel = st.enrich_cancel_token();
  const auto http = http_of(st);
  TRY_ASSIGN(counts, verify_faces_pass(st.app, st.db_path, st.thumbs_dir, *http, urls->vision_url, cancel));
  JsonWriter w;
  w.begin_object().key("checked").u64(counts->checked).key("rejected").u64(counts->rejected).end_object();
  return w.take();
}

}  // namespace

std::string to_json(const FaceScanProgress& p) {
  JsonWriter w;
  w.begin_object().key("done").u64(p.done).key("found").u64(p.found).key("total").u64(p.total).end_object();
  return w.take().text;
}

void register_face_scan_commands(CommandRegistry& r) {
  r.add("detect_faces_all", &detect_faces_all_command);
  r.add("verify_faces", &verify_faces_command);
}

}  // namespace tessiva::app
