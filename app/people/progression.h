// A subject's progression: one aligned portrait per calendar day (UTC) on which
// the subject was photographed, oldest first, at most 240 days, each frame a
// JPEG in the thumbnail cache that later calls reuse. Finding the face inside
// one photo belongs to progression_frame.h; the command that replies with the
// list belongs to the people commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/json_writer.h"
#include "app/people/pixels.h"
#include "app/runtime/app_state.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr size_t PROGRESSION_PER_DAY = 6;
inline constexpr size_t PROGRESSION_MAX_DAYS = 240;
inline constexpr int PROGRESSION_FRAME_VERSION = 3;
inline constexpr int64_t PROGRESSION_DAY_S = 86400;
inline constexpr int PROGRESSION_JPEG_QUALITY = 75;
inline constexpr const char* EVENT_PROGRESSION_PROGRESS = "progression:progress";

// One face of the subject on one dated photo.
struct ProgressionCandidate {
  core::FaceRow face;
  int64_t date = 0;  // Unix seconds: capture, else creation, else modification time
  std::string path;  // the photo
};

// One frame of the reply.
struct ProgressionFrame {
  std::string face_id;
  std::string item_id;
  int64_t unix = 0;  // the candidate's date, not the time the frame was made
  std::string path;  // the frame file
  bool operator==(const ProgressionFrame&) const = default;
};

// ---- Pure steps, exposed for their tests

// Days since the Unix epoch in UTC, rounded down (-1 s lies on day -1).
int64_t progression_day(int64_t unix_s);

// Positions of the days kept out of `n` (ascending): all of them up to 240,
// otherwise 240 spread evenly, the first and the last always among them.
std::vector<size_t> progression_day_indices(size_t n);

// Ranks one day's candidates: detection score, then box width, both
// descending, equal ones in catalog order; keeps the first PROGRESSION_PER_DAY.
void rank_progression_day(std::vector<ProgressionCandidate>& day);

// The frame file of a face: "prog3-<face id>-512.jpg". Only face ids (16
// lower-case hex digits) make file names; others fail with "invalid face id: "
// + id.
Result<std::filesystem::path> progression_frame_path(const std::filesystem::path& dir, const std::string& face_id);

// The reply: [{"face_id","item_id","unix","path"}, …] in the given order.
JsonText progression_json(const std::vector<ProgressionFrame>& frames);

// ---- Writing a frame

// Writes `crop` as a JPEG (quality 75, no chroma subsampling) to `path`
// through a temporary file in the same folder that is renamed into place once
// whole, so a write cut short (full disk, crash) never leaves a partial file
// under the frame's name. Errors: "encode failed: " + cause. Blocking.
Result<void> write_progression_jpeg(const RgbImage& crop, const std::filesystem::path& path);

// ---- The progression

// Where the "progression: <face id> skipped: <reason>" lines go.
using ProgressionLog = std::function<void(const std::string&)>;
// Writes each line to standard error.
ProgressionLog progression_stderr_log();

// Builds the progression of `subject_id`: gathers the subject's face rows on
// dated items (the catalog is closed again before any image work), ranks and
// samples the days, then per day reuses a frame file any of its candidates
// already has, or else tries the candidates in rank order (decode, find the
// face with the face engine, write the frame), and emits
// "progression:progress" {"done","total"} after every day. A day whose
// candidates all fail has no frame; each failed attempt is one line to `log`.
// Errors: the catalog's text (nothing emitted). Blocks; a command or task
// thread, never the blocking pool (decoding, the engine and the writing run
// there).
Result<std::vector<ProgressionFrame>> build_progression(AppState& st, const std::string& subject_id,
                                                        const ProgressionLog& log = progression_stderr_log());

}  // namespace tessiva::app
