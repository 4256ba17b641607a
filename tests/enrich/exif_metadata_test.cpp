// Photo metadata: GPS with its references and range checks, capture times and
// the civil-date arithmetic, on EXIF blocks built by hand (so types and counts
// can be wrong on purpose) and on real files written by exiftool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/enrich/exif_metadata.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace tessiva::app {
namespace {

// ---- A small TIFF writer: IFD0 with the Exif and GPS directories.

enum Type : uint16_t { ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10 };

// Type and count are stored apart from the data and nothing checks them against each other, which
// is what lets a case write a SHORT where text belongs.
struct Field {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::string data;  // already in the block's byte order
};

// Fill the three lists, then call build(). The helpers encode in this object's byte order, so
// fields must come from a Tiff with the same order as the one that builds them.
class Tiff {
 public:
  explicit Tiff(bool big_endian = false) : big_(big_endian) {}

  std::string u16(uint32_t v) const { return put(v, 2); }
  std::string u32(uint32_t v) const { return put(v, 4); }

  Field ascii(uint16_t tag, const std::string& text) const {
    // The count includes the closing NUL, as TIFF text requires: "S" has count 2 and takes two
    // bytes.
    return {tag, ASCII, static_cast<uint32_t>(text.size() + 1), text + std::string(1, '\0')};
  }
  Field rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values,
                  uint16_t type = RATIONAL) const {
    std::string data;
    // Each value takes eight bytes, so even one is too big for an entry's four-byte slot.
    // SRATIONAL has the same width, and numbers below 2^31 have the same bytes signed or unsigned.
    for (auto [n, d] : values) data += u32(n) + u32(d);
    return {tag, type, static_cast<uint32_t>(values.size()), data};
  }
  // Degrees, minutes and seconds as whole rationals over 1 (seconds over 100).
  Field dms(uint16_t tag, uint32_t deg, uint32_t min, uint32_t sec_hundredths) const {
    // For example, 775 hundredths is stored as 775/100 and reads back as 7.75 seconds.
    return rationals(tag, {{deg, 1}, {min, 1}, {sec_hundredths, 100}});
  }

  std::vector<Field> ifd0, exif, gps;

  std::string build() const {
    // The pointers to the other directories are added to a copy, so ifd0 stays as the test filled
    // it and build() can be called again.
    std::vector<Field> top = ifd0;
    const bool with_exif = !exif.empty(), with_gps = !gps.empty();
    // A directory is a two-byte entry count, twelve bytes per entry and a four-byte offset of the
    // next directory.
    auto ifd_size = [](size_t n) { return 2 + n * 12 + 4; };
    // The pointer entries must be counted before any offset is worked out, because they lengthen
    // the first directory and push everything after it along.
    const size_t top_n = top.size() + with_exif + with_gps;
    // The 8 is the header. With four GPS fields and nothing else, the first directory has one
    // entry and takes 18 bytes, so this is 26; GPS then starts at 26 as well, and the values at 26
    // + 54 = 80.
    const uint32_t exif_at = static_cast<uint32_t>(8 + ifd_size(top_n));
    const uint32_t gps_at = static_cast<uint32_t>(exif_at + (with_exif ? ifd_size(exif.size()) : 0));
    uint32_t data_at = static_cast<uint32_t>(gps_at + (with_gps ? ifd_size(gps.size()) : 0));
    // 0x8769 and 0x8825 are the standard tags that point to the Exif and GPS directories. Both are
    // above DATE_TIME, so appending them in this order keeps the entries sorted by tag, as TIFF
    // asks.
    if (with_exif) top.push_back({0x8769, LONG, 1, u32(exif_at)});
    if (with_gps) top.push_back({0x8825, LONG, 1, u32(gps_at)});
    // The explicit length keeps the NUL inside the magic number; without it the big-endian header
    // would end after "MM".
    std::string out = big_ ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    out += u32(8);
    std::string data;
    // This order has to match the one used for the offsets above: first directory, Exif, GPS, then
    // the values.
    for (const std::vector<Field>* list : std::initializer_list<const std::vector<Field>*>{&top, &exif, &gps}) {
      // An empty Exif or GPS list was given no room in the offsets, so writing even its count
      // would shift what follows. The first directory is written even when empty, since its six
      // bytes were counted.
      if (list != &top && list->empty()) continue;
      out += u16(static_cast<uint32_t>(list->size()));
      for (const Field& f : *list) {
        out += u16(f.tag) + u16(f.type) + u32(f.count);
        // TIFF puts a value of up to four bytes in the entry itself, at the left of the slot, and
        // a longer one elsewhere with its offset in the slot.
        if (f.data.size() <= 4) {
          out += f.data + std::string(4 - f.data.size(), '\0');
        } else {
          // Offsets count from the start of the block. In gps_block with one-letter references,
          // the latitude lands at 80 and the longitude, 24 bytes later, at 104.
          out += u32(data_at + static_cast<uint32_t>(data.size()));
          data += f.data;
        }
      }
      // A next-directory offset of zero ends the chain.
      out += u32(0);
    }
    return out + data;
  }

 private:
  std::string put(uint32_t v, int bytes) const {
    std::string s;
    for (int i = 0; i < bytes; ++i) {
      // For two bytes, big-endian shifts by 8 and then 0, little-endian by 0 and then 8: 0x8769
      // becomes 87 69 or 69 87.
      const int shift = big_ ? 8 * (bytes - 1 - i) : 8 * i;
      s.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
    return s;
  }
  bool big_;
};

// Tag numbers mean something only within their directory: the first four belong in gps, DATE_TIME
// in ifd0 and DATE_TIME_ORIGINAL in exif.
constexpr uint16_t LAT_REF = 1, LAT = 2, LON_REF = 3, LON = 4, DATE_TIME = 306, DATE_TIME_ORIGINAL = 36867;

// A block with a latitude and longitude of `lat`/`lon` whole degrees (and the
// references), for the range checks.
std::string gps_block(uint32_t lat, const std::string& lat_ref, uint32_t lon, const std::string& lon_ref) {
  Tiff t;
  t.gps = {t.ascii(LAT_REF, lat_ref), t.dms(LAT, lat, 0, 0), t.ascii(LON_REF, lon_ref), t.dms(LON, lon, 0, 0)};
  return t.build();
}

TEST(ExifGps, ReferencesRangesTypesAndCounts) {
  struct Case {
    const char* name;
    std::string block;
    std::optional<double> lat, lon;
  };
  Tiff t;
  Tiff big(true);
  // The base is taken by value, so one case's fields do not leak into the next one through t or
  // big.
  auto with_gps = [](Tiff base, std::vector<Field> gps) {
    base.gps = std::move(gps);
    return base.build();
  };
  // A position is kept or dropped as a pair: one bad or missing coordinate leaves both absent. A
  // reference that cannot be used does not drop it, but leaves the number positive.
  const std::vector<Case> cases = {
      {"south and west negative",
       with_gps(t, {t.ascii(LAT_REF, "S"), t.dms(LAT, 33, 52, 775), t.ascii(LON_REF, "W"), t.dms(LON, 151, 12, 3348)}),
       -(33 + 52 / 60.0 + 7.75 / 3600), -(151 + 12 / 60.0 + 33.48 / 3600)},
      {"north and east positive", gps_block(48, "N", 2, "E"), 48, 2},
      {"lower-case s and w", gps_block(10, "s", 20, "w"), -10, -20},
      {"a longer reference is not a letter", gps_block(10, "South", 20, "West"), 10, 20},
      {"no reference counts as positive", with_gps(t, {t.dms(LAT, 10, 0, 0), t.dms(LON, 20, 0, 0)}), 10, 20},
      {"big-endian block",
       with_gps(big, {big.ascii(LAT_REF, "S"), big.dms(LAT, 1, 30, 0), big.ascii(LON_REF, "E"), big.dms(LON, 2, 0, 0)}),
       -1.5, 2},
      {"null island refused", gps_block(0, "N", 0, "E"), std::nullopt, std::nullopt},
      {"latitude 91 refused with its longitude", gps_block(91, "N", 10, "E"), std::nullopt, std::nullopt},
      {"longitude 181 refused", gps_block(10, "N", 181, "E"), std::nullopt, std::nullopt},
      {"edges 90 and 180 kept", gps_block(90, "S", 180, "W"), -90, -180},
      {"only a latitude", with_gps(t, {t.ascii(LAT_REF, "N"), t.dms(LAT, 10, 0, 0)}), std::nullopt, std::nullopt},
      {"zero denominator", with_gps(t, {t.rationals(LAT, {{10, 0}, {0, 1}, {0, 1}}), t.dms(LON, 20, 0, 0)}),
       std::nullopt, std::nullopt},
      {"only two values", with_gps(t, {t.rationals(LAT, {{10, 1}, {0, 1}}), t.dms(LON, 20, 0, 0)}), std::nullopt,
       std::nullopt},
      {"signed rationals, as some phones write them",
       with_gps(t, {t.ascii(LAT_REF, "S"), t.rationals(LAT, {{10, 1}, {30, 1}, {0, 1}}, SRATIONAL),
                    t.rationals(LON, {{20, 1}, {15, 1}, {36, 1}}, SRATIONAL)}),
       -10.5, 20 + 15 / 60.0 + 36 / 3600.0},
      {"signed rationals big-endian, mixed with unsigned",
       with_gps(big, {big.rationals(LAT, {{1, 1}, {30, 1}, {0, 1}}, SRATIONAL), big.ascii(LON_REF, "W"),
                      big.dms(LON, 2, 0, 0)}),
       1.5, -2},
      {"signed rationals with a zero denominator",
       with_gps(t, {t.rationals(LAT, {{10, 0}, {0, 1}, {0, 1}}, SRATIONAL), t.dms(LON, 20, 0, 0)}), std::nullopt,
       std::nullopt},
      {"only two signed rationals",
       with_gps(t, {t.rationals(LAT, {{10, 1}, {0, 1}}, SRATIONAL), t.dms(LON, 20, 0, 0)}), std::nullopt,
       std::nullopt},
      {"text in place of rationals", with_gps(t, {t.ascii(LAT, "10 deg 0' 0\""), t.dms(LON, 20, 0, 0)}), std::nullopt,
       std::nullopt},
      {"reference of the wrong type ignored",
       with_gps(t, {{LAT_REF, SHORT, 1, t.u16('S')}, t.dms(LAT, 10, 0, 0), t.dms(LON, 20, 0, 0)}), 10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PhotoMetadata m = exif_metadata_from_block(c.block);
    // These must be ASSERTs: they guarantee that the optionals read below hold a value. A mismatch
    // ends the test, so later cases do not run.
    ASSERT_EQ(m.latitude.has_value(), c.lat.has_value());
    ASSERT_EQ(m.longitude.has_value(), c.lon.has_value());
    if (c.lat) {
      EXPECT_NEAR(*m.latitude, *c.lat, 1e-9);
    }
    if (c.lon) {
      EXPECT_NEAR(*m.longitude, *c.lon, 1e-9);
    }
  }
}

TEST(ExifCaptureTime, OriginalFirstThenDateTime) {
  struct Case {
    const char* name;
    std::optional<std::string> original, plain;
    std::optional<int64_t> want;
  };
  // Times are counted as if the clock ran in UTC. Blank and all-zero originals differ: the blank
  // one falls back to DateTime, while the all-zero one counts as an answer, "no time", and stops
  // the search.
  const Case cases[] = {
      {"original", "2021:07:04 18:30:00", std::nullopt, 1625423400},
      {"no seconds", "2019:05:12 14:33", std::nullopt, 1557671580},
      {"fraction dropped", "2019:05:12 14:33:02.5", std::nullopt, 1557671582},
      {"day past the month's end runs on", "2019:02:31 10:00:00", std::nullopt, 1551607200},
      {"all zero: no time, DateTime not read", "0000:00:00 00:00:00", "2008:02:29 12:00:00", std::nullopt},
      {"original missing: DateTime", std::nullopt, "2008:02:29 12:00:00", 1204286400},
      {"original blank: DateTime", std::string("  \0\0", 4), "2008:02:29 12:00:00", 1204286400},
      {"original wins over DateTime", "2021:07:04 18:30:00", "2008:02:29 12:00:00", 1625423400},
      {"date without time", "2021:07:04", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tiff t;
    // A date that is not set gets no entry at all, which is a different input from an entry
    // holding blanks.
    if (c.plain) t.ifd0.push_back(t.ascii(DATE_TIME, *c.plain));
    if (c.original) t.exif.push_back(t.ascii(DATE_TIME_ORIGINAL, *c.original));
    EXPECT_EQ(exif_metadata_from_block(t.build()).captured_unix, c.want);
  }

  // A date of the wrong type counts as missing.
  Tiff t;
  // The number 2021 sits in the entry as two bytes, so a reader that ignored the type would find
  // bytes there that are no text.
  t.exif.push_back({DATE_TIME_ORIGINAL, SHORT, 1, t.u16(2021)});
  t.ifd0.push_back(t.ascii(DATE_TIME, "2008:02:29 12:00:00"));
  EXPECT_EQ(exif_metadata_from_block(t.build()).captured_unix, 1204286400);
}

TEST(ExifBlock, DamagedDataLeavesEverythingAbsent) {
  Tiff t;
  t.gps = {t.ascii(LAT_REF, "N"), t.dms(LAT, 10, 0, 0), t.ascii(LON_REF, "E"), t.dms(LON, 20, 0, 0)};
  t.exif = {t.ascii(DATE_TIME_ORIGINAL, "2021:07:04 18:30:00")};
  const std::string good = t.build();
  // Without this check the cases below could pass merely because the intact block was unreadable
  // too.
  ASSERT_TRUE(exif_metadata_from_block(good).latitude);

  // The block is 178 bytes. Cutting at 20 ends inside the first entry; dropping 40 leaves 138, so
  // the latitude at 130 has 8 of its 24 bytes and the longitude none. The date at 110 to 129 is
  // still whole there, so the loop looks at the position alone.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not TIFF", "hello, this is no EXIF block at all"},
      {"cut in the first directory", good.substr(0, 20)},
      {"cut before the values", good.substr(0, good.size() - 40)},
  };
  for (const auto& [name, block] : cases) {
    SCOPED_TRACE(name);
    const PhotoMetadata m = exif_metadata_from_block(block);
    EXPECT_FALSE(m.latitude);
    EXPECT_FALSE(m.longitude);
  }
  // Offsets pointing far outside the block are survived.
  std::string wild = good;
  // Byte 8 starts the entry count, which becomes 65535. Twelve is one entry's length, so byte 20
  // hits the high half of the first entry's value and the tag of the next. The test passes if the
  // call returns; its result does not matter.
  for (size_t i = 8; i + 4 <= wild.size(); i += 12) wild.replace(i, 4, "\xff\xff\xff\x7f");
  (void)exif_metadata_from_block(wild);
}

TEST(ParseExifDatetime, PiecesSignsAndRanges) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The day is checked against 1 to 31 whatever the month, the year against 1 to 9999. Single
  // digits and a leading plus are accepted, a lone plus is not, and a year too large for 64 bits
  // must give no time instead of wrapping round.
  const Case cases[] = {
      {"2021:07:04 18:30:00", 1625423400},
      {"  2021:07:04 18:30:00  ", 1625423400},
      {"+2021:07:04 18:30:00", 1625423400},
      {"2021:7:4 8:5:3", 1625385903},
      {"2021:07:04 18:30:60", 1625423460},  // a leap second
      {"2021:07:04 18:30:61", std::nullopt},
      {"2021:07:04 24:00:00", std::nullopt},
      {"2021:07:04 18:60:00", std::nullopt},
      {"2021:13:04 18:30:00", std::nullopt},
      {"2021:07:32 18:30:00", std::nullopt},
      {"2021:07:00 18:30:00", std::nullopt},
      {"2021:07:04 -1:00:00", std::nullopt},  // negative times are refused
      {"10000:01:01 00:00:00", std::nullopt},
      {"0000:01:01 00:00:00", std::nullopt},
      {"2021:07:04 18", std::nullopt},
      {"2021:07 18:30:00", std::nullopt},
      {"2021:07:04 18:30:00:00", std::nullopt},
      {"2021:07:04 +:30:00", std::nullopt},
      {"2021:07:04 18:3O:00", std::nullopt},
      {"2021:07:04  18:30:00", std::nullopt},  // the time part starts after the first space
      {"99999999999999999999:01:01 00:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals keeps "no time" distinct from a time of 0, the epoch itself.
    EXPECT_EQ(parse_exif_datetime(c.text), c.want);
  }
}

TEST(DaysFromCivil, KnownDates) {
  struct Case {
    int64_t y, m, d, want;
  };
  // Days are counted from 1 January 1970 and go negative before it. The year -400 lies one full
  // 400-year cycle, 146097 days, before year 0. The day is not checked against the month: 17958 *
  // 86400 plus ten hours is the 1551607200 expected for 31 February 2019 elsewhere.
  const Case cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},      {2000, 3, 1, 11017}, {2000, 2, 29, 11016},
      {1, 1, 1, -719162},   {9999, 12, 31, 2932896}, {0, 3, 1, -719468},  {-400, 3, 1, -719468 - 146097},
      {2019, 2, 31, 17958},  // 3 March 2019
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.want);
  }
}

// Real files: the containers, and the fixtures the exiftool writer makes.
class ExifFiles : public ::testing::Test {
 protected:
  // Writes one small image per entry (its container told by the name's
  // extension) and tags them all in one exiftool run.
  void images(const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
    std::vector<std::string> exif = {"exiftool"};
    std::map<std::string, std::string> blanks;  // one blank image per container
    for (const auto& [name, tags] : files) {
      // Each name needs a dot: without one, rfind gives npos and substr throws.
      const std::string ext = name.substr(name.rfind('.'));
      if (!blanks.count(ext)) {
        blanks[ext] = dir_ / ("blank" + ext);
        testing::run_tool({"convert", "-size", "8x8", "xc:gray", blanks[ext]});
      }
      // copy_file throws when the target exists, so names must differ within a test and must not
      // be "blank" plus an extension.
      std::filesystem::copy_file(blanks[ext], dir_ / name);
      // Skipping here, before the separator is added, keeps an untagged file from leaving an empty
      // command behind.
      if (tags.empty()) continue;
      // More than one argument means an earlier file was added. -execute ends that file's command,
      // so its tags are not applied to this one.
      if (exif.size() > 1) exif.push_back("-execute");
      exif.insert(exif.end(), tags.begin(), tags.end());
      exif.push_back(dir_ / name);
    }
    // -common_args must come last: what follows it applies to every command split off by -execute.
    // -n makes exiftool take values raw, and -overwrite_original leaves no backup copies.
    for (const char* a : {"-common_args", "-q", "-q", "-n", "-overwrite_original"}) exif.push_back(a);
    // Six is the program name plus these five options, meaning that no file had tags and there is
    // nothing to run.
    if (exif.size() > 6) testing::run_tool(exif);
  }
  testing::TempDir dir_;
};

TEST_F(ExifFiles, ReadsEveryContainer) {
  const std::vector<std::string> south = {"-GPSLatitude=33.8688", "-GPSLatitudeRef=S", "-GPSLongitude=151.2093",
                                          "-GPSLongitudeRef=E", "-DateTimeOriginal=2021:07:04 18:30:00"};
  const std::vector<std::string> names = {"s.jpg", "s.png", "s.webp", "s.tif"};
  std::vector<std::pair<std::string, std::vector<std::string>>> files;
  for (const auto& n : names) files.emplace_back(n, south);
  images(files);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const PhotoMetadata m = read_exif_metadata(dir_ / name);
    ASSERT_TRUE(m.latitude && m.longitude);
    // The latitude was given as a positive number, so the minus sign can come only from the S
    // reference. The tolerance is wider than for hand-built blocks because the writer turns the
    // decimal into rationals.
    EXPECT_NEAR(*m.latitude, -33.8688, 1e-6);
    EXPECT_NEAR(*m.longitude, 151.2093, 1e-6);
    EXPECT_EQ(m.captured_unix, 1625423400);
  }
}

// A real JPEG whose EXIF is the given TIFF block, spliced in as the APP1
// segment right after the start of image.
std::string jpeg_with_block(const std::string& jpeg, const std::string& tiff) {
  // The length of 6 keeps both NULs that end the Exif marker.
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length counts its own two bytes but not the marker. It is big-endian even
  // when the TIFF block is not, and must fit 16 bits. A 178-byte block gives 178 + 6 + 2 = 186,
  // written as 00 BA.
  const size_t len = payload.size() + 2;
  std::string app1 = "\xff\xe1";
  app1 += static_cast<char>(len >> 8);
  app1 += static_cast<char>(len & 0xff);
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

TEST_F(ExifFiles, APhoneJpegWithSignedRationalGpsKeepsItsPosition) {
  images({{"plain.jpg", {}}});
  Tiff t;
  // The seconds are 1200/100 = 12, so the latitude is 60 + 10/60 + 12/3600, or 60.17 degrees.
  t.gps = {t.ascii(LAT_REF, "N"), t.rationals(LAT, {{60, 1}, {10, 1}, {1200, 100}}, SRATIONAL),
           t.ascii(LON_REF, "E"), t.rationals(LON, {{24, 1}, {56, 1}, {0, 1}}, SRATIONAL)};
  t.exif = {t.ascii(DATE_TIME_ORIGINAL, "2008:10:11 12:13:14")};
  const std::string phone = dir_ / "nokia.jpg";
  testing::write_file(phone, jpeg_with_block(testing::read_file(dir_ / "plain.jpg"), t.build()));
  const PhotoMetadata m = read_exif_metadata(phone);
  ASSERT_TRUE(m.latitude && m.longitude);
  EXPECT_NEAR(*m.latitude, 60 + 10 / 60.0 + 12 / 3600.0, 1e-9);
  EXPECT_NEAR(*m.longitude, 24 + 56 / 60.0, 1e-9);
  EXPECT_EQ(m.captured_unix, 1223727194);
}

TEST_F(ExifFiles, EdgeCasesFromTheWriter) {
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    PhotoMetadata want;
  };
  // An empty want means that position and time are both absent; otherwise the order is latitude,
  // longitude, capture time.
  const std::vector<Case> cases = {
      {"null-island.jpg", {"-GPSLatitude=0", "-GPSLatitudeRef=N", "-GPSLongitude=0", "-GPSLongitudeRef=E"}, {}},
      {"latitude-91.jpg", {"-GPSLatitude=91", "-GPSLatitudeRef=N", "-GPSLongitude=10", "-GPSLongitudeRef=E"}, {}},
      {"lower-case-s.jpg",
       {"-GPSLatitude=10", "-GPSLatitudeRef=s", "-GPSLongitude=20", "-GPSLongitudeRef=E"},
       {-10.0, 20.0, std::nullopt}},
      {"february-31.jpg", {"-DateTimeOriginal=2019:02:31 10:00:00"}, {std::nullopt, std::nullopt, 1551607200}},
      {"all-zero-original.jpg", {"-DateTimeOriginal=0000:00:00 00:00:00", "-ModifyDate=2008:02:29 12:00:00"}, {}},
      {"date-time-alone.jpg", {"-ModifyDate=2008:02:29 12:00:00"}, {std::nullopt, std::nullopt, 1204286400}},
      {"no-exif.jpg", {}, {}},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> files;
  for (const auto& c : cases) files.emplace_back(c.name, c.tags);
  images(files);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_exif_metadata(dir_ / c.name), c.want);
  }
  // A file that cannot be opened gives empty metadata, the same answer as a photo without EXIF.
  EXPECT_EQ(read_exif_metadata(dir_ / "missing.jpg"), PhotoMetadata{});
  // The segment claims 0x40 = 64 bytes, but the file ends after 16. The literal is split because
  // the E of "Exif" is a hex digit and would be read as part of \x40; the explicit length keeps
  // the NULs.
  testing::write_file(dir_ / "cut.jpg", std::string("\xff\xd8\xff\xe1\x00\x40"
                                                    "Exif\0\0II*\0",
                                                    16));
  EXPECT_EQ(read_exif_metadata(dir_ / "cut.jpg"), PhotoMetadata{});
}

}  // namespace
}  // namespace tessiva::app
