// Jobs started once at launch, each on its own detached thread with its own
// catalog connection: the one-time repairs (tiny faces, decode loops, leaked
// section labels), the sweeps (stale temporary items, orphan face crops), the
// GPS back-fill of videos and the start-up task. They report only through
// one-line summaries on standard error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/enrich/caption_clean.h"
#include "app/runtime/app_state.h"
#include "core/result.h"

namespace tessiva::app {

// ---- Markers and limits
inline constexpr const char* META_TINY_FACES = "cleanup.tiny_faces.v1";
inline constexpr const char* META_COLLAPSE_RUNS = "repair.collapse_runs.v1";
inline constexpr const char* META_LEAKED_LABELS = "repair.leaked_labels.v1";
inline constexpr const char* META_ORPHAN_CROPS_AT = "sweep.orphan_crops.at";
inline constexpr double TINY_VIDEO_FACE_WIDTH = 80;
inline constexpr double TINY_PHOTO_FACE_WIDTH = 40;
inline constexpr int64_t STALE_TEMP_AGE_S = 3600;
inline constexpr int64_t ORPHAN_SWEEP_INTERVAL_S = 604800;
inline constexpr int64_t GPS_BACKFILL_LIMIT = 5000;
inline constexpr const char* TEMP_ITEM_PREFIX = "trovenix_";

// Where a job's summary lines go (standard error in the application).
using LineSink = std::function<void(const std::string&)>;
LineSink stderr_sink();

// ---- One-time repairs
// True when the text still carries a "TEXT:" or "DESCRIPTION:" section label
// once "On-screen text:" is set aside (full Unicode upper-casing first). Pure.
bool has_leaked_label(std::string_view description_and_transcript);
// Each runs once per catalog (a marker in `meta`) on its own connection.
// repair_collapse_runs rewrites stored descriptions and transcripts through
// collapse_decode_loops (caption_clean.h); repair_leaked_labels sets the
// pipeline version of items whose texts carry a leaked section label to 0, so
// they are offered for a re-run.
void cleanup_tiny_faces(const std::string& db_path, const std::string& thumbs_dir, const LineSink& out);
void repair_collapse_runs(const std::string& db_path, const LineSink& out);
void repair_leaked_labels(const std::string& db_path, const LineSink& out);

// ---- Interrupted people-text rebuilds
// Rebuilds the people text and full-text row of every item a subject change
// marked and whose rebuild never ran (a crash or failure part-way), and drops
// its text embedding, made from the old names, for the back-fill to redo.
// Each item clears its mark as it is done; a failure leaves the rest marked
// for the next start.
void finish_people_texts(const std::string& db_path, const LineSink& out);

// ---- Sweeps
// The process id a temporary item's name carries between its last two
// underscores; none when that is not a positive decimal number. Pure.
std::optional<pid_t> temp_item_pid(std::string_view name);
// Removes our temporary items of other processes ("trovenix_…_<pid>_…") from
// `temp_dir` that are at least an hour old, or whose process is gone (a
// killed run's leftovers): own entries only, links never followed.
void sweep_stale_temp_dirs(const std::filesystem::path& temp_dir, const LineSink& out);
// At most once in seven days: deletes "face-<id>.jpg" crops whose id has no face.
void sweep_orphan_crops(const std::string& db_path, const std::string& thumbs_dir, const LineSink& out);

// ---- GPS back-fill
// What one probe says about a video's location.
struct GpsProbe {
  bool ran = false;  // false: ffmpeg could not run, nothing is known
  std::optional<std::pair<double, double>> gps;
};
using GpsProber = std::function<GpsProbe(const std::string& video_path)>;
// The prober that runs ffmpeg at `ffmpeg_path`.
GpsProber ffmpeg_gps_prober(const std::string& ffmpeg_path);
// Clears (0, 0) positions, then probes up to 5000 done videos never probed and
// stores what it finds, marking each probed. When ffmpeg cannot run at all the
// pass stops there and marks nothing, so the videos are tried at a later start.
void backfill_gps(const std::string& db_path, const GpsProber& probe, const LineSink& out);

// ---- Start-up task
// The engine and people steps of the start-up task (tests put their own in);
// an empty step ends the task before it.
struct StartupSteps {
  // Makes sure the local engine runs; the embedding server's base URL.
  std::function<Result<std::string>(AppState&)> ensure_engine;
  // Propagates every subject to matching unassigned faces; the number assigned.
  std::function<Result<uint64_t>(AppState&, const std::string& embed_base_url)> repropagate_all;
};
// When unassigned faces exist, starts the engine and propagates known subjects.
void startup_task(AppState& st, const StartupSteps& steps, const LineSink& out);
// The application's steps: ensure_engine (the embedding server's URL), then
// repropagate_all_in over the shared HTTP client.
StartupSteps startup_steps();

}  // namespace tessiva::app
