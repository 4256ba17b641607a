// Command handlers of the media cache. The catalog check, the cache lookup and
// the wait for a permit run on the command's task; decoding, encoding and ffmpeg
// run on the blocking pool, which the task only awaits.
#include "app/platform/files.h"
#include "app/media/cache_commands.h"

#include <exception>
#include <filesystem>

#include "app/media/face_crops.h"
#include "app/runtime/runtime.h"
#include "app/media/thumbs.h"
#include "app/media/video.h"
#include "core/catalog.h"
#include "core/identity.h"

namespace tessiva::app {
namespace {

// The reply for a cache file: its path as text (ill-formed UTF-8 replaced).
Result<JsonText> path_reply(const Result<std::string>& made) {
  if (!made) return made.error();
  return json_string(core::utf8_lossy(*made));
}

}  // namespace

Result<void> require_catalogued(const std::string& db_path, const std::string& path) {
  TRY_ASSIGN(cat, core::Catalog::open(db_path));
  TRY_ASSIGN(known, cat->is_catalogued_path(path));
  if (!*known) return Error::message("not in the library: " + path);
  // A catalogued file later replaced by a link is refused, never read through.
  return platform::refuse_non_regular(path);
}

Result<JsonText> thumbnail_command(AppState& st, const Args& args) {
  const std::string path = args.text("path");
  if (auto ok = require_catalogued(st.db_path.string(), path); !ok) return ok.error();
  const std::string dir = st.thumbs_dir.string();
  return path_reply(thumbnail_job(path, dir, st.media_job_limiter, [&st](const std::string& p, const std::string& d) {
    return run_blocking(*st.runtime, "thumbnail", [p, d] { return make_thumbnail(p, d); });
  }));
}

Result<JsonText> video_poster_command(AppState& st, const Args& args) {
  const std::string path = args.text("path");
  if (auto ok = require_catalogued(st.db_path.string(), path); !ok) return ok.error();
  const std::string dir = st.thumbs_dir.string();
  if (auto hit = cached_jpeg(dir, path)) return path_reply(*hit);
  // Posters share the four permits of thumbnails; one is held while ffmpeg runs.
  const Permit permit(st.media_job_limiter);
  const std::string ffmpeg = st.tools.ffmpeg.string();
  return path_reply(
      run_blocking(*st.runtime, "video poster", [path, dir, ffmpeg] { return make_video_poster(path, dir, ffmpeg); }));
}

Result<JsonText> video_playable_command(AppState& st, const Args& args) {
  const std::string path = args.text("path");
  if (auto ok = require_catalogued(st.db_path.string(), path); !ok) return ok.error();
  const std::string dir = st.thumbs_dir.string();
  if (auto hit = cached_mp4(dir, path)) return path_reply(*hit);
  // A file deleted or moved away is told apart from one ffmpeg cannot read, so
  // the page can say so and offer the missing-files check.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && ec != std::errc::permission_denied)
    return Error::message(std::string(MISSING_FILE_ERROR) + path);
  const std::string ffmpeg = st.tools.ffmpeg.string();
  TranscodeLimiter& transcodes = st.transcode_limiter;
  return path_reply(run_blocking(*st.runtime, "playable copy", [path, dir, ffmpeg, &transcodes] {
    return make_playable_copy(path, dir, ffmpeg, transcodes);
  }));
}

Result<JsonText> face_thumb_command(AppState& st, const Args& args) {
  const std::string face_id = args.text("faceId");
  return path_reply(face_thumb_job(st.db_path.string(), st.thumbs_dir.string(), face_id, st.face_thumb_limiter,
                                   [&st](std::function<Result<std::string>()> job) {
                                     return run_blocking(*st.runtime, "face crop", std::move(job));
                                   }));
}

void register_media_cache_commands(CommandRegistry& r) {
  r.add("thumbnail", &thumbnail_command);
  r.add("video_poster", &video_poster_command);
  r.add("video_playable", &video_playable_command);
  r.add("face_thumb", &face_thumb_command);
}

}  // namespace tessiva::app
