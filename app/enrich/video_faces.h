// The face pass of a video: frames sampled with ffmpeg, faces detected and
// embedded in each, and every new appearance of a face stored once as a
// sighting (a face row with its time in the video). A face that stays on
// screen, or comes back within SIGHTING_WINDOW_SECS, is not stored again.
// The per-frame events are face_events.h's; tagging the sightings with
// subjects is the item road's step (subject_match.h does the matching).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/enrich/enrich_sink.h"
#include "app/enrich/scenes.h"
#include "app/media/imaging.h"
#include "app/people/engine_slots.h"
#include "app/people/landmarks.h"
#include "app/runtime/app_state.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr uint64_t FACE_FRAMES_MAX = 1800;
inline constexpr double FACE_FRAME_INTERVAL_MIN = 2.0;  // seconds
inline constexpr uint32_t FACE_FRAME_WIDTH_MAX = 1280;  // pixels
inline constexpr float VIDEO_FACE_MIN_WIDTH = 80.0f;    // pixels of the sampled frame
inline constexpr double SIGHTING_WINDOW_SECS = 30.0;
inline constexpr float SIGHTING_SAME_FACE = 0.62f;

// One sampled frame: the JPEG ffmpeg wrote and its time in the video.
struct SampledFrame {
  std::filesystem::path path;
  double ts_secs = 0;
};

// The sampled frames (time order, never empty) and the temporary folder
// holding them, which the caller removes.
struct FaceFrames {
  std::filesystem::path folder;
  std::vector<SampledFrame> frames;
};

// A face of a frame as the events show it: box and landmarks as fractions of
// the frame's width and height.
struct FrameFace {
  float x = 0, y = 0, w = 0, h = 0;
  Landmarks lm{};
};

// One stored sighting, in storing order.
struct VideoSighting {
  std::string face_id;
  double ts_secs = 0;
  Landmarks landmarks{};  // fractions of the frame's width (x) and height (y)
  float x = 0, y = 0, w = 0, h = 0;  // fractions likewise
};

// Called once per sampled frame, in order: frame number from 1, number of
// frames, the decoded frame (null when it could not be decoded or detected),
// every face found in it, and the sightings stored from it.
using FrameReport = std::function<void(uint64_t frame, uint64_t total, const DecodedImage* image,
                                       const std::vector<FrameFace>& faces,
                                       const std::vector<VideoSighting>& new_sightings)>;

// ---- Pure rules

// Seconds between sampled frames: max(duration / FACE_FRAMES_MAX,
// FACE_FRAME_INTERVAL_MIN) for a known positive duration, else the minimum.
double face_frame_interval(std::optional<double> duration_secs);

// "fps=1/{interval with four decimals},scale=min(1280\,iw):-1".
std::string face_frame_filter(double interval_secs);

// The tracker's similarity: (a·b) / (√(a·a) × √(b·b)) in 32-bit floats; none
// when the lengths differ, a vector is empty or a squared norm is 0.
std::optional<float> sighting_similarity(const std::vector<float>& a, const std::vector<float>& b);

// ---- Steps

// Samples the video at face_frame_interval of its probed duration into a new
// temporary folder. Errors: "create temp frame dir: {e}", "ffmpeg spawn
// failed: {e}", "ffmpeg failed extracting frames (status {s})", "read temp
// frame dir: {e}", "ffmpeg produced no frames to scan for faces", or the
// texts of a run stopped by `limits`; the folder is removed on every error.
// Blocks.
Result<FaceFrames> sample_face_frames(const std::string& ffmpeg_path, const std::string& video_path,
                                      const ChildLimits& limits = {});

// In the catalog at `db_path`: deletes the video's unassigned, visible faces
// (and their crops in `crop_dir`), then detects the faces of each frame with
// the face engine of `st` and stores each
// new appearance (at least VIDEO_FACE_MIN_WIDTH wide, not the same face as one
// tracked within SIGHTING_WINDOW_SECS) as an unassigned face row with the
// frame's time, id new_face_id(item id, start_unix), its crop written from the
// frame. Every frame is reported once through `report` (a frame that cannot be
// decoded or detected without image and faces). `stop` (may be empty) is
// looked at before each frame: an abandoned pass stops there. Errors: the
// catalog's text (opening, the deletion, or a row that cannot be stored, which
// ends the scan; earlier rows stay), or CANCELLED_BY_OPERATOR once `stop` is
// set. Blocks; task threads.
Result<std::vector<VideoSighting>> scan_frames_for_sightings(AppState& st, const std::string& db_path,
                                                             const std::string& crop_dir, const std::string& item_id,
                                                             const std::vector<SampledFrame>& frames,
                                                             const FrameReport& report, uint64_t start_unix,
                                                             const CancelFlag& stop = nullptr);

// The names the sighted faces would be tagged with now (names_for_new_faces),
// for the live events: a pure read that writes nothing. A catalog that cannot
// be read names nobody. Blocks; task threads.
std::unordered_map<std::string, std::string> known_subjects_of_faces(const std::string& db_path,
                                                                     const std::vector<VideoSighting>& sightings);

// The whole pass over `item` (id, path and file name are used) with ffmpeg at
// `ffmpeg_path`, the face engine of `st`, the catalog at `db_path` and the
// crops in `crop_dir`: samples, scans, removes the frames, and with an
// application handle (`app` not null) reports each frame ("enrich:videoscan",
// and "enrich:videofaces" for its new sightings, named as they would be
// tagged). Nothing is tagged here: the caller tags the sightings once the
// pass is done. Writes "enrich: {n} sightings across {frames} frames of
// {filename}" to standard error when it stored any. Result: the sightings, in
// storing order. `limits` bound ffmpeg, and their flag stops the frame scan
// too. Errors: those of the two steps. Blocks; task threads.
Result<std::vector<VideoSighting>> scan_video_faces(AppState& st, const std::string& ffmpeg_path,
                                                    const std::string& db_path, const std::string& crop_dir,
                                                    const core::MediaFile& item, const AppHandle* app,
                                                    const ChildLimits& limits = {});

// The face ids of the sightings, in order.
std::vector<std::string> sighting_face_ids(const std::vector<VideoSighting>& sightings);

}  // namespace tessiva::app
