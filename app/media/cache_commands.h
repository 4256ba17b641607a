// The page's commands over the media cache: `thumbnail`, `video_poster` and
// `video_playable`, which accept only the path of a catalogued item, and
// `face_thumb`. Each answers a cache hit at once and otherwise does its work on
// the blocking pool. The cache itself lives in app/media/thumbs, app/media/video and
// app/media/face_crops.
#pragma once

#include <string>

#include "app/runtime/dispatch.h"
#include "core/result.h"

namespace tessiva::app {

// Only paths of catalogued items are read or sent: any other path is refused
// with "not in the library: " + path. Catalog errors are passed on. Any thread.
Result<void> require_catalogued(const std::string& db_path, const std::string& path);

// The start of `video_playable`'s error for a catalogued file that is no longer
// on disk; the path follows.
inline constexpr const char* MISSING_FILE_ERROR = "file is missing: ";

// Argument `path`; reply the cache file's path as a JSON string. Errors: the
// refusal above, or the maker's text (app/media/thumbs, app/video). Command pool.
Result<JsonText> thumbnail_command(AppState& st, const Args& args);
Result<JsonText> video_poster_command(AppState& st, const Args& args);
Result<JsonText> video_playable_command(AppState& st, const Args& args);
// Argument `faceId`; reply the crop file's path (see face_thumb_job).
Result<JsonText> face_thumb_command(AppState& st, const Args& args);

void register_media_cache_commands(CommandRegistry& r);

}  // namespace tessiva::app
