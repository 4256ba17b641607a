// EXIF position and capture time through libexif. The reader is told not to
// "fix" the data as it loads: that pass converts types and adds
// default entries, and a tag must be read exactly as the file holds it.
#include "app/enrich/exif_metadata.h"

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "app/engine/server.h"
#include "app/media/imaging.h"
#include "core/text.h"

namespace tessiva::app {

namespace {

struct ExifDataUnref {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifDataPtr = std::unique_ptr<ExifData, ExifDataUnref>;

constexpr int64_t MIN_YEAR = 1;
constexpr int64_t MAX_YEAR = 9999;
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr double MAX_LATITUDE = 90;
constexpr double MAX_LONGITUDE = 180;

ExifEntry* entry(ExifData* d, ExifIfd ifd, int tag) {
  return exif_content_get_entry(d->ifd[ifd], static_cast<ExifTag>(tag));
}

// The field's first ASCII string, trimmed of white space and NUL characters;
// absent when the field is missing, not ASCII, or blank.
std::optional<std::string> exif_text(ExifData* d, ExifIfd ifd, int tag) {
  const ExifEntry* e = entry(d, ifd, tag);
  if (!e || e->format != EXIF_FORMAT_ASCII || e->components == 0 || !e->data) return std::nullopt;
  const size_t len = std::min<size_t>(e->size, e->components);
  std::string_view raw(reinterpret_cast<const char*>(e->data), len);
  raw = raw.substr(0, raw.find('\0'));  // the first of the field's strings
  const std::string text = utf8_lossy(raw);
  std::string_view t = trim_unicode(text);
  while (!t.empty() && t.front() == '\0') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
  t = trim_unicode(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Degrees from a degrees/minutes/seconds triple, negated when the reference is
// the single letter `negative` (either case). The triple is RATIONAL as the
// standard has it, or SRATIONAL as some phones write it. A zero denominator
// gives a value that is not finite, which the caller refuses.
std::optional<double> exif_gps_coordinate(ExifData* d, int value_tag, int ref_tag, char negative) {
  const ExifEntry* e = entry(d, EXIF_IFD_GPS, value_tag);
  if (!e || (e->format != EXIF_FORMAT_RATIONAL && e->format != EXIF_FORMAT_SRATIONAL) || e->components < 3 ||
      !e->data || e->size < 24)
    return std::nullopt;
  const ExifByteOrder order = exif_data_get_byte_order(d);
  double parts[3];
  for (size_t i = 0; i < 3; ++i) {
    if (e->format == EXIF_FORMAT_SRATIONAL) {
      const ExifSRational r = exif_get_srational(e->data + 8 * i, order);
      parts[i] = static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
    } else {
      const ExifRational r = exif_get_rational(e->data + 8 * i, order);
      parts[i] = static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
    }
  }
  double value = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
  const auto ref = exif_text(d, EXIF_IFD_GPS, ref_tag);
  const char lower = ascii_lower(negative);
  if (ref && ref->size() == 1 && ((*ref)[0] == negative || (*ref)[0] == lower)) value = -value;
  return value;
}

// A decimal integer with an optional leading sign (a sign alone is refused).
std::optional<int64_t> parse_signed(std::string_view s) {
  bool minus = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    minus = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (minus) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// `s` split at `sep` into at most `n` pieces, the last taking the rest.
std::vector<std::string_view> split_n(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                          // 0-399
  const int64_t mp = month > 2 ? month - 3 : month + 9;       // March is 0
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;           // 0-365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // 0-146096
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> parse_exif_datetime(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  const size_t space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto date = split_n(t.substr(0, space), ':', 3);
  std::string_view time = t.substr(space + 1);
  time = time.substr(0, time.find('.'));  // fractions of a second are dropped
  const auto clock = split_n(time, ':', 3);
  if (date.size() < 3 || clock.size() < 2) return std::nullopt;
  const auto year = parse_signed(date[0]), month = parse_signed(date[1]), day = parse_signed(date[2]);
  const auto hour = parse_signed(clock[0]), minute = parse_signed(clock[1]);
  const auto second = clock.size() > 2 ? parse_signed(clock[2]) : std::optional<int64_t>(0);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Negative times and far-off years are refused: no camera writes them, and
  // the day arithmetic must never overflow.
  if (*year < MIN_YEAR || *year > MAX_YEAR || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  if (*hour < 0 || *hour >= 24 || *minute < 0 || *minute >= 60 || *second < 0 || *second >= 61) return std::nullopt;
  return days_from_civil(*year, *month, *day) * SECONDS_PER_DAY + *hour * 3600 + *minute * 60 + *second;
}

PhotoMetadata exif_metadata_from_block(std::string_view tiff_block) {
  PhotoMetadata out;
  // libexif recognises a payload by its preamble.
  std::string data("Exif\0\0", 6);
  data.append(tiff_block);
  ExifDataPtr d(exif_data_new());
  if (!d) return out;
  exif_data_unset_option(d.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(d.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<unsigned int>(std::min<size_t>(data.size(), UINT32_MAX)));

  const auto lat = exif_gps_coordinate(d.get(), EXIF_TAG_GPS_LATITUDE, EXIF_TAG_GPS_LATITUDE_REF, 'S');
  const auto lon = exif_gps_coordinate(d.get(), EXIF_TAG_GPS_LONGITUDE, EXIF_TAG_GPS_LONGITUDE_REF, 'W');
  if (lat && lon && std::isfinite(*lat) && std::isfinite(*lon) && !(*lat == 0 && *lon == 0) &&
      std::fabs(*lat) <= MAX_LATITUDE && std::fabs(*lon) <= MAX_LONGITUDE) {
    out.latitude = lat;
    out.longitude = lon;
  }

  // A DateTimeOriginal that cannot be read is final: DateTime is only the
  // fallback for a missing one.
  auto when = exif_text(d.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  if (!when) when = exif_text(d.get(), EXIF_IFD_0, EXIF_TAG_DATE_TIME);
  if (when) out.captured_unix = parse_exif_datetime(*when);
  return out;
}

PhotoMetadata read_exif_metadata(const std::string& path) {
  const auto block = read_exif_block(path);
  if (!block) return {};
  return exif_metadata_from_block(*block);
}

}  // namespace tessiva::app
