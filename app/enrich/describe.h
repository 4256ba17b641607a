// What one catalog item is: the description of a photo (and its legible text),
// of a video (a scene timeline, speech and on-screen text) or of an audio file
// (its speech), by kind. The item road (item_road.h) stores the result; the
// requests to the models live in vision.h, texts are tidied by caption_clean.
// Failures carry their kind, so callers never have to read error texts.
#pragma once

#include <cassert>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/enrich/enrich_sink.h"
#include "app/enrich/exif_metadata.h"
#include "app/enrich/vision.h"
#include "app/platform/paths.h"
#include "core/result.h"
#include "core/catalog.h"

namespace tessiva::app {

class HttpClient;

// The labels stored in media.model for what produced an item's text.
inline constexpr const char* VISION_MODEL_LABEL = "quarrow-local-vision-engine";
inline constexpr const char* TRANSCRIPT_MODEL_LABEL = "whisper.cpp-base";

// ---- Failures of one item
// Why an item could not be understood. The kind, never the text, decides how
// the failure is recorded: a folder called "Engineering" must not turn a broken
// photo into an engine failure.
enum class FailureKind {
  Other,      // the file, a companion program, the catalog: counts a retry attempt
  Engine,     // the local AI engine failed or could not be reached: no attempt counted
  Cancelled,  // stopped by a cancel flag (text CANCELLED_BY_OPERATOR): nothing is recorded
  TimedOut,   // the item's time limit passed: counts a retry attempt
  Storage,    // the catalog refused the item's write (a full disk, say): the run stops
  Transient,  // a connection failed or timed out (a download, a request): no attempt counted
};

// Whether a failure of this kind uses up one of the item's retry attempts: a
// failure of the engine or of a connection says nothing about the file.
inline bool counts_attempt(FailureKind kind) {
  return kind == FailureKind::Other || kind == FailureKind::TimedOut || kind == FailureKind::Storage;
}

struct ItemError {
  FailureKind kind = FailureKind::Other;
  std::string text;  // shown to the user and stored on the item
};

// An item step's value, or its ItemError.
template <class T>
class [[nodiscard]] ItemResult {
 public:
  ItemResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT: implicit by design
  ItemResult(ItemError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& operator*() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  const T* operator->() const { return &**this; }
  const ItemError& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, ItemError> v_;
};

// ---- The description
// What the description of one item yields, in the order of its media columns.
// gps_lat and gps_lon are present together or absent together.
struct ItemDescription {
  std::optional<double> gps_lat;  // degrees, south negative
  std::optional<double> gps_lon;  // degrees, west negative
  std::optional<int64_t> captured_unix;
  std::optional<std::string> description;
  std::optional<std::string> transcript;           // legible text, speech or both
  std::optional<std::string> transcript_segments;  // JSON array of speech segments
  std::string model;                               // VISION_MODEL_LABEL or TRANSCRIPT_MODEL_LABEL
  bool operator==(const ItemDescription&) const = default;
};

// Stage labels reported while an item is described (a video's frames also
// report "Describing scene {i} of {n}").
inline constexpr const char* STAGE_DESCRIBING_PHOTO = "Describing the photo";
inline constexpr const char* STAGE_READING_DETAILS = "Reading its details";
inline constexpr const char* STAGE_GETTING_SPEECH_MODEL = "Getting the speech model - one time only";
inline constexpr const char* STAGE_LISTENING = "Listening for speech";
inline constexpr const char* STAGE_PICKING_SCENES = "Picking out scenes";
inline constexpr const char* STAGE_BUILDING_TIMELINE = "Building the timeline";
inline constexpr const char* STAGE_TIDYING = "Tidying up the description";

// A frame whose difference hash is at most this many bits from the last
// described frame's shows the same shot and is not sent to the model.
inline constexpr int SAME_SHOT_MAX_BITS = 6;
// Timelines of at least this many non-blank lines are offered to the model to
// be rewritten shorter.
inline constexpr size_t TIMELINE_REWRITE_MIN_LINES = 3;

// Describes `item` by its kind. `jpeg` is the photo already prepared for the
// model by the item road (absent: the photo is loaded here; ignored for other
// kinds). `context` is the operator's note (absent in a run). Stages, streamed
// model text and scene progress go out through `sink` (may be null: no events,
// no cancel checks).
//   image: the JPEG (or load_image_for_model: "decode {path}: …", Other), the
//          vision model (its failures are Engine failures; a stop on the sink's
//          flag is Cancelled), then the EXIF position and capture time
//          (`exif` when the caller has read it already, else from the file).
//   video: the probed position, speech (when whisper-cli is bundled), scene
//          frames each described unless it shows the same shot as the last
//          described one, the timeline (rewritten shorter from 3 lines on) and
//          the on-screen text. Probe, speech, scene and frame failures only
//          leave parts out, except that frames which all failed at the engine
//          make the item an Engine failure (the first such error's text).
//   audio: the speech: "whisper-cli is not bundled in this build", "whisper
//          model unavailable: {error}" (Transient when the download lost its
//          connection, stalled or timed out; Cancelled when the sink's flag
//          stopped it) or the transcription's error (Other);
//          the context, when it says something, becomes the description.
// Every ffmpeg and whisper-cli run is killed when the sink's flag is set.
// `vision` is the running engine's vision server and its tier, which sizes
// the photo, the frames, the answers and the waits.
// Blocks the calling worker thread (never the GTK thread or the blocking pool)
// for as long as the models take; the vision request honours the sink's flag.
ItemResult<ItemDescription> describe_item(const std::optional<std::string>& jpeg, const HttpClient& client,
                                          const VisionServer& vision, const platform::ToolPaths& tools,
                                          const core::MediaFile& item, const std::optional<std::string>& context,
                                          const EnrichSink* sink,
                                          const std::optional<PhotoMetadata>& exif = std::nullopt);

// The kind of a failed vision or timeline request: Cancelled for the exact
// cancel text, otherwise Engine (every other failure of those requests lies
// with the local AI engine). Pure.
FailureKind vision_failure_kind(const Error& e);

}  // namespace tessiva::app
