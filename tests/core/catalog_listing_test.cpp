// Pages, calendar, on-this-day, map points, selections, duplicates and totals.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "support/catalog.h"

using namespace tessiva;
using namespace tessiva::core;
using namespace tessiva::testing;

namespace {

// The largest 64-bit value, passed as an offset and as a limit. With offset 5 the plain sum offset
// + limit would overflow, so these cases check that huge arguments still give an ordinary page.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// 2024-03-01 02:00 UTC: 29 February in New York, 1 March in Tokyo.
constexpr int64_t kLeapEvening = 1709258400;
// 2024-02-29 20:00 UTC: 29 February in New York, 1 March 05:00 in Tokyo.
constexpr int64_t kLeapDay = 1709236800;
// 2023-03-01 12:00 UTC: 1 March in both zones.
constexpr int64_t kMarch2023 = 1677672000;

class Listing : public CatalogTest {
 protected:
  // Effective times, by rowid: a 100 (captured), b 300 (modified), c 200
  // (created), d none, e 300 (captured; ties with b), f none, g 50 (captured wins
  // over a later modification).
  void add_timeline() {
    // The order of these calls is part of the data: it sets the rowids, and those decide between b
    // and e, which share time 300, and between d and f, which have none.
    add({.id = "a", .captured = 100});
    // The modification time wins over the creation time; with 10 in place of 300, b would sort
    // behind g.
    add({.id = "b", .kind = "video", .created = 10, .modified = 300});
    add({.id = "c", .created = 200});
    add({.id = "d", .kind = "video"});
    add({.id = "e", .modified = 5, .captured = 300});
    add({.id = "f"});
    // If the modification time of 1000 counted, g would lead the newest-first listing instead of
    // closing its dated part.
    add({.id = "g", .modified = 1000, .captured = 50});
  }
};

}  // namespace

// The two full orders are exact mirrors, ties and undated rows included. Newest first gives e and
// b (300), c (200), a (100), g (50), then f and d; reading that backwards gives the oldest-first
// case.
TEST_F(Listing, PagesOrderByEffectiveTimeThenInsertion) {
  add_timeline();
  struct Case {
    const char* name;
    // Empty lists every kind.
    std::optional<MediaKind> kind;
    bool oldest_first;
    // The offset is applied after sorting and filtering. Offset 2 with limit 3 skips e and b and
    // returns c, a, g.
    int64_t offset, limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"newest first; undated last, later insert first", {}, false, 0, -1, {"e", "b", "c", "a", "g", "f", "d"}},
      {"oldest first; undated first, earlier insert first", {}, true, 0, -1, {"d", "f", "g", "a", "c", "b", "e"}},
      {"one kind", MediaKind::Video, false, 0, -1, {"b", "d"}},
      {"one kind oldest first", MediaKind::Video, true, 0, -1, {"d", "b"}},
      {"kind with no items", MediaKind::Audio, false, 0, -1, {}},
      {"middle page", {}, false, 2, 3, {"c", "a", "g"}},
      {"limit zero", {}, false, 0, 0, {}},
      {"limit far beyond the end", {}, false, 5, kMax, {"f", "d"}},
      {"any negative limit is no limit", {}, false, 6, -7, {"d"}},
      {"offset past the end", {}, false, 7, 10, {}},
      {"huge offset", {}, false, kMax, 10, {}},
      {"negative offset counts as none", {}, false, -3, 2, {"e", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cat().list_media(c.kind, c.oldest_first, c.offset, c.limit);
    // The assertion has to come before the dereference below, since a failed result holds an error
    // and no rows.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ids_of(*r), c.want);
  }
}

// Deep pages of a large library are read from its other end; each must hold
// exactly the rows of the same slice of the whole listing, ties and undated
// rows included.
TEST_F(Listing, DeepPagesAreSlicesOfTheWholeListing) {
  // The first capture times fall on 1 June 2015 at 00:00 UTC, so in a zone behind UTC they would
  // belong to May and drop out of the month view.
  ScopedTimeZone tz("UTC");
  // 32,000 rows in June 2015 with many equal times, one in eight a video and
  // one in 22 undated.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 31999) "
      "INSERT INTO media(id, source, kind, path, filename, bytes, captured_unix, modified_unix, status, "
      "updated_unix) SELECT printf('i%05d', i), 'local', CASE WHEN i % 8 = 0 THEN 'video' ELSE 'image' END, "
      "'/lib/' || i || '.jpg', i || '.jpg', 1, "
      "CASE WHEN i % 11 = 0 THEN NULL ELSE 1433116800 + (i % 977) * 600 END, "
      "CASE WHEN i % 22 = 0 THEN NULL ELSE 1433120400 END, 'pending', 0 FROM n");
  // Puts three different listings behind one signature, (oldest first, offset, limit), so that the
  // same slice checks run on each. The 32,000 rows share at most 977 capture times, so about 33
  // rows tie at each time and page edges regularly fall inside a tie.
  struct View {
    const char* name;
    std::function<Result<std::vector<MediaRow>>(bool, int64_t, int64_t)> page;
  };
  const View views[] = {
      {"all", [&](bool oldest, int64_t off, int64_t lim) { return cat().list_media({}, oldest, off, lim); }},
      {"images",
       [&](bool oldest, int64_t off, int64_t lim) { return cat().list_media(MediaKind::Image, oldest, off, lim); }},
      {"one month", [&](bool oldest, int64_t off,
                        int64_t lim) { return cat().list_media_in_month("2015", "06", oldest, off, lim); }},
  };
  for (const auto& v : views) {
    for (bool oldest : {false, true}) {
      // The unlimited read is the reference for all pages of this view and direction. This test
      // therefore proves that pages agree with the whole listing; that the order itself is right
      // is checked by the small timeline test.
      auto whole = v.page(oldest, 0, -1);
      ASSERT_TRUE(whole) << whole.error().text();
      const auto all = ids_of(*whole);
      const auto total = static_cast<int64_t>(all.size());
      ASSERT_GT(total, 20000 + 500);  // deep enough for the last pages to be read from the end
      // The offsets walk up to the end and past it. With limit 500, total - 500 ends exactly on
      // the last row, total - 123 gives a short page of 123 rows, and total and total + 5 give
      // nothing.
      for (int64_t offset : {int64_t(20000), total / 2 + 1, total - 500, total - 123, total - 1, total, total + 5}) {
        for (int64_t limit : {int64_t(500), int64_t(0), kMax}) {
          SCOPED_TRACE(std::string(v.name) + (oldest ? ", oldest first" : ", newest first") + ", offset " +
                       std::to_string(offset) + ", limit " + std::to_string(limit));
          auto r = v.page(oldest, offset, limit);
          ASSERT_TRUE(r) << r.error().text();
          // Clamped so that an offset past the end yields an empty range instead of an iterator
          // beyond the vector.
          const auto from = std::min(offset, total);
          // The unlimited case is split off because from + kMax would overflow. For the 28,000
          // images, offset 27,877 and limit 500 give min(28,000, 28,377) = 28,000, so 123 ids are
          // expected.
          const auto to = limit == kMax ? total : std::min(total, from + limit);
          EXPECT_EQ(ids_of(*r), std::vector<std::string>(all.begin() + from, all.begin() + to));
        }
      }
    }
  }
}

// The rows of a page of hits come in the order of the ids given, ids without
// a row left out, cut to the number asked for; a row that cannot be read fails
// the read only when it is among those asked for.
TEST_F(Listing, RowsOfIdsKeepTheOrderGiven) {
  for (const char* id : {"a", "b", "c", "d"}) add({.id = id});
  // The row is stored without complaint; its kind tag is rejected only when the row is read.
  add({.id = "bad", .kind = "Photo"});
  struct Case {
    std::vector<std::string> ids;
    // Counts rows found, not ids looked at. For {d, x, bad, a} with 2, d is the first row, x has
    // none and takes no place, so bad is the second and its error fails the read. For {d, bad}
    // with 1 the read ends at d and succeeds.
    size_t max_rows;
    std::vector<std::string> want;
    // Null when the read should succeed; otherwise the exact error text, and the wanted ids are
    // not looked at.
    const char* error;
  };
  const Case cases[] = {
      {{"c", "a", "x", "d", "b"}, 10, {"c", "a", "d", "b"}, nullptr},
      {{"c", "a", "x", "d", "b"}, 2, {"c", "a"}, nullptr},
      {{"b", "b"}, 10, {"b", "b"}, nullptr},
      {{"d", "bad"}, 1, {"d"}, nullptr},
      {{"d", "x", "bad", "a"}, 2, {}, "unknown kind tag: Photo"},
      {{}, 5, {}, nullptr},
      {{"a"}, 0, {}, nullptr},
  };
  // The whole rows and the card rows, read alike.
  auto check = [](const auto& r, const Case& c) {
    // An ASSERT in this lambda returns from the lambda only, so a failure in one read does not
    // keep the other read or the later cases from running.
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      return;
    }
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> got;
    for (const auto& row : *r) got.push_back(row.id);
    EXPECT_EQ(got, c.want);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids) + " max " + std::to_string(c.max_rows));
    // Both reads get the same expectations, so a change to the order, the cut or the error
    // handling of one must be made in the other too.
    check(cat().media_rows_of(c.ids, c.max_rows), c);
    check(cat().card_rows_of(c.ids, c.max_rows), c);
  }
}

// A card row is read by the rules of the whole row: the first unreadable
// column in column order, then the tags in the order source, kind, status;
// the failure text of an item is read only when it failed.
TEST_F(Listing, CardRowsReadAsTheWholeRowDoes) {
  // The status starts as error so that the case with a blob in the error column reaches that
  // column; for other statuses it is not read.
  add({.id = "ok", .status = "error"});
  struct Case {
    const char* name;
    const char* sql;  // run on row "ok" before the read
    // Null when the row should still be readable.
    const char* want_error;
  };
  // Two stages show in these cases: the columns are checked for their storage type first, and the
  // tags are interpreted after that. So a blob path is reported even though the kind tag in the
  // same row is also unknown.
  const Case cases[] = {
      {"unknown source and kind: the source first", "UPDATE media SET source = 'cloud', kind = 'Image'",
       "unknown source tag: cloud"},
      {"unknown kind", "UPDATE media SET kind = 'Image'", "unknown kind tag: Image"},
      {"unknown status", "UPDATE media SET status = 'Done'", "unknown status tag: Done"},
      {"a blob path before a bad tag", "UPDATE media SET path = x'00', kind = 'Image'", "sqlite: column path is not text"},
      {"a blob description", "UPDATE media SET description = x'02'", "sqlite: column description is not text"},
      {"a text capture time", "UPDATE media SET captured_unix = 'soon'", "sqlite: column captured_unix is not an integer"},
      {"a blob error on a failed item", "UPDATE media SET error = x'01'", "sqlite: column error is not text"},
      {"a blob error on a done item is never read", "UPDATE media SET status = 'done', error = x'01'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages the same row, so its update is wrapped in a savepoint and undone before
    // the next case. Otherwise the errors would pile up and an earlier one would hide the one
    // under test.
    ASSERT_TRUE(db().exec("SAVEPOINT card_case"));
    ASSERT_TRUE(db().exec(c.sql));
    auto r = cat().card_rows_of(std::vector<std::string>{"ok"}, 1);
    if (c.want_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want_error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->size(), 1u);
      // The column does hold a blob here, but for a done item the field stays empty instead of
      // failing the read.
      EXPECT_EQ(r->front().error, std::nullopt);
    }
    // ROLLBACK TO undoes the update but leaves the savepoint open; RELEASE is needed to close it,
    // or the savepoints would nest from case to case.
    ASSERT_TRUE(db().exec("ROLLBACK TO card_case; RELEASE card_case"));
  }
}

// The three times are 1, 2 and 3, so a capture time taken from the wrong column shows at once. The
// coordinates are exact binary fractions, which makes plain equality on them sound.
TEST_F(Listing, RowsCarryEveryColumn) {
  add({.id = "x",
       .kind = "audio",
       .path = "/m/x.wav",
       .filename = "x.wav",
       .bytes = -5,
       .created = 1,
       .modified = 2,
       .captured = 3,
       .status = "error",
       .lat = 1.5,
       .lon = -2.25,
       .description = "d"});
  auto r = cat().list_media(std::nullopt, false, 0, -1);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const MediaRow& m = r->front();
  EXPECT_EQ(m.kind, MediaKind::Audio);
  EXPECT_EQ(m.path, "/m/x.wav");
  EXPECT_EQ(m.bytes, 0u);  // stored -5
  EXPECT_EQ(m.captured_unix, 3);
  EXPECT_EQ(m.status, MediaStatus::Error);
  EXPECT_EQ(m.gps_lon, -2.25);
  EXPECT_EQ(m.description, "d");
  // The transcript was never set, and a missing text reads as no value, not as an empty string.
  EXPECT_FALSE(m.transcript);
}

TEST_F(Listing, FailedAndGeotaggedPagesAreNewestFirst) {
  add({.id = "old_err", .captured = 10, .status = "error", .attempts = 1});
  // Three attempts do not take an item out of the failed listing; only its status counts.
  add({.id = "given_up", .captured = 30, .status = "error", .attempts = 3});
  add({.id = "done", .captured = 20, .status = "done", .lat = 1, .lon = 2});
  // The newest item of all, yet absent from the geotagged results, because a position needs both
  // coordinates.
  add({.id = "lat_only", .captured = 40, .lat = 5});
  // Latitude 0 and longitude 0 are a real position. A filter that tested for non-zero values
  // instead of present ones would lose this row.
  add({.id = "zero", .captured = 5, .status = "error", .lat = 0, .lon = 0});

  auto failed = cat().list_failed_media(0, -1);
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(ids_of(*failed), (std::vector<std::string>{"given_up", "old_err", "zero"}));
  auto failed_page = cat().list_failed_media(1, 1);
  ASSERT_TRUE(failed_page);
  EXPECT_EQ(ids_of(*failed_page), std::vector<std::string>{"old_err"});

  auto geo = cat().list_geotagged_media(0, -1);
  ASSERT_TRUE(geo) << geo.error().text();
  EXPECT_EQ(ids_of(*geo), (std::vector<std::string>{"done", "zero"}));

  // The map points must pick the same items in the same order as the geotagged listing: done (20)
  // before zero (5).
  auto points = cat().geo_points();
  ASSERT_TRUE(points) << points.error().text();
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[0].id, "done");
  EXPECT_EQ((*points)[0].filename, "done.jpg");
  EXPECT_EQ((*points)[0].gps_lat, 1.0);
  EXPECT_EQ((*points)[0].gps_lon, 2.0);
  EXPECT_EQ((*points)[1].id, "zero");
}

// One bad row fails the read as a whole. The good row sorts first, but it is not handed back as a
// partial listing.
TEST_F(Listing, UnreadableRowsFailTheWholeListing) {
  add({.id = "good", .captured = 30});
  add({.id = "bad_kind", .kind = "Image", .captured = 20});
  auto r = cat().list_media(std::nullopt, false, 0, -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown kind tag: Image");

  // A storage failure in a later row is reported before the earlier tag failure.
  exec(
      "INSERT INTO media(id, source, kind, path, filename, bytes, captured_unix) "
      "VALUES ('n', 'local', 'image', X'2F61', 'n.jpg', 1, 10)");
  r = cat().list_media(std::nullopt, false, 0, -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Sqlite) << r.error().text();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the rest of the message is left open.
  EXPECT_EQ(r.error().text().rfind("sqlite: ", 0), 0u);
}

// The rows are stored once and only the zone changes between cases, so the month of an item has to
// be worked out at read time. The same two items count for February in New York and for March in
// Tokyo, while the undated one is in no month.
TEST_F(Listing, CalendarFollowsTheLocalZone) {
  add({.id = "evening", .captured = kLeapEvening});
  add({.id = "day", .captured = kLeapDay});
  add({.id = "y2023", .modified = kMarch2023});
  add({.id = "undated"});

  struct Case {
    const char* tz;
    // Year, month and item count, newest month first.
    std::vector<std::tuple<std::string, std::string, int64_t>> months;
    std::vector<std::string> feb_2024, mar_2024;
  };
  const Case cases[] = {
      {"America/New_York", {{"2024", "02", 2}, {"2023", "03", 1}}, {"evening", "day"}, {}},
      {"Asia/Tokyo", {{"2024", "03", 2}, {"2023", "03", 1}}, {}, {"evening", "day"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    auto months = cat().months_present();
    ASSERT_TRUE(months) << months.error().text();
    std::vector<std::tuple<std::string, std::string, int64_t>> got;
    for (const auto& m : *months) got.emplace_back(m.year, m.month, m.count);
    EXPECT_EQ(got, c.months);

    auto feb = cat().list_media_in_month("2024", "02", false, 0, -1);
    ASSERT_TRUE(feb) << feb.error().text();
    EXPECT_EQ(ids_of(*feb), c.feb_2024);
    auto mar = cat().list_media_in_month("2024", "03", false, 0, -1);
    ASSERT_TRUE(mar) << mar.error().text();
    EXPECT_EQ(ids_of(*mar), c.mar_2024);

    // Asks for whichever 2024 month holds both items in this zone: 02 in New York, 03 in Tokyo.
    // The id set has to agree with the month page above.
    auto ids = cat().month_item_ids("2024", c.feb_2024.empty() ? "03" : "02");
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, (std::unordered_set<std::string>{"evening", "day"}));
  }
}

TEST_F(Listing, MonthEdgesInTheFarthestZones) {
  // One second either side of local midnight at a month's edge, in the zones
  // furthest ahead of and behind UTC.
  add({.id = "feb_end_kiri", .captured = 1709200799});    // 2024-02-29 09:59:59 UTC
  // Exactly midnight on 1 March at UTC+14; the row before it is 23:59:59 on 29 February there.
  add({.id = "mar_start_kiri", .captured = 1709200800});  // 2024-02-29 10:00:00 UTC
  add({.id = "mar_end_pago", .captured = 1711969199});    // 2024-04-01 10:59:59 UTC
  // Exactly midnight on 1 April at UTC-11; the row before it is 23:59:59 on 31 March there.
  add({.id = "apr_start_pago", .captured = 1711969200});  // 2024-04-01 11:00:00 UTC
  using Ids = std::vector<std::string>;
  struct Case {
    const char* tz;
    Ids feb, mar, apr;
  };
  // Each zone splits its own pair and keeps the other pair together. In Kiritimati both late items
  // are already on 2 April, at about 01:00; in Pago Pago both early items are still on 28
  // February, at about 23:00.
  const Case cases[] = {
      {"Pacific/Kiritimati", {"feb_end_kiri"}, {"mar_start_kiri"}, {"apr_start_pago", "mar_end_pago"}},
      {"Pacific/Pago_Pago", {"mar_start_kiri", "feb_end_kiri"}, {"mar_end_pago"}, {"apr_start_pago"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    // The first element has to spell out std::pair, because the element type of the list cannot be
    // deduced from the bare braces that follow.
    for (const auto& [month, want] : {std::pair{"02", c.feb}, {"03", c.mar}, {"04", c.apr}}) {
      SCOPED_TRACE(month);
      auto page = cat().list_media_in_month("2024", month, false, 0, -1);
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_EQ(ids_of(*page), want);
      auto ids = cat().month_item_ids("2024", month);
      ASSERT_TRUE(ids) << ids.error().text();
      // Compared as a set, since the ids of a month carry no order.
      EXPECT_EQ(*ids, std::unordered_set<std::string>(want.begin(), want.end()));
    }
  }
}

// Year and month are matched as texts of four and two digits. "3" or "23" finds nothing, and that
// is a successful empty result, not an error.
TEST_F(Listing, MonthPagesAndIdsNeedTwoDigitTexts) {
  ScopedTimeZone tz("UTC");
  add({.id = "m", .captured = kMarch2023});
  // Dated by its creation time, one minute after m, so it comes first when the newest leads.
  add({.id = "m2", .created = kMarch2023 + 60});
  struct Case {
    const char* year;
    const char* month;
    bool oldest_first;
    int64_t offset, limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"2023", "03", false, 0, -1, {"m2", "m"}}, {"2023", "03", true, 0, -1, {"m", "m2"}},
      {"2023", "03", false, 1, 5, {"m"}},        {"2023", "03", false, 0, 0, {}},
      {"2023", "3", false, 0, -1, {}},           {"23", "03", false, 0, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.year) + "-" + c.month);
    auto r = cat().list_media_in_month(c.year, c.month, c.oldest_first, c.offset, c.limit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ids_of(*r), c.want);
  }
  auto none = cat().month_item_ids("2023", "3");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Listing, MonthIdsPassOnUnreadableRows) {
  // The set scopes a search; a short set would silently hide items.
  ScopedTimeZone tz("UTC");
  add({.id = "ok", .captured = kMarch2023});
  // The id is a blob instead of text, and the capture time equals kMarch2023, so the unreadable
  // row lies inside the month asked for.
  exec(
      "INSERT INTO media(id, source, kind, path, filename, bytes, captured_unix) "
      "VALUES (X'00FF', 'local', 'image', '/b', 'b', 1, 1677672000)");
  auto r = cat().month_item_ids("2023", "03");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Sqlite) << r.error().text();
}

TEST_F(Listing, OnThisDayLeavesOutTheCurrentYear) {
  add({.id = "evening", .captured = kLeapEvening});
  add({.id = "day", .captured = kLeapDay});
  add({.id = "y2023", .modified = kMarch2023});
  add({.id = "undated"});

  struct Case {
    const char* tz;
    // The year is the one to leave out, not the one to search.
    const char *month, *day, *year;
    // Bounds the items only. With limit 1 in Tokyo a single item comes back, but the year counts
    // are still 2 for 2024 and 1 for 2023.
    int64_t limit;
    std::vector<std::string> items;
    std::vector<std::pair<std::string, int64_t>> years;
  };
  // The day is the local one. For 1 March, Tokyo finds all three dated items, but New York only
  // y2023, since its two others fall on 29 February. Leaving out 2024 in Tokyo removes evening and
  // day from the items and 2024 from the years.
  const Case cases[] = {
      {"Asia/Tokyo", "03", "01", "2025", -1, {"evening", "day", "y2023"}, {{"2024", 2}, {"2023", 1}}},
      {"Asia/Tokyo", "03", "01", "2025", 1, {"evening"}, {{"2024", 2}, {"2023", 1}}},
      {"Asia/Tokyo", "03", "01", "2024", -1, {"y2023"}, {{"2023", 1}}},
      {"America/New_York", "03", "01", "2025", -1, {"y2023"}, {{"2023", 1}}},
      {"America/New_York", "02", "29", "2028", -1, {"evening", "day"}, {{"2024", 2}}},
      {"America/New_York", "02", "28", "2028", -1, {}, {}},
      {"Asia/Tokyo", "3", "1", "2025", -1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.month + "-" + c.day + " not " + c.year);
    ScopedTimeZone tz(c.tz);
    auto items = cat().on_this_day_items(c.month, c.day, c.year, c.limit);
    ASSERT_TRUE(items) << items.error().text();
    EXPECT_EQ(ids_of(*items), c.items);
    auto years = cat().on_this_day_years(c.month, c.day, c.year);
    ASSERT_TRUE(years) << years.error().text();
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& y : *years) got.emplace_back(y.year, y.count);
    EXPECT_EQ(got, c.years);
  }
}

TEST_F(Listing, TodayIsTheLocalDate) {
  // The two zones are 25 hours apart, so their dates differ at every moment; an answer taken from
  // UTC could be right in at most one of them.
  for (const char* zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago"}) {  // UTC+14 and UTC-11
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    auto local = [] {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char buf[16];
      std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
      return std::string(buf);
    };
    // The date is taken before and after the call, because midnight may pass in between; either
    // date is then accepted.
    std::string before = local();
    auto r = cat().today_local();
    std::string after = local();
    ASSERT_TRUE(r) << r.error().text();
    // Comparing with the strftime text also requires a four-digit year and zero-padded month and
    // day, the form the on-this-day queries need.
    std::string got = r->year + "-" + r->month + "-" + r->day;
    EXPECT_TRUE(got == before || got == after) << got << " vs " << before;
  }
}

TEST_F(Listing, YearsComeFromTheUtcCreationTime) {
  ScopedTimeZone tz("Asia/Tokyo");
  // 1 January 2024 00:30 in Tokyo is still 2023 in UTC.
  add({.id = "newyear", .created = 1704036600});
  // Captured in 2019, file created in 2024.
  add({.id = "copied", .created = 1717200000, .captured = 1559347200});
  // Captured, but no creation time: no year.
  add({.id = "nocreated", .captured = 1559347200});
  // The Tokyo zone must have no effect here: newyear counts for 2023. The item copied counts for
  // 2024 despite its 2019 capture, and nocreated adds no 2019.
  auto all = cat().years_present(12);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, (std::vector<std::string>{"2024", "2023"}));
  // The argument is the largest number of years returned; the newest are kept.
  auto one = cat().years_present(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"2024"});
}

TEST_F(Listing, SelectionSizesAndAllPaths) {
  add({.id = "a", .path = "/p/a.jpg", .bytes = 10});
  add({.id = "b", .path = "/p/b.jpg", .bytes = -5});
  // The answer follows the ids given: an unknown id is left out, a repeated one is repeated. Four
  // ids with one unknown give three files, so positions in the result do not match positions in
  // the request.
  auto files = cat().files_of_items({"b", "forgotten", "a", "b"});
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].path, "/p/b.jpg");
  // The stored size is -5; negative sizes read as 0 because the field is unsigned.
  EXPECT_EQ((*files)[0].bytes, 0u);
  EXPECT_EQ((*files)[1].path, "/p/a.jpg");
  EXPECT_EQ((*files)[1].bytes, 10u);
  EXPECT_EQ((*files)[2].path, "/p/b.jpg");
  auto none = cat().files_of_items({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto paths = cat().all_item_paths();
  ASSERT_TRUE(paths) << paths.error().text();
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ((*paths)[0].id, "a");
  EXPECT_EQ((*paths)[0].path, "/p/a.jpg");
  EXPECT_EQ((*paths)[1].id, "b");
}

// A catalog without rows is a valid state: each query succeeds with an empty result.
TEST_F(Listing, EmptyCatalog) {
  auto page = cat().list_media(std::nullopt, false, 0, -1);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty());
  auto months = cat().months_present();
  ASSERT_TRUE(months);
  EXPECT_TRUE(months->empty());
  auto years = cat().years_present(12);
  ASSERT_TRUE(years);
  EXPECT_TRUE(years->empty());
  auto groups = cat().duplicate_groups(200);
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->empty());
  auto count = cat().duplicate_group_count();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  auto s = cat().stats();
  ASSERT_TRUE(s) << s.error().text();
  // In SQL a SUM over no rows is NULL, so it matters that each count comes out as 0 here.
  EXPECT_EQ(
      std::vector<int64_t>({s->total, s->pending, s->done, s->error, s->geotagged, s->images, s->videos, s->audios}),
      std::vector<int64_t>(8, 0));
}

// Status and kind each divide the rows completely: 1 + 2 + 2 = 5 and 2 + 2 + 1 = 5. Geotagged is
// 2, from rows 1 and 3; row 2 has only a latitude, and row 3 counts although it lies at 0, 0.
TEST_F(Listing, StatsCountEveryRowOnce) {
  add({.id = "1", .kind = "image", .status = "pending", .lat = 1, .lon = 2});
  add({.id = "2", .kind = "image", .status = "done", .lat = 1});
  add({.id = "3", .kind = "video", .status = "done", .lat = 0, .lon = 0});
  add({.id = "4", .kind = "audio", .status = "error"});
  add({.id = "5", .kind = "video", .status = "error"});
  auto s = cat().stats();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(
      std::vector<int64_t>({s->total, s->pending, s->done, s->error, s->geotagged, s->images, s->videos, s->audios}),
      std::vector<int64_t>({5, 1, 2, 2, 2, 2, 2, 1}));
}

namespace {

// Duplicates are confirmed by reading the files, so these tests need real files on disk as well as
// catalog rows.
class Duplicates : public CatalogTest {
 protected:
  // Writes a file under the test folder and catalogues it with the stored size
  // given (which need not be the file's real size).
  void file(const std::string& id, const std::string& rel, const std::string& contents, int64_t stored_bytes) {
    std::string path = dir_ / rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, destroyed at the end of the statement, so the contents are
    // flushed and the file closed before anything reads it.
    std::ofstream(path, std::ios::binary) << contents;
    add({.id = id, .path = path, .filename = std::filesystem::path(path).filename().string(), .bytes = stored_bytes});
  }
  // Catalogues a path without writing a file there, like an item whose file has since gone.
  void ghost(const std::string& id, const std::string& rel, int64_t stored_bytes) {
    std::string path = dir_ / rel;
    add({.id = id, .path = path, .filename = std::filesystem::path(path).filename().string(), .bytes = stored_bytes});
  }
  // Reduces groups to their ids, keeping the order of the groups and of the items within each, so
  // that a comparison checks both.
  std::vector<std::vector<std::string>> group_ids(const std::vector<DuplicateGroup>& groups) {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : groups) {
      std::vector<std::string> ids;
      for (const auto& i : g.items) ids.push_back(i.id);
      out.push_back(ids);
    }
    return out;
  }
};

}  // namespace

TEST_F(Duplicates, OnlyEqualContentsFormAGroup) {
  // Same name and size, two different pictures: two groups, never one.
  file("a1", "a/IMG.jpg", "hello", 5);
  file("b1", "B/IMG.jpg", "hello", 5);
  // Shares name and stored size with a1 and b1, so only the contents tell the two pairs apart.
  file("c1", "c/IMG.jpg", "world", 5);
  file("d1", "d/IMG.jpg", "world", 5);
  file("e1", "e/IMG.jpg", "other", 5);  // alone with its contents
  ghost("f1", "f/IMG.jpg", 5);          // missing file: cannot be confirmed
  // Three copies of another file rank first.
  file("p", "p/big.jpg", "same!", 5);
  file("q", "q/big.jpg", "same!", 5);
  file("r", "r/big.jpg", "same!", 5);
  // Same contents but different names, or a different stored size: no group.
  file("x", "x/one.jpg", "zzz", 3);
  file("y", "y/two.jpg", "zzz", 3);
  // The contents of s1 and s2 are equal; the stored sizes 3 and 4 alone keep them apart.
  file("s1", "s1/size.jpg", "abc", 3);
  file("s2", "s2/size.jpg", "abc", 4);

  auto groups = cat().duplicate_groups(200);
  ASSERT_TRUE(groups) << groups.error().text();
  // Items by path: upper-case "B/" sorts before "a/".
  EXPECT_EQ(group_ids(*groups), (std::vector<std::vector<std::string>>{{"p", "q", "r"}, {"b1", "a1"}, {"c1", "d1"}}));
  // Stops the test here if there are no groups, since front() on an empty vector is undefined.
  ASSERT_FALSE(groups->empty());
  EXPECT_EQ(groups->front().filename, "big.jpg");
  EXPECT_EQ(groups->front().bytes, 5);
  EXPECT_EQ(groups->front().items[0].path, dir_ / "p/big.jpg");

  auto count = cat().duplicate_group_count();
  ASSERT_TRUE(count) << count.error().text();
  // Counts confirmed groups. Name and size alone would give two candidates, IMG.jpg and big.jpg;
  // the contents split the first into two pairs and drop e1 and f1.
  EXPECT_EQ(*count, 3);
  // The limit counts groups, not items, so the first group comes back with all three of its
  // copies.
  auto first = cat().duplicate_groups(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(group_ids(*first), (std::vector<std::vector<std::string>>{{"p", "q", "r"}}));
  auto none = cat().duplicate_groups(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Duplicates, LargeFilesHashWhole) {
  // Equal for the first megabytes, different in the last byte.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  std::string other = big;
  other.back() = 'y';
  // All three get the stored size 1, so neither name nor size can separate them. Their real length
  // of 3,145,735 bytes is not a whole number of megabytes, which puts the differing byte in a
  // short final piece for any reader working in megabyte blocks.
  file("a", "a/v.mp4", big, 1);
  file("b", "b/v.mp4", other, 1);
  file("c", "c/v.mp4", big, 1);
  // A negative limit returns all groups. Had only the beginning of each file been compared, b
  // would have joined a and c.
  auto groups = cat().duplicate_groups(-1);
  ASSERT_TRUE(groups) << groups.error().text();
  EXPECT_EQ(group_ids(*groups), (std::vector<std::vector<std::string>>{{"a", "c"}}));
}
