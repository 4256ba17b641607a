// ffmpeg's diagnostic listing read for duration and location.
#include "app/media/video_meta.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "app/media/video.h"
#include "app/platform/child.h"
#include "core/text.h"

namespace tessiva::app {

namespace {

// A whole decimal number (optional sign); none when anything else is left.
std::optional<double> parse_number(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus that ISO 6709 values carry, as
  // in "+48.8584", has to go first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Stopping short of the end means trailing text, so "12abc" gives none rather than 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> parse_ffmpeg_duration(std::string_view diag) {
  static constexpr std::string_view KEY = "Duration:";
  const size_t at = diag.find(KEY);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = diag.substr(at + KEY.size());
  // Fields after the first comma, such as the start time, would otherwise end up in the seconds
  // part.
  const size_t comma = rest.find(',');
  if (comma != std::string_view::npos) rest = rest.substr(0, comma);
  rest = trim_ascii(rest);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = rest.find(':', start);
    parts.push_back(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // "N/A" has no colon and yields a single part, so it ends here.
  if (parts.size() < 3) return std::nullopt;
  double hms[3];
  for (int i = 0; i < 3; ++i) {
    auto v = parse_number(trim_ascii(parts[i]));
    if (!v) return std::nullopt;
    hms[i] = *v;
  }
  // "00:01:30.50" gives 0 × 3600 + 1 × 60 + 30.5 = 90.5.
  return hms[0] * 3600 + hms[1] * 60 + hms[2];
}

std::optional<std::pair<double, double>> parse_iso6709(std::string_view value) {
  if (value.empty() || (value.front() != '+' && value.front() != '-')) return std::nullopt;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Starting at 1 keeps the leading sign from cutting off an empty piece; running up to size()
  // closes the last one. "+48.8584+002.2945+35" splits into three pieces, and the third, the
  // altitude, is not read.
  for (size_t i = 1; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == '+' || value[i] == '-') {
      pieces.push_back(value.substr(start, i - start));
      start = i;
    }
  }
  if (pieces.size() < 2) return std::nullopt;
  auto lat = parse_number(pieces[0]);
  auto lon = parse_number(pieces[1]);
  if (!lat || !lon) return std::nullopt;
  // from_chars also accepts "inf" and "nan"; a NaN would slip through the range check below, since
  // its comparisons are all false.
  if (!std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (*lat == 0 && *lon == 0) return std::nullopt;
  if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return std::nullopt;
  return std::make_pair(*lat, *lon);
}

std::optional<std::pair<double, double>> parse_ffmpeg_location(std::string_view diag) {
  size_t pos = 0;
  while (pos <= diag.size()) {
    size_t nl = diag.find('\n', pos);
    if (nl == std::string_view::npos) nl = diag.size();
    std::string_view line = diag.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    // A prefix match, so a key with a suffix such as "location-eng" counts too.
    if (colon != std::string_view::npos && trim_ascii(line.substr(0, colon)).starts_with("location")) {
      // The closing "/" must go, or parse_number would reject the last number.
      std::string_view value = trim_ascii(line.substr(colon + 1));
      while (!value.empty() && value.back() == '/') value.remove_suffix(1);
      // A value that fails the checks does not end the search; a later location line may still
      // hold a usable one.
      if (auto gps = parse_iso6709(value)) return gps;
    }
    if (nl == diag.size()) break;
  }
  return std::nullopt;
}

VideoMetadata probe_video_metadata(const std::string& ffmpeg_path, const std::string& video_path) {
  VideoMetadata out;
  platform::ChildOptions opts;
  opts.time_limit = VIDEO_PROBE_TIME_LIMIT;
  opts.capture_stderr = true;
  opts.max_capture_bytes = 1 << 20;
  auto run = platform::run_child(ffmpeg_path, {"-i", ffmpeg_input(video_path)}, opts);
  if (!run) return out;
  // The exit status is deliberately not tested: without an output file ffmpeg exits non-zero even
  // after listing the input.
  if (run->end == platform::ChildEnd::TimedOut || run->end == platform::ChildEnd::Cancelled) return out;
  // From here on, an absent value means the listing gave none, not that the probe failed.
  out.probed = true;
  out.duration_secs = parse_ffmpeg_duration(run->err);
  out.gps = parse_ffmpeg_location(run->err);
  return out;
}

}  // namespace tessiva::app
