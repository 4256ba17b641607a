// One item's road: everything done to understand one catalog item, in a fixed
// order (the picture passes of the people engine, the description by kind and
// the one catalog write that turns the item "done"), and the same road under a
// time limit. The road never marks an item failed: its callers (the run in
// enrich_run.h, understand_one) record failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/enrich/describe.h"
#include "app/enrich/enrich_sink.h"
#include "app/enrich/exif_metadata.h"
#include "app/enrich/model_image.h"
#include "app/runtime/app_state.h"
#include "core/catalog.h"

namespace tessiva::app {

struct EngineUrls;

// Reading and decoding a photo for the passes may take this long.
inline constexpr int64_t FILE_READ_TIMEOUT_SECS = 90;
// The animal pass and the face pass may each take this long.
inline constexpr int64_t PASS_TIMEOUT_SECS = 120;
// An item whose new faces could not be tagged fails with this prefix and the
// catalog's text.
inline constexpr const char* FACE_TAGGING_FAILED_PREFIX = "tagging the faces failed: ";
// One item may take this long: a video, anything else.
inline constexpr int64_t VIDEO_ITEM_TIMEOUT_SECS = 14'400;
inline constexpr int64_t ITEM_TIMEOUT_SECS = 360;

// Everything the road needs besides the item. Copies of the AppState paths,
// so a road never reads AppState's fields while it runs.
struct RoadContext {
  AppState* state = nullptr;         // the pools and the ONNX engine slots; outlives every road
  AppHandle app;                     // events of the passes
  std::shared_ptr<HttpClient> http;  // lent to every vision and embedding request
  std::filesystem::path db_path;
  std::filesystem::path thumbs_dir;
  platform::ToolPaths tools;  // ffmpeg, whisper-cli and the speech model of the description
  std::string vision_url;
  std::string embed_url;
  // The engine's tier is "cpu" (EngineUrls::on_cpu): smaller model pictures,
  // frames and answers, longer waits, and no animal pass.
  bool on_cpu = false;
  // How long the photo read may take (FILE_READ_TIMEOUT_SECS; tests shorten it).
  std::chrono::milliseconds file_read_limit{FILE_READ_TIMEOUT_SECS * 1000};
};

// The context of `st` for the running engine at `urls`, lending `http`. Any thread.
RoadContext road_context(AppState& st, const EngineUrls& urls, std::shared_ptr<HttpClient> http);

// The identity fields of a stored row, as the road reads them.
core::MediaFile media_file_of(const core::MediaRow& row);

// ---- What a caller may prepare before a photo's road
// Whether a photo's passes have their engines: the face pass needs the face
// engine, the animal pass (not on the CPU tier) the region engine. Both
// detectors see a 640-pixel picture, but both cut what they find out of the
// photo's own pixels (aligned face crops, region crops, crop files), so a
// pass that runs needs the whole photo decoded.
struct PassEngines {
  std::optional<std::string> face_error;    // none: the face engine is ready
  std::optional<std::string> animal_error;  // none: ready, or not wanted on the CPU tier
  bool need_photo(bool on_cpu) const { return !face_error || (!on_cpu && !animal_error); }
};
// Loads the engines not loaded yet, as the passes themselves would (each
// waiting at most PASS_TIMEOUT_SECS); an error is the one the pass would have
// failed with; `stop` (may be null) ends a wait early. Command or task
// threads, never the blocking pool.
PassEngines pass_engines(const RoadContext& ctx, const CancelFlag& stop = nullptr);

// A photo's read started ahead of its road, so it overlaps the road of the
// item before it: when neither pass has its engine, the model's JPEG is read
// on the blocking pool (read_photo_for_model). It only reads: events and
// writes stay in queue order.
struct PhotoReadAhead {
  PassEngines engines;
  std::shared_future<Result<ModelPhoto>> read;  // valid only when the read was started
};
// Command or task threads (pass_engines, with `stop`), never the blocking pool.
std::shared_ptr<PhotoReadAhead> read_photo_ahead(const RoadContext& ctx, const core::MediaFile& item,
                                                 const CancelFlag& stop);

// What the caller already has of an item: the photo's EXIF facts (the run
// reads them for its event) and a read started ahead; and whether the caller
// stores the understood item itself (the run, which writes several together).
struct ItemPrep {
  std::optional<PhotoMetadata> exif;
  std::shared_ptr<PhotoReadAhead> ahead;
  bool caller_stores = false;
};

// An understood item. With ItemPrep::caller_stores nothing of it is written
// yet: `search_vector` is the embedding of the search text the item will have
// once stored (absent when it could not be made; the old vector then stays).
struct UnderstoodItem {
  ItemDescription description;
  std::optional<std::vector<float>> search_vector;
};

// Understands `item`:
//   video: the video face pass, then its sightings are tagged with the known
//          subjects;
//   image: reads the photo on the blocking pool (at most file_read_limit).
//          When the face pass (or, off the CPU tier, the animal pass) has its
//          engine, the whole photo is decoded for them, the model JPEG is made
//          from it, both passes run and the new faces are tagged; otherwise
//          only the model JPEG is read, shrunk while it is decoded
//          (read_photo_for_model), and the passes are reported as they would
//          have failed. A failure of a read or a pass is written to standard
//          error or the log and the road goes on; a failed tagging ends the
//          road (Other, text FACE_TAGGING_FAILED_PREFIX + the catalog's);
//   all:   describe_item, then one transaction writes the description with
//          status done, error NULL, attempts 0, updated_unix = `item_time`,
//          pipeline_version, and the full-text row; then the item's search
//          text is embedded again (a failure there is only reported).
//          With prep.caller_stores the people text is refreshed and the
//          search text the item will have is embedded, and nothing else is
//          written: the caller stores the result with write_item_understood.
// Errors: describe_item's, or the catalog's text (Storage) when the write cannot
// be made: the row is then left exactly as it was. Once the sink's flag is set
// nothing more is written (Cancelled). Blocks the calling worker thread (not
// the blocking pool: the photo is decoded there). `prep`: what the caller
// has already read of the item (a read ahead counts against file_read_limit
// from the moment the road waits for it).
ItemResult<UnderstoodItem> understand_item(const RoadContext& ctx, const core::MediaFile& item, const EnrichSink& sink,
                                           int64_t item_time, const std::optional<std::string>& context,
                                           const ItemPrep& prep = {});

// Writes a described item as done in one transaction: the media columns, the
// full-text row and the pipeline version, all or nothing. An id without a row
// changes nothing and succeeds. Any thread; the caller's connection.
Result<void> write_item_done(core::Catalog& cat, const std::string& id, const ItemDescription& d, int64_t item_time);
// write_item_done and the item's new search vector (when it has one), as one
// change: inside the caller's transaction a savepoint of its own. An id
// without a row changes nothing and succeeds. The caller's connection.
Result<void> write_item_understood(core::Catalog& cat, const std::string& id, const UnderstoodItem& u,
                                   int64_t item_time);

// What a run says when the catalog refuses an item's write: "the disk is
// full: " + the error for a full disk, anything else the write's own error.
inline constexpr const char* DISK_FULL_PREFIX = "the disk is full: ";
std::string catalog_write_failure_text(const Error& e);

// ---- Under a time limit
// "gave up on this file after {minutes} minutes" for a limit (whole minutes).
std::string gave_up_text(std::chrono::milliseconds limit);
// VIDEO_ITEM_TIMEOUT_SECS for a video, ITEM_TIMEOUT_SECS otherwise.
std::chrono::milliseconds item_time_limit(core::MediaKind kind);

// Runs understand_item on the command pool and waits at most `limit`. The
// road gets a sink of its own for `item` (events to `app`): when `stop` (may
// be null) is set, or the limit passes, that sink's flag is set, so the
// abandoned road stops at its next check and writes nothing more. On a stop
// the road is given a short grace to finish what it was doing; its result is
// taken when it comes in time, otherwise the outcome is Cancelled. When the
// limit passes the outcome is TimedOut with gave_up_text(limit). While it
// waits it calls `while_waiting` (when given) on the calling thread: once as
// soon as the road has started, then every few tens of milliseconds; its
// false stops the road as `stop` does. Blocks the calling thread (a command
// or run task).
ItemResult<UnderstoodItem> understand_item_limited(const RoadContext& ctx, const core::MediaFile& item,
                                                   int64_t item_time, const std::optional<std::string>& context,
                                                   std::chrono::milliseconds limit, const CancelFlag& stop,
                                                   const ItemPrep& prep = {},
                                                   const std::function<bool()>& while_waiting = {});

}  // namespace tessiva::app
