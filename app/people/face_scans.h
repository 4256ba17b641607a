// The library-wide face commands of the people view: detect_faces_all runs the
// face pass over every understood photo not yet scanned for faces and then has
// the vision model check the faces found; verify_faces runs only that check.
// The face pass itself is face_pass.h's, the check verify_faces.h's; the video
// scan lives with the video face pass (app/enrich/video_face_scan.h).
#pragma once

#include <cstdint>
#include <string>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"

namespace tessiva::app {

inline constexpr const char* EVENT_FACES_PROGRESS = "faces:progress";

// One "faces:progress" payload: photos handled so far (the current one
// included, whether its pass succeeded or not), faces found so far in this
// scan, photos in the scan.
struct FaceScanProgress {
  uint64_t done = 0;
  uint64_t found = 0;
  uint64_t total = 0;
};

// {"done":…,"found":…,"total":…} (keys in name order). Pure.
std::string to_json(const FaceScanProgress& p);

// detect_faces_all, verify_faces.
//
// detect_faces_all replies the number of faces its passes reported (new rows
// and detections standing for named or hidden faces). Every photo of the queue
// read at the start is handled, one after another; the enrichment cancel flag
// only shortens the check that follows. A photo is marked scanned only when
// its pass succeeded, so a photo that failed comes back in the next scan. The
// local engine is started only when faces were found. Errors: the face
// engine's load text, the catalog's text (queue), a decoding task that ended
// abnormally, or the local engine's start text (faces and marks stay).
//
// verify_faces replies {"checked":…,"rejected":…}. Errors: the local engine's
// start text, or the check's catalog text.
void register_face_scan_commands(CommandRegistry& r);

}  // namespace tessiva::app
