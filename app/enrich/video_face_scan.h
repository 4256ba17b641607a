// The library-wide video face scan of the people view: the video face pass
// (video_faces.h) over every video without a sighting yet, then the known
// subjects extended to the new sightings. The photo scan and the face check
// are app/people/face_scans.h's.
#pragma once

#include <cstdint>
#include <string>

#include "app/runtime/dispatch.h"

namespace tessiva::app {

inline constexpr const char* EVENT_VIDEOS_PROGRESS = "videos:progress";

// One "videos:progress" payload: videos handled so far (the current one
// included), the current video's file name, sightings stored so far in this
// scan, videos in the scan.
struct VideoScanProgress {
  uint64_t done = 0;
  std::string filename;
  uint64_t sightings = 0;
  uint64_t total = 0;
};

// The reply: videos scanned, sightings stored over them, videos that failed.
struct VideoFaceScanResult {
  uint64_t scanned = 0;
  uint64_t sightings = 0;
  uint64_t failed = 0;
};

// {"done":…,"filename":…,"sightings":…,"total":…} (keys in name order). Pure.
std::string to_json(const VideoScanProgress& p);
// {"scanned":…,"sightings":…,"failed":…}. Pure.
std::string to_json(const VideoFaceScanResult& r);

// scan_videos_for_faces: every video with no timed face row, newest first, one
// after another. The enrichment cancel flag is read before each video, so a
// cancel ends the scan between videos and every video is either scanned whole
// or left as it was; the counts reached are still replied. A failed video
// counts in failed and comes back next time. The local engine is started, and
// the known subjects propagated, only when sightings were stored. Errors: the
// catalog's text (before any video is scanned), or the local engine's start
// text (the sightings stay).
void register_video_scan_commands(CommandRegistry& r);

}  // namespace tessiva::app
