// The version check against the maker's site (the web stand-in), its setting,
// the version arithmetic, and the feedback form with its failure texts.
#include "app/shell/updater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/runtime/dispatch.h"
#include "standins/web/process.h"
#include "support/library.h"
#include "support/scoped_env.h"
#include "support/catalog_access.h"

namespace tessiva::app {
namespace {

using tessiva::testing::Library;
using tessiva::testing::ScopedEnv;
using tessiva::testing::TempDir;
using tessiva::testing::WebStandin;

// Collects events from the bus.
struct EventLog {
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  // Guards events, which the subscriber fills and snapshot reads.
  std::mutex mu;
  std::vector<platform::Event> events;
  EventLog() {
    // The callback holds this and is not unsubscribed here, so the log has to outlive whatever
    // publishes on the bus. Tests that pass the bus to a Library declare the log first, so the
    // Library is destroyed before it.
    bus->subscribe([this](const platform::Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }
  // Returns a copy made under the lock, so a test can examine it without holding mu while more
  // events arrive.
  std::vector<platform::Event> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

// The requests the stand-in recorded. It records after answering, so this waits
// (with a deadline) until at least `at_least` lines are there.
std::vector<nlohmann::json> recorded(const std::filesystem::path& file, size_t at_least = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each round reads the file again from the start and so picks up lines added since. A file that
  // does not exist yet reads as no lines. With at_least 0 the first round returns at once; at the
  // deadline the lines read so far are returned, and the caller's own size check reports the
  // shortfall.
  while (true) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(VersionNumbers, ComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Versions compare number by number, not as text, so 1.10.0 beats 1.9.5. Each run of digits
  // counts wherever it stands: "1.1.0-rc2" reads as 1, 1, 0, 2 and is newer than 1.1.0, while
  // "-beta" adds no number and leaves a tie.
  const Case cases[] = {
      {"1.1.0", "1.1.0", false},          {"1.1", "1.1.0", false},    {"1.1.0.1", "1.1.0", true},
      {"1.10.0", "1.9.5", true},          {"1.9.5", "1.10.0", false}, {"1.1.0-rc2", "1.1.0", true},
      {"1.1.0-beta", "1.1.0", false},     {"1.2.0", "1.1.0", true},   {"2", "1.99.99", true},
      {"99999999999.0", "1.1.0", false},  // a run too large for 32 bits is dropped
      {"4294967295", "4294967294", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(version_is_newer(c.a, c.b), c.newer);
  }
  EXPECT_EQ(parse_version_numbers("2024-05"), (std::vector<uint32_t>{2024, 5}));
  EXPECT_EQ(parse_version_numbers("no digits"), std::vector<uint32_t>{});
  // The oversized run disappears without leaving a zero in its place, so what remains is the 0
  // after the dot. That is why this version ranks below 1.1.0 in the table above.
  EXPECT_EQ(parse_version_numbers("99999999999.0"), std::vector<uint32_t>{0});
}

TEST(VersionNumbers, PublishedTextAcceptance) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Blanks around the version are trimmed, Unicode ones included, and the longest accepted text
  // here is 32 characters. Anything else refuses the whole text; it is not searched for a version
  // inside, so a web page or release notes cannot pass for a release.
  const Case cases[] = {
      {"1.2.0", "1.2.0"},
      {"  1.2.0\n", "1.2.0"},
      {"\xE3\x80\x80"
       "1.2.0\xC2\xA0",
       "1.2.0"},  // Unicode spaces trimmed
      {"v1.2.0", std::nullopt},
      {"1.2.0+build", std::nullopt},
      {std::string(33, '1'), std::nullopt},
      {std::string(32, '1'), std::string(32, '1')},
      {"1.2.0\nrelease notes", std::nullopt},
      {"<!doctype html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_published_version(c.text), c.want);
  }
  // Only the first 64 bytes count, and a character straddling the mark is cut away.
  EXPECT_EQ(parse_published_version(version_reply_prefix("1.2.0" + std::string(59, ' ') + "trailing junk")),
            std::optional<std::string>("1.2.0"));
  // 63 ASCII bytes plus a two-byte character make 65, so the 64-byte mark falls between the two
  // bytes of the last character. The half left over is dropped and gets no replacement character.
  const std::string straddle = std::string(63, 'a') + "\xC3\xA9";
  EXPECT_EQ(version_reply_prefix(straddle), std::string(63, 'a'));
  // The byte FF cannot occur in UTF-8. It lies well inside the limit here, so it is turned into
  // U+FFFD (EF BF BD) and not cut away like the straddling character above.
  EXPECT_EQ(version_reply_prefix("1.2\xFF"), "1.2\xEF\xBF\xBD");
}

class UpdateCheck : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path record = tmp.path() / "requests.jsonl";
};

TEST_F(UpdateCheck, NewerVersionEmitsUpdateAvailable) {
  // The blank and the newline around the version must be gone by the time it reaches the event.
  WebStandin web({"WEB_RECORD=" + record.string(), "MAKER_VERSION_TEXT= 1.2.0\n"});
  ASSERT_TRUE(web.ok());
  // The base address ends in a slash here, yet the page address in the event and the requested
  // path below must not contain a doubled one.
  ScopedEnv maker("TESSIVA_MAKER_URL", web.url() + "/");
  EventLog log;
  Library lib(AppHandle{log.bus, nullptr});
  lib.st->http = std::make_shared<HttpClient>();
  launch_update_check(*lib.st);
  // Read without waiting, so launch_update_check has to finish the request and emit its event
  // before it returns.
  const auto events = log.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "update:available");
  EXPECT_EQ(events[0].payload_json, R"({"version":"1.2.0","url":")" + web.url() + R"(/pages/tessiva.html"})");
  const auto reqs = recorded(record, 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/pages/version/tessiva.txt");
  // The command finds it too, and emits nothing.
  auto r = run_command(*lib.st, "check_for_update", "{}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, R"("1.2.0")");
  EXPECT_EQ(log.snapshot().size(), 1u);
}

TEST_F(UpdateCheck, SettingOffSendsNoRequestButTheCommandStillChecks) {
  WebStandin web({"WEB_RECORD=" + record.string(), "MAKER_VERSION_TEXT=1.2.0"});
  ASSERT_TRUE(web.ok());
  ScopedEnv maker("TESSIVA_MAKER_URL", web.url());
  EventLog log;
  Library lib(AppHandle{log.bus, nullptr});
  lib.st->http = std::make_shared<HttpClient>();

  auto set = run_command(*lib.st, "set_update_check_enabled", R"({"on":false})");
  ASSERT_TRUE(set.ok()) << set.error().text();
  // The switch is kept as text in the catalog's meta table, and switching it off stores "off".
  EXPECT_EQ(*lib.cat().get_meta("auto_update_check"), std::optional<std::string>("off"));
  EXPECT_EQ(run_command(*lib.st, "update_check_enabled", "{}")->text, "false");
  launch_update_check(*lib.st);
  EXPECT_TRUE(log.snapshot().empty());
  // No minimum is passed, because waiting for a request that should not come would run into the 30
  // s deadline. The exact count of one after the command below can also expose a request that was
  // recorded late.
  EXPECT_TRUE(recorded(record).empty());

  EXPECT_EQ(run_command(*lib.st, "check_for_update", "{}")->text, R"("1.2.0")");
  EXPECT_EQ(recorded(record, 1).size(), 1u);
}

TEST_F(UpdateCheck, OnlyExactlyOffDisablesTheLaunchCheck) {
  Library lib;
  struct Case {
    std::optional<std::string> stored;
    bool enabled;
  };
  // An absent setting means enabled, and the comparison with "off" neither folds case nor trims.
  // Even "false" and an empty value therefore leave the launch check on.
  const Case cases[] = {{std::nullopt, true}, {"off", false}, {"OFF", true}, {" off", true},
                        {"false", true},      {"", true},     {"on", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    auto cat = lib.cat();
    if (c.stored) {
      ASSERT_TRUE(cat.set_meta("auto_update_check", *c.stored).ok());
    } else {
      // One catalog serves all the cases, so an absent setting is made by deleting the key;
      // otherwise a value from an earlier case could still be there.
      ASSERT_TRUE(core::CatalogAccess::db(cat).run("DELETE FROM meta WHERE key = 'auto_update_check'").ok());
    }
    EXPECT_EQ(update_check_enabled_setting(*lib.st), c.enabled);
  }
}

TEST_F(UpdateCheck, NoNewerVersionIsNullAndAFailedCheckIsAnError) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* want_error;  // null: the check answers "no newer version"
  };
  // The running version is 1.1.0 throughout. The 404 case carries a valid newer version in its
  // body, so the status has to be judged before the text.
  const Case cases[] = {
      {"not newer", {"MAKER_VERSION_TEXT=1.1.0"}, nullptr},
      {"status 404", {"MAKER_VERSION_TEXT=1.2.0", "MAKER_VERSION_STATUS=404"}, "the update server answered HTTP 404"},
      {"html page", {"MAKER_VERSION_TEXT=<html>1.2.0</html>"}, "the update server's answer is not a version"},
      {"release notes", {"MAKER_VERSION_TEXT=1.2.0\nfixes"}, "the update server's answer is not a version"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebStandin web(c.env);
    ASSERT_TRUE(web.ok());
    // The result has two layers: an error means the check could not be completed, while an empty
    // optional inside a good result means it was completed and found nothing newer.
    auto r = fetch_newer_version("1.1.0", client, web.url());
    if (c.want_error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want_error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, std::nullopt);
    }
  }
  // Nothing listening.
  auto none = fetch_newer_version("1.1.0", client, "http://127.0.0.1:1");
  ASSERT_FALSE(none.ok());
  // rfind with position 0 tests for a prefix. The text after it describes the particular network
  // failure, so it is left open and printed if the check fails.
  EXPECT_EQ(none.error().text().rfind("could not reach the update server: ", 0), 0u) << none.error().text();
}

TEST_F(UpdateCheck, UnreachableSiteFailsTheCommandAndTheLaunchCheckStaysSilent) {
  ScopedEnv maker("TESSIVA_MAKER_URL", "http://127.0.0.1:1");
  Library lib;
  lib.st->http = std::make_shared<HttpClient>();
  std::vector<std::string> events;
  lib.st->events().subscribe([&](const platform::Event& e) { events.push_back(e.name); });
  auto r = run_command(*lib.st, "check_for_update", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("could not reach the update server: ", 0), 0u) << r.error().text();
  // The same failure that the command has just reported must produce no event when it happens at
  // launch.
  launch_update_check(*lib.st);
  EXPECT_TRUE(events.empty());
}

// Slow by nature: the check gives up at 10 s; the site would answer only after 30 s.
TEST_F(UpdateCheck, SlowSiteFailsAfterTheTimeLimit) {
  WebStandin web({"MAKER_VERSION_TEXT=1.2.0", "MAKER_VERSION_DELAY_MS=30000"});
  ASSERT_TRUE(web.ok());
  HttpClient client;
  // The elapsed time is held against the site's 30 s delay and not against the 10 s limit, which
  // leaves a busy machine about 20 s of slack.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_newer_version("1.1.0", client, web.url()).ok());
  // The check must not have waited for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Feedback, BodyIsByteExact) {
  struct Case {
    const char* name;
    std::string kind, email, message, want;
  };
  // The body is compared as one string, so key order and the absence of blanks between keys
  // matter. The kind goes between brackets as it stands, in front of the message: "bu]g" gives
  // "[bu]g]", and an empty kind with an empty message still gives "[] ". Quotes, newlines and
  // backslashes arrive as JSON escapes.
  const Case cases[] = {
      {"plain", "idea", "a@b.example", "hello",
       R"({"email":"a@b.example","product":"tessiva","request":"[idea] hello","version":"1.1.0"})"},
      {"empty", "", "", "", R"({"email":"","product":"tessiva","request":"[] ","version":"1.1.0"})"},
      {"escapes", "bu]g", "", "say \"hi\"\nnow\\",
       R"({"email":"","product":"tessiva","request":"[bu]g] say \"hi\"\nnow\\","version":"1.1.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feedback_body(c.kind, c.email, c.message), c.want);
  }
}

TEST(Feedback, PostsTheBodyAndReportsFailures) {
  TempDir tmp;
  const auto record = tmp.path() / "requests.jsonl";
  HttpClient client;
  {
    // A 201 answer counts as sent, so success is not limited to status 200.
    WebStandin web({"WEB_RECORD=" + record.string(), "MAKER_FEEDBACK_STATUS=201"});
    ASSERT_TRUE(web.ok());
    auto sent = send_feedback(client, web.url(), "idea", "me@x.example", "hello");
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    const auto reqs = recorded(record, 1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/api/feature-request.php");
    EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
    // The recorded body is a string inside the record, so this compares the JSON text as it was
    // sent and not a parsed object.
    EXPECT_EQ(reqs[0]["body"],
              R"({"email":"me@x.example","product":"tessiva","request":"[idea] hello","version":"1.1.0"})");
  }
  {
    WebStandin web({"MAKER_FEEDBACK_STATUS=500"});
    ASSERT_TRUE(web.ok());
    auto sent = send_feedback(client, web.url(), "idea", "", "hello");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(), "the server refused it (HTTP 500 Internal Server Error)");
  }
  {
    WebStandin web({"MAKER_FEEDBACK_STATUS=599"});
    ASSERT_TRUE(web.ok());
    auto sent = send_feedback(client, web.url(), "idea", "", "hello");
    ASSERT_FALSE(sent.ok());
    // 599 has no standard reason phrase, so a fixed text stands where the 500 case shows "Internal
    // Server Error".
    EXPECT_EQ(sent.error().text(), "the server refused it (HTTP 599 <unknown status code>)");
  }
  auto none = send_feedback(client, "http://127.0.0.1:1", "idea", "", "hello");
  ASSERT_FALSE(none.ok());
  const std::string text = none.error().text();
  EXPECT_EQ(text.rfind("could not reach the server: ", 0), 0u) << text;
  // The prefix alone is not enough; some reason has to follow it.
  EXPECT_GT(text.size(), std::string("could not reach the server: ").size());
}

TEST(Feedback, CommandRepliesNullOrTheErrorText) {
  WebStandin web({"MAKER_FEEDBACK_STATUS=500"});
  ASSERT_TRUE(web.ok());
  // The command takes no address in its payload. It finds the site through this variable, so that
  // must be set before the call.
  ScopedEnv maker("TESSIVA_MAKER_URL", web.url());
  Library lib;
  lib.st->http = std::make_shared<HttpClient>();
  auto r = run_command(*lib.st, "send_feedback", R"({"kind":"bug","email":"","message":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the server refused it (HTTP 500 Internal Server Error)");
}

TEST(HttpClient, PlaceholderAddressesFailWithoutALookup) {
  HttpClient client;
  HttpRequest req;
  req.url = std::string(DEFAULT_MAKER_URL) + VERSION_FILE_PATH;
  // Checked at two levels: the client itself refuses the address, and the version check built on
  // it must then report an error, not "no newer version".
  auto r = client.send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fetch_newer_version("1.1.0", client, DEFAULT_MAKER_URL).ok());
}

}  // namespace
}  // namespace tessiva::app
