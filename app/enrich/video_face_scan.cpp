// The video face scan over the whole library.
#include "app/enrich/video_face_scan.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "app/base/applog.h"
#include "app/base/http_client.h"
#include "app/base/json_writer.h"
#include "app/engine/engine.h"
#include "app/enrich/item_road.h"
#include "app/enrich/video_faces.h"
#include "app/people/subject_match.h"
#include "app/runtime/events.h"
#include "core/catalog.h"

namespace tessiva::app {

namespace {

void emit_progress(const AppState& st, const VideoScanProgress& p) {
  if (!st.app.events) return;
  (void)emit_event(*st.app.events, EVENT_VIDEOS_PROGRESS, to_json(p));
}

// Videos without a sighting (no face row with a video time), in listing order.
// A video whose rows cannot be read fails the whole listing, so nothing is
// scanned on a partial view.
Result<std::vector<core::MediaRow>> videos_to_scan(const AppState& st) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(videos, cat->list_media(core::MediaKind::Video, false, 0, -1));
  std::vector<core::MediaRow> queue;
  for (auto& video : *videos) {
    TRY_ASSIGN(rows, cat->faces_of_item(video.id));
    const bool sighted =
        std::any_of(rows->begin(), rows->end(), [](const core::FaceRow& f) { return f.ts_secs.has_value(); });
    if (!sighted) queue.push_back(std::move(video));
  }
  return queue;
}

Result<JsonText> scan_videos_for_faces_command(AppState& st, const Args&) {
  TRY_ASSIGN(queue, videos_to_scan(st));
  const std::string ffmpeg = st.tools.ffmpeg.string();
  const std::string db_path = st.db_path.string();
  const std::string thumbs = st.thumbs_dir.string();
  VideoFaceScanResult result;
  VideoScanProgress progress;
  progress.total = queue->size();
  for (const core::MediaRow& video : *queue) {
    // The flag AppState holds now: a run started since replaced it.
    if (st.enrich_cancel_token()->load()) break;
    // Neither a flag nor a handle goes in: a started video is scanned to its
    // end (old sightings replaced whole), and the enrichment events stay quiet.
    auto n = scan_video_faces(st, ffmpeg, db_path, thumbs, media_file_of(video), nullptr);
    if (n) {
      ++result.scanned;
      result.sightings += n->size();
    } else {
      ++result.failed;
      applog::stderr_line("scan_videos_for_faces: " + video.filename + ": " + n.error().text());
    }
    ++progress.done;
    progress.filename = video.filename;
    progress.sightings = result.sightings;
    emit_progress(st, progress);
  }

  // No sightings: neither the local engine nor propagation is started.
  if (result.sightings == 0) return JsonText{to_json(result)};

  TRY_ASSIGN(urls, ensure_engine(st));
  const std::shared_ptr<const HttpClient> http = st.http ? st.http : std::make_shared<const HttpClient>();
  auto tagged = repropagate_all_in(db_path, *http, urls->embed_url, &st.runtime->compute());
  if (!tagged) applog::stderr_line("scan_videos_for_faces: repropagate failed: " + tagged.error().text());
  return JsonText{to_json(result)};
}

}  // namespace

std::string to_json(const VideoScanProgress& p) {
  JsonWriter w;
  w.begin_object();
  w.key("done").u64(p.done).key("filename").str(p.filename);
  w.key("sightings").u64(p.sightings).key("total").u64(p.total);
  w.end_object();
  return w.take().text;
}

std::string to_json(const VideoFaceScanResult& r) {
  JsonWriter w;
  w.begin_object();
  w.key("scanned").u64(r.scanned).key("sightings").u64(r.sightings).key("failed").u64(r.failed);
  w.end_object();
  return w.take().text;
}

void register_video_scan_commands(CommandRegistry& r) { r.add("scan_videos_for_faces", &scan_videos_for_faces_command); }

}  // namespace tessiva::app
