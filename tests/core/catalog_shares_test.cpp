// Share records: replacement by short code, the guard that keeps an upload's
// record from being wiped by a pasted copy of its link, link checks, listings.
#include "support/catalog.h"

using namespace tessiva;
using namespace tessiva::core;
using Shares = tessiva::testing::StoreTest;

namespace {

// Fills every field except the album, which the caller may leave out. The short code goes into
// both links, so two uploads with one code differ only in creation time and album.
ShareRow upload(const std::string& code, int64_t created, std::optional<std::string> album = std::nullopt) {
  return ShareRow{code,   "https://share.example/" + code,        created,         3, 3000, "2027-01-01T00:00:00Z",
                  "trip", "https://share.example/manage/" + code, std::move(album)};
}
// The counterpart of upload() with the same public link for a given code, but zero counts and no
// expiry, manage link or album. A pasted row that replaced an upload would therefore show in
// nearly every field.
ShareRow pasted(const std::string& code, int64_t created) {
  return ShareRow{code,        "https://share.example/" + code, created, 0, 0, std::nullopt, "pasted", std::nullopt,
                  std::nullopt};
}
std::vector<std::string> codes(const std::vector<ShareRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.short_code);
  return out;
}

}  // namespace

TEST(ShareLinks, OnlyWebAddressesWithAHost) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://share.example/abc", true},
      {"http://127.0.0.1:8080/x?y=1#z", true},
      {"HTTPS://Share.Example", true},
      {"https://user:pw@host.example/", true},
      {"https://[::1]:9000/a", true},
      {"https://xn--bcher-kva.example/", true},
      {"ftp://share.example/abc", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://user@/x", false},
      {"https://host:port/", false},
      {"https://host:/", false},
      {"https://host:65535/", true},
      {"https://host:65536/", false},
      {"https://ho st/", false},
      {"https://host/a b", false},
      {"https://host/\n", false},
      {"https://[zz]/", false},
      {"https://./", false},
      {"share.example/abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_web_link(c.url), c.ok);
  }
}

TEST_F(Shares, RefusedRowsStoreNothing) {
  struct Case {
    const char* name;
    ShareRow row;
    const char* want;
  };
  const Case cases[] = {
      {"empty short code", ShareRow{"", "https://share.example/", 1, 0, 0, {}, {}, {}, {}},
       "a share needs a short code"},
      {"not a web link", ShareRow{"abc", "javascript:alert(1)", 1, 0, 0, {}, {}, {}, {}},
       "not a web link: javascript:alert(1)"},
      {"no host", ShareRow{"abc", "https:///abc", 1, 0, 0, {}, {}, {}, {}}, "not a web link: https:///abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cat().put_share(c.row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Counted once after the loop, so a row left behind by any of the refused cases would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shares"), 0);
}

// A bad manage link is treated more mildly than a bad share link: the save succeeds and only that
// field is lost, whereas the same kind of text in url refuses the whole row.
TEST_F(Shares, BadManageLinkIsDropped) {
  ShareRow row = upload("abc", 1);
  row.manage_url = "javascript:steal()";
  ASSERT_TRUE(cat().put_share(row));
  auto list = cat().list_shares(50);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(list->at(0).manage_url);
  EXPECT_EQ(list->at(0).url, "https://share.example/abc");
}

TEST_F(Shares, ReplacementRules) {
  struct Case {
    const char* name;
    ShareRow first, second;
    bool second_wins;
  };
  // Both rows of a case share the code "c" and differ in created_unix, 1 against 2. That is what
  // tells the survivor apart when two pasted rows are otherwise equal.
  const Case cases[] = {
      {"upload replaces upload", upload("c", 1), upload("c", 2, "alb_1"), true},
      {"pasted replaces pasted", pasted("c", 1), pasted("c", 2), true},
      {"upload replaces pasted", pasted("c", 1), upload("c", 2), true},
      {"pasted never wipes an upload", upload("c", 1, "alb_1"), pasted("c", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty table. Without this, the upload left by the first case would hold
    // code "c" and keep out both pasted rows of the second case.
    sql("DELETE FROM shares");
    ASSERT_TRUE(cat().put_share(c.first));
    // The second put must report success even in the last case, where its row is ignored. A caller
    // cannot tell from the result that the older upload was kept.
    ASSERT_TRUE(cat().put_share(c.second));
    auto list = cat().list_shares(-1);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    // All fields are compared with one row, so a mix of the two, such as the new time with the old
    // album, fails as well.
    const ShareRow& want = c.second_wins ? c.second : c.first;
    const ShareRow& got = list->at(0);
    EXPECT_EQ(got.created_unix, want.created_unix);
    EXPECT_EQ(got.file_count, want.file_count);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.expires_at, want.expires_at);
    EXPECT_EQ(got.note, want.note);
    EXPECT_EQ(got.manage_url, want.manage_url);
    EXPECT_EQ(got.album_id, want.album_id);
  }
}

TEST_F(Shares, ListingsNewestFirstWithLimits) {
  // Stored out of time order on purpose: "b" (25) goes in after "new" (30). Sorting by insertion
  // would put "b" first, while sorting by created_unix gives new, b, mid, old.
  ASSERT_TRUE(cat().put_share(upload("old", 10, "alb_a")));
  ASSERT_TRUE(cat().put_share(pasted("mid", 20)));
  ASSERT_TRUE(cat().put_share(upload("new", 30, "alb_a")));
  ASSERT_TRUE(cat().put_share(upload("b", 25, "alb_b")));

  struct Case {
    const char* name;
    std::optional<std::string> album;
    int64_t limit;
    std::vector<std::string> want;
  };
  // A limit of -1 means no limit and 0 means no rows. The limit applies after the sorting and the
  // album filter: "alb_a" holds new (30) and old (10), so a limit of 1 leaves "new". An unknown
  // album is an empty list, not an error.
  const Case cases[] = {
      {"all", std::nullopt, -1, {"new", "b", "mid", "old"}},
      {"limited", std::nullopt, 2, {"new", "b"}},
      {"none", std::nullopt, 0, {}},
      {"one album", "alb_a", 20, {"new", "old"}},
      {"one album limited", "alb_a", 1, {"new"}},
      {"unknown album", "alb_z", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = c.album ? cat().shares_of_album(*c.album, c.limit) : cat().list_shares(c.limit);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(codes(*rows), c.want);
  }

  // Every field comes back as stored.
  auto rows = cat().shares_of_album("alb_b", 20);
  ASSERT_TRUE(rows);
  const ShareRow want = upload("b", 25, "alb_b");
  const ShareRow& got = rows->at(0);
  EXPECT_EQ(got.url, want.url);
  EXPECT_EQ(got.expires_at, want.expires_at);
  EXPECT_EQ(got.note, want.note);
  EXPECT_EQ(got.manage_url, want.manage_url);

  // SQLite keeps 'many' as text because it cannot be turned into an integer. The damaged row is
  // the oldest, so three good rows come before it in the listing, and they must not be returned as
  // if they were the whole result.
  sql("UPDATE shares SET file_count = 'many' WHERE short_code = 'old'");
  auto bad = cat().list_shares(-1);
  ASSERT_FALSE(bad) << "a row that cannot be read fails the listing";
  EXPECT_EQ(bad.error().kind(), Error::Kind::Sqlite);
}
