// What a video's description needs from ffmpeg and around it: unique
// temporary names in the per-user temporary folder, the frame runner, the
// duration probe, scene frames (cuts, else a fixed interval, else one frame),
// the 64-bit difference hash of a frame, and the timeline text with
// near-duplicate lines dropped. The order of these steps, the vision requests
// and the same-shot test belong to the description of a video.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/media/imaging.h"
#include "app/media/video_meta.h"  // VideoMetadata, probe_video_metadata
#include "app/platform/child.h"
#include "core/result.h"

namespace tessiva::app {

// ---- Limits
// Scene score above which a frame starts a new scene (written "0.30" in the filter).
inline constexpr const char* SCENE_THRESHOLD_TEXT = "0.30";
inline constexpr double SCENE_THRESHOLD = 0.30;
// Most frames of the scene pass and of the interval pass; divisor of the interval.
inline constexpr uint32_t MAX_SCENE_FRAMES = 120;
// The interval pass never samples more often than this.
inline constexpr double MIN_FRAME_INTERVAL_SECS = 2.0;
// Frames are scaled to fit a square of this side (the smaller one when the
// engine runs on the CPU).
inline constexpr uint32_t SCENE_FRAME_SIDE = 1024;
inline constexpr uint32_t SCENE_FRAME_SIDE_CPU = 640;
// merge_similar_scene_lines drops a line this similar to the last kept one.
inline constexpr double SCENE_LINE_SIMILARITY_LIMIT = 0.5;
// The frame files ffmpeg writes into a frames folder.
inline constexpr const char* SCENE_FRAME_PATTERN = "f_%03d.jpg";
// One ffmpeg or whisper-cli run is killed after this long even when the caller
// gave no deadline of its own (the time limit of one video item).
inline constexpr std::chrono::seconds ENRICH_CHILD_TIME_LIMIT{14400};

// What bounds every outside program of one piece of work: a run is killed when
// the deadline passes or the flag is set. Empty members bound nothing (a run
// is still killed after ENRICH_CHILD_TIME_LIMIT).
struct ChildLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  platform::CancelFlag cancel;
};
// The child runner's options for one run under `limits`: the flag, and the
// time left until the deadline (at least 1 ms, at most ENRICH_CHILD_TIME_LIMIT).
platform::ChildOptions child_options(const ChildLimits& limits);

// ---- Data
// One extracted frame: a JPEG inside the frames folder and its time.
struct SceneFrame {
  std::string path;
  double ts_secs = 0;  // seconds from the start of the video
};

// One line of a video timeline before formatting.
struct TimelineEntry {
  double ts_secs = 0;  // the time of the frame the line describes
  std::string text;
};

// ---- Temporary names
// `<per-user temp folder>/trovenix_{tag}_{pid}_{ns since 1970}.{extension}`;
// nothing is created. The folder is the user's private 0700 one
// (platform::user_temp_dir); its error text is the only failure. Any thread.
// Tags in use: "frames"/"d" (detect_scenes), "faceframes"/"d" (the face pass
// over videos), "wav"/"wav" (the sound track of a transcription).
Result<std::filesystem::path> make_enrich_temp_dir(std::string_view tag, std::string_view extension);

// ---- ffmpeg runs. Blocking; any worker thread. Inputs are handed to ffmpeg as
// "file:" + path, so no name is read as an option or a protocol.
// Runs ffmpeg "-y -i <input> -vf <filter> -fps_mode vfr -frames:v <n> <pattern>"
// and returns its diagnostic output (standard error, invalid UTF-8 replaced).
// Errors: "ffmpeg spawn failed: {cause}"; "ffmpeg failed extracting frames
// (status {how})" with how = "exit code: N", "signal: N" or "timed out after
// N s" (or "N ms"); CANCELLED_BY_OPERATOR (enrich_sink.h) when the flag fired.
Result<std::string> run_ffmpeg_frames(const std::string& ffmpeg_path, const std::string& input_path,
                                      const std::string& filter, uint32_t max_frames, const std::string& pattern,
                                      const ChildLimits& limits = {});

// Duration from "ffmpeg -i <media>" (the exit status is not looked at); absent
// when ffmpeg cannot run, was stopped, or writes no readable "Duration:".
std::optional<double> probe_duration(const std::string& ffmpeg_path, const std::string& media_path,
                                     const ChildLimits& limits = {});

// The frames folder and its frames in time order: scene cuts when the scene
// pass gives two or more frames, otherwise frames every max(duration / 120, 2)
// seconds, otherwise one frame at 0. Frames fit in a 1024 square (640 when
// `on_cpu`: the engine runs on the processor alone). On success the caller owns the folder and removes
// it with its contents; every failure removes it first. Errors: "create temp
// frame dir: {cause}", the interval run's error (ffmpeg could not run or
// failed on the file), "read temp frame dir: {cause}", "ffmpeg found no
// decodable video frames", CANCELLED_BY_OPERATOR, or a timed-out run's error.
// Blocking; any worker thread.
Result<std::pair<std::string, std::vector<SceneFrame>>> detect_scenes(const std::string& ffmpeg_path,
                                                                      const std::string& video_path,
                                                                      const ChildLimits& limits = {},
                                                                      bool on_cpu = false);

// ---- Pure helpers
// Difference hash: the image squeezed to 9 × 8 (triangle filter, aspect
// ignored), grey; bit r*8+x (bit 0 least significant) is set when column x+1
// of row r is darker than column x. Compare two hashes by differing bits.
// Never fails (an image libvips cannot convert hashes to 0). Any thread.
uint64_t frame_dhash(const DecodedImage& image);

// The "pts_time:" values of showinfo's lines, in order: the digits, "-" and
// "." right after the first one of a line; a value that does not read as a
// number adds nothing. Pure.
std::vector<double> parse_showinfo_times(std::string_view diag);

// Entries in time order, without blank ones and without any entry whose word
// set (scene_word_set) is at least 0.5 similar (Jaccard) to the entry kept
// just before it. Kept entries are unchanged. Pure.
std::vector<TimelineEntry> merge_similar_scene_lines(const std::vector<TimelineEntry>& entries);

// "[m:ss] text" lines joined by "\n" (none after the last): seconds rounded
// half away from zero, negatives and NaN as 0, minutes not wrapped into hours
// ([75:03]). Pure.
std::string format_timeline(const std::vector<TimelineEntry>& entries);

}  // namespace tessiva::app
