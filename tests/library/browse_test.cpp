// Browsing queries, search hints and on this day through the command table, on
// rows written straight into the catalog with a pinned local time zone.
#include <ctime>

#include "support/library.h"
#include "support/local_time.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using testing::LibraryTest;
using testing::local_noon;
using testing::ScopedTimeZone;
using json = nlohmann::json;

// Runs the browsing commands on catalog rows whose dates, status and coordinates are chosen one by
// one. A Row is filled in by field name and inserted by the fixture's add(), after which a command
// is called and its JSON compared, often as raw text so that key order counts. The filter tests
// share six rows loaded in SetUp, and the others add their own. Dates are judged in the pinned
// Berlin zone except for the search hint years, which are UTC.
struct Row {
  std::string id;
  std::string kind = "image";
  // An unset value is stored as NULL, which is how a row without any date or with half a position
  // is made.
  std::optional<int64_t> created, modified, captured;
  std::string status = "pending";
  std::optional<double> lat, lon;
  std::optional<std::string> error;
};

class BrowseTest : public LibraryTest {
 protected:
  // Path and filename end in .jpg whatever the kind, so only the kind column can tell a video or
  // sound from an image. A failed insert ends this function but not the calling test, since
  // ASSERT_TRUE returns only from where it stands.
  void add(const Row& r) {
    auto res = core::CatalogAccess::db(cat()).run(
        "INSERT INTO media(id, source, kind, path, filename, bytes, created_unix, modified_unix, captured_unix, "
        "status, gps_lat, gps_lon, error, updated_unix) VALUES (?1, 'local', ?2, ?3, ?4, 7, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, 0)",
        r.id, r.kind, "/lib/" + r.id + ".jpg", r.id + ".jpg", r.created, r.modified, r.captured, r.status, r.lat, r.lon,
        r.error);
    ASSERT_TRUE(res) << res.error().text();
  }
  // Berlin is an hour ahead of UTC in winter and two in summer, so a date near
  // midnight UTC falls in another local month.
  ScopedTimeZone tz{"Europe/Berlin"};
};

constexpr int64_t MAR_10_2024 = 1710072000;       // noon UTC
constexpr int64_t MAR_31_2024_LATE = 1711927800;  // 23:30 UTC = 1 April 01:30 local
// Noon UTC on the day named, 13:00 in Berlin, so the local and the UTC month agree; the same goes
// for the next constant.
constexpr int64_t DEC_01_2023 = 1701432000;
constexpr int64_t JAN_01_2022 = 1641038400;

// Six rows that differ in the date field that is set, in status and in coordinates, so that each
// filter has something to leave out.
class FilterTest : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    // Has both dates; the capture time must win, or the modified time of 1 would put this row in
    // 1970.
    add({.id = "i1", .modified = 1, .captured = MAR_10_2024, .status = "done"});
    add({.id = "i2", .kind = "video", .modified = MAR_31_2024_LATE});
    add({.id = "i3", .kind = "audio", .created = DEC_01_2023});
    // The only row with no date at all: it sorts last and belongs to no month.
    add({.id = "i4", .status = "error", .lat = 1.5, .lon = 2.25, .error = "boom"});
    // Keeps an error text although its status is done, so it must not count as failed, and its
    // card must show a null error.
    add({.id = "i5", .captured = MAR_10_2024, .status = "done", .error = "old failure"});
    // Half a position, which must keep it off the map and out of the "gps" filter.
    add({.id = "i6", .modified = JAN_01_2022, .lat = 3.0});
  }
};

TEST_F(FilterTest, FilterItemIds) {
  auto album = cat().create_album("trip", 1);
  ASSERT_TRUE(album) << album.error().text();
  // The album is given i3 before i1 and an id that names no row; the result is still newest first
  // and without "gone".
  ASSERT_TRUE(cat().add_to_album(album->id, {"i3", "i1", "gone"}, 1));
  struct Case {
    std::string name;
    std::string payload;
    std::vector<std::string> want;
  };
  // Newest first by the date that counts for each row: 1 April local, twice 10 March, December
  // 2023, January 2022, then the undated one. i5 and i1 share the same second, and i5 comes first.
  const std::vector<std::string> all = {"i2", "i5", "i1", "i3", "i6", "i4"};
  const std::vector<Case> cases = {
      {"absent", "{}", all},
      {"null", R"({"filter":null})", all},
      {"empty text", R"({"filter":""})", all},
      {"kind with a capital", R"({"filter":"Image"})", all},
      {"unknown text", R"({"filter":"whatever"})", all},
      {"images", R"({"filter":"image"})", {"i5", "i1", "i6", "i4"}},
      {"videos", R"({"filter":"video"})", {"i2"}},
      {"audio", R"({"filter":"audio"})", {"i3"}},
      {"gps needs both coordinates", R"({"filter":"gps"})", {"i4"}},
      {"failed", R"({"filter":"failed"})", {"i4"}},
      {"local March", R"({"filter":"date:2024-03"})", {"i5", "i1"}},
      {"late March UTC is local April", R"({"filter":"date:2024-04"})", {"i2"}},
      {"one-digit month", R"({"filter":"date:2024-3"})", {}},
      {"date without dash", R"({"filter":"date:2024"})", {}},
      {"date alone", R"({"filter":"date:"})", {}},
      {"album members still in the library", R"({"filter":"album:)" + album->id + R"("})", {"i1", "i3"}},
      {"unknown album", R"({"filter":"album:alb_0000000000000000"})", {}},
      {"empty album id", R"({"filter":"album:"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list of wanted ids becomes [], so a filter that matches nothing must answer with an
    // empty array and not null.
    EXPECT_EQ(ok("filter_item_ids", c.payload), json(c.want));
  }
  EXPECT_TRUE(
      err("filter_item_ids", R"({"filter":3})").starts_with("invalid args `filter` for command `filter_item_ids`"));
}

TEST_F(FilterTest, MonthsMapAndCards) {
  auto months = run("months_present", "{}");
  ASSERT_TRUE(months) << months.error().text();
  // The counts add up to five of the six rows because i4 has no date. i2 stands alone in April,
  // since its month is taken in local time.
  EXPECT_EQ(months->text, R"([{"year":"2024","month":"04","count":1},{"year":"2024","month":"03","count":2},)"
                          R"({"year":"2023","month":"12","count":1},{"year":"2022","month":"01","count":1}])");
  auto geo = run("geo_media", "{}");
  ASSERT_TRUE(geo) << geo.error().text();
  EXPECT_EQ(geo->text, R"([{"id":"i4","filename":"i4.jpg","gps_lat":1.5,"gps_lon":2.25}])");

  struct Case {
    const char* id;
    std::string want;
  };
  // Raw text also fixes how numbers are written, such as 3.0 for i6, whose card shows the one
  // coordinate it has. An unknown id answers null and is not an error.
  const Case cases[] = {
      {"i4", R"({"id":"i4","path":"/lib/i4.jpg","filename":"i4.jpg","kind":"image","bytes":7,"created_unix":null,)"
             R"("modified_unix":null,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":1.5,)"
             R"("gps_lon":2.25,"error":"boom","captured_unix":null})"},
      {"i5", R"({"id":"i5","path":"/lib/i5.jpg","filename":"i5.jpg","kind":"image","bytes":7,"created_unix":null,)"
             R"("modified_unix":null,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":null,)"
             R"("gps_lon":null,"error":null,"captured_unix":1710072000})"},
      {"i1",
       R"({"id":"i1","path":"/lib/i1.jpg","filename":"i1.jpg","kind":"image","bytes":7,"created_unix":null,)"
       R"("modified_unix":1,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":null,)"
       R"("gps_lon":null,"error":null,"captured_unix":1710072000})"},
      {"i6",
       R"({"id":"i6","path":"/lib/i6.jpg","filename":"i6.jpg","kind":"image","bytes":7,"created_unix":null,)"
       R"("modified_unix":1641038400,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":3.0,)"
       R"("gps_lon":null,"error":null,"captured_unix":null})"},
      {"unknown", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = run("media_card", json{{"itemId", c.id}}.dump());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, c.want);
  }
}

TEST_F(BrowseTest, EmptyLibrary) {
  struct Case {
    const char* command;
    const char* payload;
    const char* want;
  };
  // With no rows each command still gives its full shape, with empty arrays in place of nulls or
  // missing keys.
  const Case cases[] = {
      {"months_present", "{}", "[]"},
      {"geo_media", "{}", "[]"},
      {"filter_item_ids", "{}", "[]"},
      {"search_hints", "{}", R"({"people":[],"years":[]})"},
      {"on_this_day", R"({"limit":10})", R"({"cards":[],"years":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run(c.command, c.payload);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, c.want);
  }
}

TEST_F(BrowseTest, SearchHints) {
  // 30 upper-case names and one lower-case: byte order puts the lower case last.
  ASSERT_TRUE(cat().create_subject(core::SubjectKind::Pet, "alice", 1));
  // Created from S29 down to S00, so a list in creation order would not match the sorted one
  // expected below.
  for (int i = 29; i >= 0; --i) {
    char name[8];
    std::snprintf(name, sizeof name, "S%02d", i);
    ASSERT_TRUE(cat().create_subject(core::SubjectKind::Human, name, 1));
  }
  // Years are UTC years of the creation time: captured 2019, created 2020; and a
  // creation late on 31 December UTC that is already 2021 in local time.
  add({.id = "a", .created = 1591012800, .captured = 1559390400});
  // 23:30 UTC on 31 December 2020, which is 00:30 on 1 January 2021 in Berlin; 2021 must not
  // appear among the hints.
  add({.id = "b", .created = 1609457400});
  // Thirteen years that, with 2020, make fourteen, two more than the twelve returned, so 2006 and
  // 2005 fall off the end.
  for (int y = 2005; y <= 2017; ++y) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    // timegm reads the fields as UTC whatever the pinned zone, and mid-June is far from either end
    // of the year.
    add({.id = "y" + std::to_string(y), .created = static_cast<int64_t>(timegm(&tm))});
  }
  add({.id = "nodate"});
  const json hints = ok("search_hints", "{}");
  std::vector<std::string> want_people;
  // Of the 31 names only the first 24 in byte order are returned, S00 to S23, which cuts off S24
  // to S29 and "alice".
  for (int i = 0; i < 24; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "S%02d", i);
    want_people.push_back(name);
  }
  EXPECT_EQ(hints["people"], json(want_people));
  EXPECT_EQ(hints["years"],
            json({"2020", "2017", "2016", "2015", "2014", "2013", "2012", "2011", "2010", "2009", "2008", "2007"}));
  EXPECT_EQ(hints.begin().key(), "people");
}

TEST_F(BrowseTest, OnThisDay) {
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  // Today is taken in the pinned zone, to agree with the local dates of the rows below.
  localtime_r(&now, &today);
  const int y = today.tm_year + 1900, m = today.tm_mon + 1, d = today.tm_mday;
  // Leap years on both sides, so the test holds on 29 February too.
  add({.id = "past1", .captured = local_noon(2016, m, d)});
  // One minute later than past1, which settles the order of the two, and dated by its modified
  // time alone.
  add({.id = "past2", .modified = local_noon(2016, m, d) + 60});
  add({.id = "future", .created = local_noon(2032, m, d)});
  // Same day and month but the current year, so neither the cards nor the year counts may include
  // it.
  add({.id = "this-year", .captured = local_noon(y, m, d)});
  add({.id = "other-day", .captured = local_noon(2016, m, d) + 3 * 86400});
  add({.id = "undated"});

  struct Case {
    uint64_t limit;
    std::vector<std::string> cards;
  };
  // Cards come newest first before the limit cuts them, so a limit of 1 leaves the 2032 item, and
  // 0 is valid and leaves none.
  const Case cases[] = {{10, {"future", "past2", "past1"}}, {1, {"future"}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const json r = ok("on_this_day", json{{"limit", c.limit}}.dump());
    std::vector<std::string> ids;
    for (const auto& card : r["cards"]) ids.push_back(card["id"]);
    EXPECT_EQ(ids, c.cards);
    // Year counts are never cut by the limit.
    EXPECT_EQ(r["years"], json::parse(R"([["2032",1],["2016",2]])"));
  }
  // A negative limit is refused as a bad argument and is not taken to mean "no limit".
  EXPECT_TRUE(err("on_this_day", R"({"limit":-1})").starts_with("invalid args `limit` for command `on_this_day`"));
}

}  // namespace
}  // namespace tessiva
