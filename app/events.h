// Events to every window: the name check, the emission through the hosts'
// EventBus, and the shell's own payload records with their JSON forms.
// Other modules emit their events with emit_event() and payloads written with
// JsonWriter; callers ignore a failed emission.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_writer.h"
#include "app/platform/host.h"
#include "core/result.h"

namespace tessiva::app {

// Event names of the shell's emitters.
inline constexpr const char* EVENT_ENRICH_DONE = "enrich:done";
inline constexpr const char* EVENT_ENRICH_PROGRESS = "enrich:progress";
inline constexpr const char* EVENT_ENGINE_STAGE = "engine:stage";
inline constexpr const char* EVENT_ENRICH_VIDEOFACES = "enrich:videofaces";
inline constexpr const char* EVENT_INDEX_PROGRESS = "index:progress";

// True when every character of `name` is a letter or digit (any script) or one
// of "-", "/", ":", "_", and the name is not empty.
bool valid_event_name(std::string_view name);

// Sends `payload_json` (one compact JSON value) under `name` to every window.
// Fails with "invalid event name: <name>" and sends nothing when the name does
// not pass valid_event_name. Any thread.
Result<void> emit_event(platform::EventBus& bus, std::string_view name, std::string payload_json);

// ---- Payload records, each written with its keys in declaration order.
struct EnrichDone {
  uint64_t total = 0;
  uint64_t done = 0;
  bool cancelled = false;
};

struct EnrichProgress {
  uint64_t done = 0;
  uint64_t total = 0;
  std::string id;
  std::string path;
  std::string filename;
  std::string kind;  // "image", "video" or "audio"
  std::optional<std::string> caption;
  std::optional<std::array<double, 2>> gps;  // latitude, longitude in degrees
  std::optional<int64_t> captured;           // unix seconds
};

struct EngineStage {
  std::string label;
};

// Five landmark points of a face, each [x, y].
using Landmarks = std::array<std::array<float, 2>, 5>;

struct VideoFaceSighting {
  std::string face_id;
  double ts_secs = 0;
  float x = 0, y = 0, w = 0, h = 0;
  Landmarks lm{};
  std::optional<std::string> name;
};

struct EnrichVideoFaces {
  std::string id;
  std::vector<VideoFaceSighting> sightings;
};

struct IndexProgress {
  uint64_t found = 0;
};

// JSON forms of the records (compact, every key present, null for absent).
std::string to_json(const EnrichDone& v);
std::string to_json(const EnrichProgress& v);
std::string to_json(const EngineStage& v);
std::string to_json(const EnrichVideoFaces& v);
std::string to_json(const IndexProgress& v);
// The "lm" value: five [x, y] pairs of 32-bit floats; NaN or infinite as null.
void write_landmarks(JsonWriter& w, const Landmarks& lm);

// ---- The shell's emitters. Any thread.
Result<void> emit_enrich_done(platform::EventBus& bus, EnrichDone v);
Result<void> emit_enrich_progress(platform::EventBus& bus, EnrichProgress v);
Result<void> emit_engine_stage(platform::EventBus& bus, EngineStage v);
Result<void> emit_enrich_videofaces(platform::EventBus& bus, EnrichVideoFaces v);
Result<void> emit_index_progress(platform::EventBus& bus, IndexProgress v);

}  // namespace tessiva::app
