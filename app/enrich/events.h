// The enrichment run's events and their payload records, each written with its
// keys in declaration order (compact, every key present, null for absent).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/people/landmarks.h"
#include "app/platform/host.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr const char* EVENT_ENRICH_DONE = "enrich:done";
inline constexpr const char* EVENT_ENRICH_PROGRESS = "enrich:progress";
inline constexpr const char* EVENT_ENRICH_VIDEOFACES = "enrich:videofaces";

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

std::string to_json(const EnrichDone& v);
std::string to_json(const EnrichProgress& v);
std::string to_json(const EnrichVideoFaces& v);

// Any thread.
Result<void> emit_enrich_done(platform::EventBus& bus, EnrichDone v);
Result<void> emit_enrich_progress(platform::EventBus& bus, EnrichProgress v);
Result<void> emit_enrich_videofaces(platform::EventBus& bus, EnrichVideoFaces v);

}  // namespace tessiva::app
