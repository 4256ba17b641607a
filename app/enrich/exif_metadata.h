// A photo's position and capture time from its EXIF data (GPS tags and the
// camera's date and time). Reading never fails: whatever cannot be read or
// makes no sense is simply absent. Finding the EXIF block inside the image
// container belongs to app/media/imaging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessiva::app {

// What a photo's EXIF data says; latitude and longitude are present together
// or absent together.
struct PhotoMetadata {
  std::optional<double> latitude;        // degrees, south negative
  std::optional<double> longitude;       // degrees, west negative
  std::optional<int64_t> captured_unix;  // the camera's date and time read as if UTC
  bool operator==(const PhotoMetadata&) const = default;
};

// Position and capture time of the photo at `path` (JPEG, PNG, WebP or TIFF,
// told by content). Only the primary image's tags are read: GPSLatitude/Ref and
// GPSLongitude/Ref of the GPS directory, DateTimeOriginal of the Exif directory
// and, only when that is missing or blank, DateTime of IFD0. A position is kept
// when both values are finite, not both exactly zero (the "null island" of
// unset receivers) and within ±90° / ±180°. Blocking (a small read); any thread.
PhotoMetadata read_exif_metadata(const std::string& path);

// The same, from a TIFF-structured EXIF payload (no "Exif\0\0" preamble).
// Damaged or mistyped data only leaves values absent. Pure.
PhotoMetadata exif_metadata_from_block(std::string_view tiff_block);

// An EXIF date and time ("YYYY:MM:DD HH:MM[:SS[.fraction]]") as Unix seconds,
// read as UTC. Absent without a time part, with a piece that is not a decimal
// integer, or out of range: year 1-9999, month 1-12, day 1-31 (a day past the
// month's end runs on into the next month), hour 0-23, minute 0-59, second
// 0-60. Pure.
std::optional<int64_t> parse_exif_datetime(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
// Exact for |year| below 2^40. Pure.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

}  // namespace tessiva::app
