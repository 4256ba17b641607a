// Duration and recorded location of a video, read from ffmpeg's diagnostic
// listing ("ffmpeg -i <file>"). Used by the enrichment of videos and by the GPS
// back-fill.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessiva::app {

// One probe may take at most this long; a run past it is killed.
inline constexpr std::chrono::seconds VIDEO_PROBE_TIME_LIMIT{60};

struct VideoMetadata {
  std::optional<double> duration_secs;
  std::optional<std::pair<double, double>> gps;  // latitude, longitude in degrees
  // False when ffmpeg could not be started (or was killed before it answered):
  // then both values are absent and say nothing about the file.
  bool probed = false;
};

// Runs ffmpeg on `video_path` (handed over as "file:" + path) and reads its
// diagnostics. Never fails; blocking.
VideoMetadata probe_video_metadata(const std::string& ffmpeg_path, const std::string& video_path);

// ---- Parsers of ffmpeg's diagnostic text (pure)
// "Duration: HH:MM:SS.ss," → seconds; none for N/A or a missing line.
std::optional<double> parse_ffmpeg_duration(std::string_view diag);
// The first "location…: ±lat±lon[±alt]/" line that gives a real position
// (finite, within range, not both zero).
std::optional<std::pair<double, double>> parse_ffmpeg_location(std::string_view diag);
// One ISO 6709 value ("+48.8584+002.2945/") → (lat, lon), with the same checks.
std::optional<std::pair<double, double>> parse_iso6709(std::string_view value);

}  // namespace tessiva::app
