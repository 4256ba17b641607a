// The share commands as the page runs them: a share from catalogued files to
// its stored record, refusals before any request, cancellation through
// cancel_share, a record that cannot be stored, and the remembered links.
#include <gtest/gtest.h>

#include <future>

#include "app/base/applog.h"
#include "app/share/share_commands.h"
#include "app/share/share_protocol.h"
#include "support/share.h"
#include "support/catalog_access.h"

namespace tessiva::testing {
namespace {

using json = nlohmann::json;

class ShareCommands : public ShareTest {
 protected:
  // The log goes to a file in the test's own folder, so a test can read back what a command
  // logged.
  void SetUp() override {
    ShareTest::SetUp();
    app::applog::init(log_path());
  }
  fs::path log_path() const { return tmp() / "tessiva.log"; }

  // Builds the payload from the paths and lays the keys of rest, a JSON object as text, over it.
  // An empty rest is skipped because parsing an empty string would throw.
  std::string share_args(const std::vector<std::string>& paths, const std::string& rest = "") {
    json args = {{"paths", paths}};
    if (!rest.empty()) args.update(json::parse(rest));
    return args.dump();
  }
  json shares() { return ok("list_shares", "{}"); }
};

TEST_F(ShareCommands, ShareIsStoredAndListed) {
  start_service();
  const std::string a = add_file("a.jpg", 1000);
  const std::string b = add_file("b.mp4", 2345);
  auto r = run("share_bundle", share_args({a, b}, R"({"password":null,"note":"  trip  ","albumId":"alb_1"})"));
  ASSERT_TRUE(r) << r.error().text();
  const std::string url = service() + "/s/stok1";
  // The reply is compared as text, which pins the order of its keys and the explicit null for
  // record_error, not just the values.
  EXPECT_EQ(r->text, R"({"url":")" + url + R"(","short_code":"stok1","expires_at":")" +
                         app::share::expiry_timestamp(7) + R"(","manage_url":")" + service() +
                         R"(/m/stok1","record_error":null})");
  // The note went out untouched but for the service's own trimming.
  const auto body = json::parse(requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["description"], "trip");
  // A null password is left out of the request altogether instead of being sent as null.
  EXPECT_FALSE(body.contains("access_password"));

  const json list = shares();
  ASSERT_EQ(list.size(), 1u);
  const json& row = list[0];
  EXPECT_EQ(row["short_code"], "stok1");
  EXPECT_EQ(row["url"], url);
  EXPECT_EQ(row["file_count"], 2);
  // 1000 + 2345 bytes; the last progress event below must reach the same total.
  EXPECT_EQ(row["bytes"], 3345);
  EXPECT_EQ(row["note"], "trip");
  EXPECT_EQ(row["album_id"], "alb_1");
  EXPECT_EQ(row["manage_url"], service() + "/m/stok1");
  EXPECT_EQ(ok("album_shares", R"({"albumId":"alb_1"})"), list);
  EXPECT_EQ(ok("album_shares", R"({"albumId":"alb_2"})"), json::array());
  EXPECT_EQ(events("share:progress").back(), R"({"sent":3345,"total":3345})");
}

TEST_F(ShareCommands, RefusedBeforeAnyRequest) {
  start_service();
  const std::string known = add_file("a.jpg", 10);
  const fs::path outside = tmp() / "elsewhere" / "secret.txt";
  fs::create_directories(outside.parent_path());
  write_file(outside, "private");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string want;
  };
  // Paths are matched by their catalogued spelling, so "/photos/./a.jpg" is refused although it
  // names a known file. Repeats are not merged: 51 copies of one 10-byte file count as 51 files
  // and 510 bytes, one file over the limit of 50.
  const Case cases[] = {
      {"a file outside the library", {known, outside.string()}, "not in the library: " + outside.string()},
      {"a catalogued path spelled another way",
       {tmp().string() + "/photos/./a.jpg"},
       "not in the library: " + tmp().string() + "/photos/./a.jpg"},
      {"nothing selected", {}, "nothing was selected to share"},
      {"51 files", std::vector<std::string>(51, known), "share over limit|51|50|510|1073741824"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err("share_bundle", share_args(c.paths)), c.want);
  }
  // The first case starts with a known file and still sends nothing, so the whole selection is
  // checked before the service hears of it.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(shares(), json::array());
}

// A catalogued photo later replaced by a link to a private file: the share
// stops at that file, and neither its bytes nor its size reach the service.
TEST_F(ShareCommands, ACataloguedFileReplacedByALinkIsNeverSent) {
  start_service();
  const std::string first = add_file("img_0.jpg", 100);
  const std::string second = add_file("img_1.jpg", 200);
  const fs::path secret = tmp() / "elsewhere" / "shadow";
  fs::create_directories(secret.parent_path());
  const std::string secret_bytes = file_bytes("secret", 653);
  write_file(secret, secret_bytes);
  fs::remove(second);
  // The link takes over the catalogued path, so the library check still passes and the refusal has
  // to come from opening the file.
  fs::create_symlink(secret, second);

  EXPECT_EQ(err("share_bundle", share_args({first, second})),
            "could not read " + second + ": Too many levels of symbolic links (os error 40)");
  const auto presign = json::parse(requests().at(0)["body"].get<std::string>());
  // The presign already went out with both files, but the link is declared with size 0 and not the
  // 653 bytes of its target.
  EXPECT_EQ(presign["files"][1]["size"], 0);
  const auto sent = uploads(1);
  // The share fails at the second file, after the first was uploaded whole; nothing is rolled back
  // on the service, but no row is stored either.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["index"], 0);
  EXPECT_EQ(sent[0]["fnv1a"], fnv1a_hex(file_bytes("img_0.jpg", 100)));
  for (const auto& line : request_lines()) EXPECT_NE(line, "PUT /upload/tok1/1");
  EXPECT_EQ(shares(), json::array());
}

TEST_F(ShareCommands, KeyFromTheCatalogTravelsAndRaisesTheLimits) {
  start_service();
  const std::string f = add_file("f.jpg", 10);
  // One file more than a share without a key may hold, so a share that passes proves the key took
  // effect.
  const std::vector<std::string> many(51, f);
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool passes;
    std::optional<std::string> sent;
  };
  // Stored keys are trimmed before use: " old-key " travels as "old-key", and three blanks trim to
  // nothing and leave the lower limit in force.
  const Case cases[] = {
      {"no key", std::nullopt, false, std::nullopt},
      {"a key of blanks is no key", std::string("   "), false, std::nullopt},
      {"a plain key from an older catalog", std::string(" old-key "), true, std::string("old-key")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, requests().at(0) could show an earlier share's presign.
    fs::remove(record_path());
    // The key is deleted for each case, so none inherits the one stored before it.
    ASSERT_TRUE(core::CatalogAccess::db(cat()).run("DELETE FROM meta WHERE key = 'easysend_api_key'"));
    if (c.stored) {
      ASSERT_TRUE(cat().set_meta("easysend_api_key", *c.stored));
    }
    auto r = run("share_bundle", share_args(many));
    EXPECT_EQ(r.ok(), c.passes) << (r ? r->text : r.error().text());
    if (!c.passes) continue;
    const auto body = json::parse(requests().at(0)["body"].get<std::string>());
    EXPECT_EQ(body["api_key"], *c.sent);
  }
  // Reading the plain key protected it in place.
  const auto stored = cat().get_meta("easysend_api_key");
  // The outer value tells whether the read worked and the inner one whether the key exists, hence
  // the double dereference below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->starts_with("enc1:")) << **stored;

  // A key saved through the command is used the same way.
  fs::remove(record_path());
  ASSERT_TRUE(run("set_easysend_key", R"({"key":"  new-key\t"})"));
  ASSERT_TRUE(run("share_bundle", share_args(many)));
  // The tab and blanks around the saved key are gone by the time it is sent.
  EXPECT_EQ(json::parse(requests().at(0)["body"].get<std::string>())["api_key"], "new-key");
}

TEST_F(ShareCommands, CancelShareStopsTheRunningShareOnly) {
  start_service({"WEB_SHARE_STALL=0", "WEB_SHARE_STALL_MS=10000"});
  // A cancel while nothing runs does not reach the next share.
  EXPECT_EQ(ok("cancel_share", "{}"), json());
  const std::string small = add_file("small.jpg", 10);
  ASSERT_TRUE(run("share_bundle", share_args({small})));

  const std::string big = add_file("big.mp4", 48 << 20);
  auto running = std::async(std::launch::async, [&] { return run("share_bundle", share_args({big})); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool stalled = false;
  while (!stalled && std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : uploads())
      if (line.contains("stall")) stalled = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stalled);
  EXPECT_EQ(ok("cancel_share", "{}"), json());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Checked as soon as the share has ended: the stall must still be going on, which proves that
  // the cancel interrupted a blocked upload.
  EXPECT_FALSE(stall_over()) << "the cancel was seen only once the peer read again";
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "share cancelled");
  // Only the first share is remembered; the cancelled one was never finalized.
  EXPECT_EQ(shares().size(), 1u);
  int finalizes = 0;
  for (const auto& line : request_lines())
    if (line == "POST /api/upload-finalize") ++finalizes;
  // The one finalize belongs to the small share.
  EXPECT_EQ(finalizes, 1);
}

// A service that answers a byte a second holds neither exchange around the
// uploads past a cancel.
TEST_F(ShareCommands, CancelReachesASlowPresignAndFinalize) {
  const std::string a = add_file("a.jpg", 10);
  struct Case {
    const char* name;
    std::string drip;
    std::string request;  // the request that is answered slowly
  };
  // Each case slows down one of the two requests around the uploads, and names the line that shows
  // it has arrived.
  const Case cases[] = {
      {"presign", "WEB_SHARE_PRESIGN_DRIP_MS=1000", "POST /api/upload-presign"},
      {"finalize", "WEB_SHARE_FINALIZE_DRIP_MS=1000", "POST /api/upload-finalize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request line left from the previous case would end the wait below too early.
    fs::remove(record_path());
    start_service({c.drip});
    auto running = std::async(std::launch::async, [&] { return run("share_bundle", share_args({a})); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool asked = false;
    // The request is recorded while its answer is still dripping out, so a cancel sent after this
    // loop lands in the middle of the exchange.
    while (!asked && std::chrono::steady_clock::now() < deadline) {
      for (const auto& line : request_lines())
        if (line == c.request) asked = true;
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(ok("cancel_share", "{}"), json());
    const bool stopped = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Without the stand-in the exchange fails at once, so a share that missed
    // the cancel does not hold the test for the whole slow answer.
    if (!stopped) stop_service();
    auto r = running.get();
    EXPECT_TRUE(stopped);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "share cancelled");
  }
  // Holds for the finalize case too: although the service had received that request, a cancelled
  // share leaves no row.
  EXPECT_EQ(shares(), json::array());
}

TEST_F(ShareCommands, ARecordThatCannotBeStoredIsToldBesideTheLink) {
  const std::string a = add_file("a.jpg", 10);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string setup;
    std::string want_url, want_error;
  };
  // The order matters. The trigger made by the first case stays in the catalog until the second
  // drops it, so that the second error can come only from the link, which ends in "/s/" and so has
  // no code.
  const Case cases[] = {
      {"the catalog refuses the row",
       {},
       "CREATE TRIGGER no_shares BEFORE INSERT ON shares BEGIN SELECT RAISE(ABORT, 'disk quota reached'); END;",
       "/s/stok1",
       "sqlite: disk quota reached"},
      {"a link without a code",
       {"WEB_SHARE_FINALIZE_BODY={\"success\":true,\"share_link\":\"https://x.example/s/\"}"},
       "DROP TRIGGER IF EXISTS no_shares;",
       "https://x.example/s/",
       "a share needs a short code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_service(c.env);
    sql(c.setup);
    auto r = run("share_bundle", share_args({a}));
    // The share itself succeeds: the link exists by then, so the user gets it together with the
    // reason it was not remembered.
    ASSERT_TRUE(r) << r.error().text();
    const json reply = json::parse(r->text);
    EXPECT_EQ(reply["url"], c.want_url.starts_with("/") ? service() + c.want_url : c.want_url);
    EXPECT_EQ(reply["record_error"], c.want_error);
    EXPECT_NE(read_file(log_path()).find("share: the link was made but could not be remembered: " + c.want_error),
              std::string::npos);
  }
  EXPECT_EQ(shares(), json::array());
}

TEST_F(ShareCommands, BytesAreMeasuredAfterTheUpload) {
  start_service();
  const std::string a = add_file("a.jpg", 700);
  const std::string b = add_file("b.jpg", 300);
  // The final progress event comes after the last upload and before the
  // sizes are measured: a file removed then counts nothing.
  st().events().subscribe([&](const platform::Event& e) {
    // Runs at each progress event; removing a file that is already gone does nothing, so repeats
    // do no harm.
    if (e.name == "share:progress") fs::remove(b);
  });
  ASSERT_TRUE(run("share_bundle", share_args({a, b})));
  const json row = shares().at(0);
  EXPECT_EQ(row["file_count"], 2);
  // Only a.jpg is left to measure, while file_count still covers both files that were sent.
  EXPECT_EQ(row["bytes"], 700);
}

TEST_F(ShareCommands, SameLinkTwiceLeavesOneRow) {
  // The fixed body gives both shares the same link and so the same short code, which is what makes
  // the second one meet the first one's row.
  start_service({"WEB_SHARE_FINALIZE_BODY={\"success\":true,\"share_link\":\"https://x.example/s/same\"}"});
  const std::string a = add_file("a.jpg", 10);
  ASSERT_TRUE(run("share_bundle", share_args({a}, R"({"note":"first"})")));
  // The same file given twice is shared twice, so the row ends with a count of 2 in place of 1.
  ASSERT_TRUE(run("share_bundle", share_args({a, a}, R"({"note":"second","albumId":""})")));
  const json list = shares();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["note"], "second");
  EXPECT_EQ(list[0]["file_count"], 2);
  EXPECT_EQ(list[0]["album_id"], "");  // an empty album id stays empty, not null
}

// ---- Remembered links

TEST_F(ShareCommands, RememberShareRefusals) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"", app::NOT_A_LINK},
      {"   ", app::NOT_A_LINK},
      {"???", app::NOT_A_LINK},
      {"HTTPS://x.example/s/abc", app::NOT_A_LINK},
      {"ftp://x.example/s/abc", app::NOT_A_LINK},
      {"x.example/s/abc", app::NOT_A_LINK},
      {"https://ho st/abc", app::NOT_A_LINK},
      {"https:///abc", app::NOT_A_LINK},
      {"https://", app::NO_CODE},
      {"https://x.example/s/", app::NO_CODE},
      {"https://x.example/s/ ?", app::NO_CODE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(err("remember_share", json({{"url", c.url}}).dump()), c.want);
  }
  EXPECT_EQ(shares(), json::array());
}

TEST_F(ShareCommands, RememberShareCleansWhatItStores) {
  struct Case {
    const char* name;
    json args;
    std::string code, url;
    json note, manage, album;
  };
  const Case cases[] = {
      {"blanks and question marks",
       {{"url", "  https://x.example/s/abc??  "}},
       "abc",
       "https://x.example/s/abc",
       nullptr,
       nullptr,
       nullptr},
      {"a query part stays",
       {{"url", "https://x.example/view?id=7"}},
       "view?id=7",
       "https://x.example/view?id=7",
       nullptr,
       nullptr,
       nullptr},
      {"note and manage link trimmed",
       {{"url", "http://x.example/s/n1"},
        {"note", "  hi  "},
        {"manageUrl", " https://x.example/m/n1 "},
        {"albumId", "alb_9"}},
       "n1",
       "http://x.example/s/n1",
       "hi",
       "https://x.example/m/n1",
       "alb_9"},
      {"unusable manage links are dropped",
       {{"url", "https://x.example/s/n2"}, {"note", "   "}, {"manageUrl", "x.example/m/n2"}},
       "n2",
       "https://x.example/s/n2",
       nullptr,
       nullptr,
       nullptr},
      {"the bare scheme name is no manage link",
       {{"url", "https://x.example/s/n3"}, {"manageUrl", "http"}},
       "n3",
       "https://x.example/s/n3",
       nullptr,
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok("remember_share", c.args.dump()), json());
    // Stays null when no row has the wanted code, which the is_object check then catches. Rows
    // from earlier cases remain in the list, so the row is searched for by code.
    json found;
    for (const auto& row : shares())
      if (row["short_code"] == c.code) found = row;
    ASSERT_TRUE(found.is_object());
    EXPECT_EQ(found["url"], c.url);
    // A pasted link says nothing about its files, so both figures are 0 and the expiry is null.
    EXPECT_EQ(found["file_count"], 0);
    EXPECT_EQ(found["bytes"], 0);
    EXPECT_EQ(found["expires_at"], nullptr);
    EXPECT_EQ(found["note"], c.note);
    EXPECT_EQ(found["manage_url"], c.manage);
    EXPECT_EQ(found["album_id"], c.album);
  }
}

TEST_F(ShareCommands, RememberingAStoredLinkKeepsWhatThePasteLacks) {
  start_service();
  ASSERT_TRUE(run("share_bundle", share_args({add_file("a.jpg", 40)}, R"({"note":"trip","albumId":"alb_1"})")));
  const json before = shares().at(0);
  // The same link pasted again with a new note and no manage link.
  ASSERT_TRUE(run("remember_share",
                  json({{"url", " " + before["url"].get<std::string>() + "? "}, {"note", "renamed"}}).dump()));
  json after = shares().at(0);
  EXPECT_EQ(shares().size(), 1u);
  EXPECT_EQ(after["note"], "renamed");
  // Putting the old note back lets a single comparison cover all the other fields of the row.
  after["note"] = before["note"];
  EXPECT_EQ(after, before);  // figures, expiry, manage link, album and time kept

  // What the paste brings replaces what was there.
  ASSERT_TRUE(
      run("remember_share",
          json({{"url", before["url"]}, {"manageUrl", "https://x.example/m/new"}, {"albumId", "alb_2"}}).dump()));
  after = shares().at(0);
  EXPECT_EQ(after["manage_url"], "https://x.example/m/new");
  EXPECT_EQ(after["album_id"], "alb_2");
  // This paste carried no note, so the one from the paste before it survives.
  EXPECT_EQ(after["note"], "renamed");
  EXPECT_EQ(after["bytes"], 40);
}

TEST_F(ShareCommands, ListsAreNewestFirstAndLimited) {
  // The value 1000 + i rises with i, which makes c59 the newest row; only odd rows belong to the
  // album.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(cat().put_share(core::ShareRow{"c" + std::to_string(i), "https://x.example/s/c" + std::to_string(i),
                                               1000 + i, 1, 1, std::nullopt, std::nullopt, std::nullopt,
                                               i % 2 ? std::optional<std::string>("alb_odd") : std::nullopt}));
  }
  const json list = shares();
  // Of 60 rows the newest 50 are listed, c59 down to c10.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front()["short_code"], "c59");
  EXPECT_EQ(list.back()["short_code"], "c10");
  const json album = ok("album_shares", R"({"albumId":"alb_odd"})");
  // The album holds 30 rows and lists 20 of them: c59, c57 and so on in steps of two, ending at 59
  // - 2 * 19 = 21.
  ASSERT_EQ(album.size(), 20u);
  EXPECT_EQ(album.front()["short_code"], "c59");
  EXPECT_EQ(album.back()["short_code"], "c21");

  EXPECT_EQ(ok("forget_share", R"({"shortCode":"c59"})"), json());
  // Forgetting a code that is not stored succeeds as well and changes nothing.
  EXPECT_EQ(ok("forget_share", R"({"shortCode":"nope"})"), json());
  EXPECT_EQ(shares().front()["short_code"], "c58");
  // 59 rows remain, so c9 moves up into the list and it is still full.
  EXPECT_EQ(shares().size(), 50u);
}

TEST_F(ShareCommands, ArgumentsAndAnUnusableCatalog) {
  EXPECT_EQ(err("share_bundle", "{}"),
            "invalid args `paths` for command `share_bundle`: command share_bundle missing "
            "required key paths");
  EXPECT_EQ(err("forget_share", "{}"),
            "invalid args `shortCode` for command `forget_share`: command forget_share missing required key shortCode");
  // A catalog that cannot be opened: the records fail with its text; a pasted
  // link is still checked first.
  st().db_path = tmp();  // a folder
  const std::string e = err("list_shares", "{}");
  // The failure may come from SQLite or from the file system, so either prefix is accepted;
  // forget_share below must then give exactly the same text.
  EXPECT_TRUE(e.starts_with("sqlite: ") || e.starts_with("io: ")) << e;
  // Getting the link's own refusal here, with the catalog unusable, proves that the url is checked
  // before the catalog is needed.
  EXPECT_EQ(err("remember_share", R"({"url":"nope"})"), app::NOT_A_LINK);
  EXPECT_EQ(err("forget_share", R"({"shortCode":"x"})"), e);
}

}  // namespace
}  // namespace tessiva::testing
