// The gallery's filter parsing, the pages it selects, and the catalog totals.
#include "app/library/library.h"

#include <gtest/gtest.h>

#include "app/runtime/dispatch.h"
#include "support/library.h"
#include "support/local_time.h"
#include "support/catalog_access.h"

namespace tessiva::app {
namespace {

using core::MediaKind;
using core::MediaStatus;
using tessiva::testing::Library;
using tessiva::testing::local_noon;
using tessiva::testing::reply;

// Checks the gallery filter in two steps, first how a text becomes a filter and then which rows
// that filter selects from a small library. The parse table needs no catalog; the page table feeds
// parsed filters to list_media_page and compares ids in order. A last test reads the catalog
// totals through the command table. Unknown texts select everything, while a date without a dash
// selects nothing, and both tables hold to that difference.
TEST(MediaFilterParse, Table) {
  using K = MediaFilter::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    K kind;
    std::string a, b;  // album id, or year and month
  };
  // Words match exactly, with case. A date splits at its first dash only, so "2024-05-17" gives
  // year "2024" and month "05-17", and no digits are checked or padded.
  const Case cases[] = {
      {"null", std::nullopt, K::All, "", ""},
      {"image", "image", K::OfKind, "", ""},
      {"capital image", "Image", K::All, "", ""},
      {"plural", "images", K::All, "", ""},
      {"empty", "", K::All, "", ""},
      {"gps", "gps", K::Geotagged, "", ""},
      {"GPS", "GPS", K::All, "", ""},
      {"failed", "failed", K::Failed, "", ""},
      {"album", "album:alb_0123456789abcdef", K::Album, "alb_0123456789abcdef", ""},
      {"album empty id", "album:", K::Album, "", ""},
      {"date", "date:2024-05", K::Month, "2024", "05"},
      {"date one-digit month", "date:2024-5", K::Month, "2024", "5"},
      {"date with day", "date:2024-05-17", K::Month, "2024", "05-17"},
      {"date without dash", "date:2024", K::Nothing, "", ""},
      {"date alone", "date:", K::Nothing, "", ""},
      {"unknown", "whatever", K::All, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaFilter f = MediaFilter::parse(c.text);
    EXPECT_EQ(f.kind, c.kind);
    // Album and month values are compared only for the kind that uses them; for other kinds the
    // test makes no promise about them.
    if (c.kind == K::Album) {
      EXPECT_EQ(f.album_id, c.a);
    }
    if (c.kind == K::Month) {
      EXPECT_EQ(f.year, c.a);
      EXPECT_EQ(f.month, c.b);
    }
  }
}

TEST(MediaFilterPages, SelectTheRightRows) {
  Library lib;
  // The rows are added in an order that is neither oldest nor newest first, so a page in insertion
  // order would fail both unfiltered cases.
  const auto img_may = lib.add_item("/m/a.jpg", MediaKind::Image, MediaStatus::Done, local_noon(2024, 5, 3));
  const auto vid_june = lib.add_item("/m/b.mp4", MediaKind::Video, MediaStatus::Error, local_noon(2024, 6, 3));
  const auto aud = lib.add_item("/m/c.mp3", MediaKind::Audio, MediaStatus::Pending, local_noon(2023, 1, 3));
  auto cat = lib.cat();
  // Coordinates are written straight into the table, and only for the image, which makes it the
  // one row "gps" may return.
  ASSERT_TRUE(
      core::CatalogAccess::db(cat).run("UPDATE media SET gps_lat = 1.5, gps_lon = 2.5 WHERE id = ?1", img_may).ok());
  auto album = cat.create_album("trip", 1);
  ASSERT_TRUE(album.ok());
  ASSERT_TRUE(cat.add_to_album(album->id, {aud}, 2).ok());

  struct Case {
    const char* name;
    std::optional<std::string> filter;
    bool oldest_first;
    std::vector<std::string> want;
  };
  // "2024-5" parses as a month but finds nothing, because the month is matched as the text "05".
  // An empty album id is likewise an empty page and not an error.
  const Case cases[] = {
      {"null oldest first", std::nullopt, true, {aud, img_may, vid_june}},
      {"null newest first", std::nullopt, false, {vid_june, img_may, aud}},
      {"image", "image", false, {img_may}},
      {"date two-digit month", "date:2024-05", false, {img_may}},
      {"date one-digit month", "date:2024-5", false, {}},
      {"date without dash", "date:2024", false, {}},
      {"album", "album:" + album->id, false, {aud}},
      {"album empty id", "album:", false, {}},
      {"gps", "gps", false, {img_may}},
      {"failed ignores oldest first", "failed", true, {vid_june}},
      {"unknown text", "Video", false, {vid_june, img_may, aud}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at offset 0, and -1 sets no limit, so each case sees its whole selection.
    auto rows = list_media_page(cat, MediaFilter::parse(c.filter), c.oldest_first, 0, -1);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want);
  }
}

TEST(CatalogStats, EightTotalsInOrder) {
  Library lib;
  // Comparing the raw text fixes the key order too, and shows that an empty library reports zeros
  // rather than nulls.
  EXPECT_EQ(reply(*lib.st, "catalog_stats", "{}"),
            R"({"total":0,"pending":0,"done":0,"error":0,"geotagged":0,"images":0,"videos":0,"audios":0})");
  lib.add_item("/m/a.jpg", MediaKind::Image, MediaStatus::Done);
  lib.add_item("/m/b.mp4", MediaKind::Video, MediaStatus::Error);
  // Each item counts in the total, once by status and once by kind.
  EXPECT_EQ(reply(*lib.st, "catalog_stats", "{}"),
            R"({"total":2,"pending":0,"done":1,"error":1,"geotagged":0,"images":1,"videos":1,"audios":0})");
}

}  // namespace
}  // namespace tessiva::app
