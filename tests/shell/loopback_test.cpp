// The loopback host end to end: the built `tessiva --serve` on a fresh data
// root, driven over HTTP as the page and the end-to-end tests drive it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "support/event_stream.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
using testing::EventStream;
using testing::read_file;
using testing::ServeProcess;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// Starts the built program as a child process on a temporary data root and checks its HTTP
// answers, its files and its exit status. The fixture owns the data folder and the process, and a
// test calls start() first, because the port and the token are known only once the host is ready.
// A command's own refusal comes as status 200 with an error member, while access and size refusals
// show in the HTTP status. Events are read from streams that stay open beside the ordinary
// requests.
fs::path data_root_of(const fs::path& xdg) { return xdg / "com.quarrow.trovenix" / "Trovenix"; }

class LoopbackTest : public ::testing::Test {
 protected:
  // Called by each test and not by a common set-up, so that a test can choose flags and
  // environment before the process exists. The helpers below read the port and token from host, so
  // none of them may run earlier.
  void start(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    host = std::make_unique<ServeProcess>(xdg.path(), std::move(args), std::move(env));
    ASSERT_TRUE(host->ok()) << "ready line: " << host->ready_line();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", host->port());
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"X-Tessiva-Token", host->token()}}; }

  // POST /ipc/invoke/<command>; returns the parsed {"ok"|"error"} object.
  json invoke(const std::string& command, const std::string& body, const std::string& window = "") {
    auto c = client();
    auto h = auth();
    if (!window.empty()) h.emplace("X-Tessiva-Window", window);
    auto res = c.Post(("/ipc/invoke/" + command).c_str(), h, body, "application/json");
    // A lost connection becomes an ordinary JSON object, so the caller's comparison fails and
    // prints it, where reading the missing response would crash the test.
    if (!res) return json{{"transport", "failed"}};
    EXPECT_EQ(res->status, 200) << res->body;
    // With exceptions turned off, a body that is not JSON gives a discarded value that matches no
    // expected object, and the test goes on to report it.
    return json::parse(res->body, nullptr, false);
  }

  // POST /ipc/host/<operation>.
  json host_op(const std::string& op, const std::string& body) {
    auto c = client();
    auto res = c.Post(("/ipc/host/" + op).c_str(), auth(), body, "application/json");
    if (!res) return json{{"transport", "failed"}};
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // Members are destroyed in reverse order, so the process object goes before the folder object it
  // was started on.
  TempDir xdg;
  std::unique_ptr<ServeProcess> host;
};

TEST_F(LoopbackTest, FirstStartPreparesTheDataRoot) {
  start();
  const fs::path root = data_root_of(xdg.path());
  EXPECT_TRUE(fs::is_directory(root / "logs"));
  EXPECT_TRUE(fs::is_directory(root / "thumbs"));
  const std::string log = read_file(root / "logs" / "tessiva.log");
  const std::string first_line = log.substr(0, log.find('\n'));
  // regex_match needs the whole line to fit: digits in square brackets, then the banner, and
  // nothing after it.
  EXPECT_TRUE(std::regex_match(first_line, std::regex(R"(\[[0-9]+\] === tessiva 1\.1\.0 starting ===)"))) << log;
  EXPECT_FALSE(fs::exists(root / "engine.pids"));
  // The catalog exists at the current schema version and answers.
  auto db = core::Db::open((root / "catalog.db").string());
  ASSERT_TRUE(db.ok());
  // The host may still be writing its start-up work: wait for its lock as it would.
  ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 30000;"));
  auto st = db->prepare("PRAGMA user_version");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->step().ok());
  EXPECT_EQ(*st->int64(0), 24);
  EXPECT_EQ(invoke("catalog_stats", "{}"),
            json::parse(R"({"ok":{"total":0,"pending":0,"done":0,"error":0,"geotagged":0,"images":0,"videos":0,"audios":0}})"));
  // This command takes no arguments, so a body that is valid JSON but not an object gives the same
  // answer as an empty one.
  EXPECT_EQ(invoke("catalog_stats", "[1]").dump(), invoke("catalog_stats", "{}").dump());
}

TEST_F(LoopbackTest, CommandsAndTheirRefusals) {
  start();
  struct Case {
    const char* name;
    const char* command;
    const char* body;
    json want;
  };
  // Arguments are checked in order and the first failure ends the check. In the row with two wrong
  // values, offset 0 passes, limit "x" is reported and the number given as filter is not
  // mentioned.
  const Case cases[] = {
      {"unknown command", "foo", "{}", json{{"error", "Command foo not found"}}},
      {"case matters", "List_media", "{}", json{{"error", "Command List_media not found"}}},
      {"missing key", "list_media", R"({"limit":5})",
       json{{"error", "invalid args `offset` for command `list_media`: command list_media missing required key offset"}}},
      {"negative count", "list_media", R"({"offset":-1,"limit":5})",
       json{{"error", "invalid args `offset` for command `list_media`: invalid value: integer `-1`, expected u64"}}},
      {"fractional count", "list_media", R"({"offset":1.5,"limit":5})",
       json{{"error",
             "invalid args `offset` for command `list_media`: invalid type: floating point `1.5`, expected u64"}}},
      {"wrong type, first failure only", "list_media", R"({"offset":0,"limit":"x","filter":5})",
       json{{"error", "invalid args `limit` for command `list_media`: invalid type: string \"x\", expected u64"}}},
      {"malformed JSON body", "index_folder", "{\"path\":",
       json{{"error", "invalid args `path` for command `index_folder`: command index_folder expected a value for key "
                      "path but the IPC call used a bytes payload"}}},
      {"a command that answers", "cancel_share", "{}", json{{"ok", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke(c.command, c.body), c.want);
  }
  // The viewer window invokes the same way; an unknown window is refused.
  EXPECT_EQ(invoke("cancel_share", "{}", "viewer"), (json{{"ok", nullptr}}));
  // The request is built by hand because invoke() expects status 200, and an unknown window is
  // refused with 400 before it counts as a command's answer.
  auto c = client();
  auto h = auth();
  h.emplace("X-Tessiva-Window", "settings");
  auto res = c.Post("/ipc/invoke/cancel_share", h, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(LoopbackTest, AccessRules) {
  start();
  const std::string p = std::to_string(host->port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    int want;
  };
  // The host is judged before the token: a foreign host gets 403 both with the right token and
  // with none, where a missing token alone gives 401. The host must also name the right port, and
  // localhost is accepted beside 127.0.0.1. The token with one character added rules out a
  // comparison that stops at the shorter length.
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"X-Tessiva-Token", std::string(32, '0')}}, 401},
      {"token with a wrong length", {{"X-Tessiva-Token", host->token() + "0"}}, 401},
      {"cookie with the wrong token", {{"Cookie", "tessiva_token=" + std::string(32, 'a')}}, 401},
      {"right token", {{"X-Tessiva-Token", host->token()}}, 200},
      {"cookie carries the token", {{"Cookie", "other=1; tessiva_token=" + host->token()}}, 200},
      {"foreign host even with token", {{"X-Tessiva-Token", host->token()}, {"Host", "evil.example:" + p}}, 403},
      {"other port in host", {{"X-Tessiva-Token", host->token()}, {"Host", "127.0.0.1:1"}}, 403},
      {"localhost host", {{"X-Tessiva-Token", host->token()}, {"Host", "localhost:" + p}}, 200},
      {"foreign origin", {{"X-Tessiva-Token", host->token()}, {"Origin", "http://evil.example"}}, 403},
      {"own origin", {{"X-Tessiva-Token", host->token()}, {"Origin", "http://127.0.0.1:" + p}}, 200},
      {"foreign host without token", {{"Host", "evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client();
    auto res = cl.Post("/ipc/invoke/cancel_share", c.headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want) << res->body;
  }

  // The page address with the token sets an HttpOnly, SameSite=Strict cookie.
  auto cl = client();
  auto page = cl.Get(("/?token=" + host->token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The cookie carries the token on later requests, so the page's own scripts and images load
  // without it in their addresses.
  const std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("tessiva_token=" + host->token()), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // The token in the address opens only the page, nothing else.
  auto other = cl.Get(("/asset?path=/etc/hostname&token=" + host->token()).c_str());
  ASSERT_TRUE(other);
  // The token is the right one here, so the 401 comes from where it was given: in the query it
  // counts for the page but not for a file request.
  EXPECT_EQ(other->status, 401);
  auto wrong = cl.Get("/?token=0123");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(LoopbackTest, PageCarriesPolicyAndTileTemplate) {
  start({}, {"TESSIVA_TILE_URL=https://tiles.example.org/{z}/{x}/{y}.png"});
  auto c = client();
  auto res = c.Get("/", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string csp = res->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos) << csp;
  // The policy must name the host of the configured tiles or the browser would block them. The
  // configured host replaces the default one, which is why the next check wants the default gone.
  EXPECT_NE(csp.find("https://tiles.example.org"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("tile.openstreetmap.org"), std::string::npos) << csp;
  EXPECT_NE(res->body.find(R"(<meta name="tessiva-tile-url" content="https://tiles.example.org/{z}/{x}/{y}.png">)"),
            std::string::npos);
  // Client-side routes get the page; a missing file is 404.
  auto route = c.Get("/people", auth());
  // A path such as /people has no file behind it; the page is sent so that its own router can show
  // the view after a reload.
  ASSERT_TRUE(route);
  EXPECT_EQ(route->status, 200);
  EXPECT_NE(route->body.find("<div id=\"root\">"), std::string::npos);
  auto missing = c.Get("/assets/missing.js", auth());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(LoopbackTest, EventsReachEveryStream) {
  start();
  EventStream a(host->port(), host->token(), "main");
  EventStream b(host->port(), host->token(), "viewer");
  // Both streams must be attached before the event is sent, or a slow connection could look like a
  // lost event.
  ASSERT_TRUE(a.wait_for(": connected"));
  ASSERT_TRUE(b.wait_for(": connected"));

  auto c = client();
  auto res = c.Post("/ipc/emit/viewer:add", auth(), R"({"ids":["a","b"],
    "n": 2})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"ok", nullptr}}));
  // In an event stream a line break ends a data field, so the break inside the payload is sent as
  // a space. With the four spaces that began the second line, five stand before "n", and the
  // payload stays on one data line.
  const std::string want = "event: viewer:add\ndata: {\"ids\":[\"a\",\"b\"],     \"n\": 2}\n\n";
  EXPECT_TRUE(a.wait_for(want)) << a.text();
  EXPECT_TRUE(b.wait_for(want)) << b.text();

  auto bad = c.Post("/ipc/emit/bad%20name", auth(), "{}", "application/json");
  ASSERT_TRUE(bad);
  // The name arrives percent-encoded and is decoded before the check, so the message shows the
  // space and not %20.
  EXPECT_EQ(json::parse(bad->body)["error"], "invalid event name: bad name");
  auto malformed = c.Post("/ipc/emit/x:y", auth(), "{nope", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(json::parse(malformed->body)["error"], "malformed JSON payload");

  // Stopping the host ends the streams and the process exits cleanly.
  auto status = host->stop();
  ASSERT_TRUE(status.has_value());
  // WIFEXITED tells an ordinary exit from death by a signal; the exit code means something only in
  // the first case.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(a.wait_ended(std::chrono::seconds(10)));
  EXPECT_TRUE(b.wait_ended(std::chrono::seconds(10)));
}

TEST_F(LoopbackTest, AssetScope) {
  start();
  const fs::path root = data_root_of(xdg.path());
  const std::string thumb = (root / "thumbs" / "abc.jpg").string();
  write_file(thumb, "0123456789");
  TempDir outside;
  write_file(outside.path() / "secret.jpg", "secret");
  // The link lies inside an allowed folder but leads out of it, so a check of the path's text
  // alone would let it through. The host has to judge where the path really ends.
  fs::create_symlink(outside.path() / "secret.jpg", root / "thumbs" / "link.jpg");

  struct Case {
    const char* name;
    std::string path;
    int want;
  };
  // The missing file gets 403 like the paths outside, so the answer does not reveal whether a file
  // exists. The row with .. starts with the thumbs folder and leaves it for the logs, which a
  // plain prefix comparison would accept.
  const Case cases[] = {
      {"cache file", thumb, 200},
      {"file outside the library", (outside.path() / "secret.jpg").string(), 403},
      {"system file", "/etc/passwd", 403},
      {"escape through ..", (root / "thumbs" / ".." / "logs" / "tessiva.log").string(), 403},
      {"link inside thumbs to outside", (root / "thumbs" / "link.jpg").string(), 403},
      {"relative path", "thumbs/abc.jpg", 403},
      {"the thumbs folder itself", (root / "thumbs").string(), 403},
      {"missing file", (root / "thumbs" / "none.jpg").string(), 403},
  };
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The path is encoded so that characters with a meaning in a query, such as & or +, reach the
    // host as part of the path.
    auto res = c.Get(("/asset?path=" + httplib::detail::encode_query_param(cs.path)).c_str(), auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, cs.want);
    if (cs.want == 200) {
      EXPECT_EQ(res->body, "0123456789");
      EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    }
  }
  auto h = auth();
  h.emplace("Range", "bytes=2-5");
  auto part = c.Get(("/asset?path=" + httplib::detail::encode_query_param(thumb)).c_str(), h);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a range are included: 2-5 of the ten bytes 0123456789 gives the four bytes 2345,
  // and the header adds the full length of 10.
  EXPECT_EQ(part->body, "2345");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-5/10");

  // A range that starts at or past the end is not there at all.
  for (const char* range : {"bytes=10-", "bytes=99-120"}) {
    SCOPED_TRACE(range);
    auto rh = auth();
    rh.emplace("Range", range);
    auto past = c.Get(("/asset?path=" + httplib::detail::encode_query_param(thumb)).c_str(), rh);
    ASSERT_TRUE(past);
    // The last byte has offset 9, so a range from 10 already has nothing to send. The star in the
    // header stands for no range, and the length tells the client what it could ask for.
    EXPECT_EQ(past->status, 416);
    EXPECT_EQ(past->get_header_value("Content-Range"), "bytes */10");
  }
}

TEST_F(LoopbackTest, FaviconIsTheAppIcon) {
  start();
  auto res = client().Get("/favicon.ico", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/x-icon");
  // The explicit length is needed because the literal begins with a zero byte; without it the
  // expected string would be empty.
  EXPECT_EQ(res->body.substr(0, 4), std::string("\0\0\1\0", 4));
}

TEST_F(LoopbackTest, TestHooksOnlyWithTheFlag) {
  start();
  auto c = client();
  for (const char* path : {"/test/pick-folder", "/test/drop"}) {
    auto res = c.Post(path, auth(), "null", "application/json");
    ASSERT_TRUE(res);
    // The token is valid here, so 404 means that the routes do not exist without the flag, not
    // that access was refused.
    EXPECT_EQ(res->status, 404) << path;
  }
  auto opened = c.Get("/test/opened", auth());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 404);
}

TEST_F(LoopbackTest, TestHooksDrivePickerDropsAndOpener) {
  start({"--test-hooks"});
  auto c = client();
  // Picker answers are queued and used up one per call, in order: first the folder, then null for
  // a picker closed without a choice. The third call finds the queue empty and gets an error.
  ASSERT_EQ(c.Post("/test/pick-folder", auth(), "\"/photos/2024\"", "application/json")->status, 200);
  ASSERT_EQ(c.Post("/test/pick-folder", auth(), "null", "application/json")->status, 200);
  EXPECT_EQ(host_op("pick_folder", "{}"), (json{{"ok", "/photos/2024"}}));
  EXPECT_EQ(host_op("pick_folder", "{}"), (json{{"ok", nullptr}}));
  // Nothing queued: there is no picker, and the page is told so.
  EXPECT_EQ(host_op("pick_folder", "{}"), (json{{"error", "no folder picker"}}));

  EventStream main_stream(host->port(), host->token(), "main");
  ASSERT_TRUE(main_stream.wait_for(": connected"));
  ASSERT_EQ(c.Post("/test/drop", auth(), R"(["/a.jpg","/b"])", "application/json")->status, 200);
  EXPECT_TRUE(main_stream.wait_for("event: window:drag-drop\ndata: {\"kind\":\"drop\",\"paths\":[\"/a.jpg\",\"/b\"]}\n\n"))
      << main_stream.text();
  // A drop must be a list of paths, so an object is refused.
  EXPECT_EQ(c.Post("/test/drop", auth(), R"({"x":1})", "application/json")->status, 400);

  EXPECT_EQ(host_op("open_url", R"({"url":"https://example.org/x"})"), (json{{"ok", nullptr}}));
  // A file address is refused for its scheme, and the https address after it because no host
  // follows the slashes.
  EXPECT_EQ(host_op("open_url", R"({"url":"file:///etc/passwd"})"),
            (json{{"error", "not allowed to open this address: file:///etc/passwd"}}));
  EXPECT_EQ(host_op("open_url", R"({"url":"https://"})"), (json{{"error", "not allowed to open this address: https://"}}));
  EXPECT_EQ(host_op("reveal", R"({"paths":["/p/1.jpg"]})"),
            (json{{"error", "not allowed to reveal /p/1.jpg: only library items and the library's own folders"}}));
  const std::string thumbs = (data_root_of(xdg.path()) / "thumbs").string();
  EXPECT_EQ(host_op("reveal", json{{"paths", json::array({thumbs})}}.dump()), (json{{"ok", nullptr}}));
  EXPECT_EQ(host_op("window_create", "{}"), (json{{"error", "Command host:window_create not found"}}));
  auto opened = c.Get("/test/opened", auth());
  ASSERT_TRUE(opened);
  // Only accepted requests reach the opener. Of the five open and reveal calls above, two were
  // allowed, and they are listed in the order they were made.
  EXPECT_EQ(json::parse(opened->body),
            (json::array({json{{"op", "open"}, {"path", "https://example.org/x"}}, json{{"op", "reveal"}, {"path", thumbs}}})));
}

TEST_F(LoopbackTest, OversizedBodiesAndSecondHost) {
  start();
  auto c = client();
  // Nine MiB is 9437184 bytes, just over the limit of 8388608, and the command itself takes no
  // arguments, so only the size can cause the refusal.
  const std::string big(9 * 1024 * 1024, ' ');
  auto res = c.Post("/ipc/invoke/cancel_share", auth(), big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body), (json{{"error", "request body too large (limit 8388608 bytes)"}}));
  // Form-encoded bodies have a lower limit, and the refusal names it.
  res = c.Post("/ipc/invoke/cancel_share", auth(), std::string(9 * 1024, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  // These 9216 bytes are far below the general limit; they are refused because the form content
  // type has its own limit of 8192.
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body), (json{{"error", "request body too large (limit 8192 bytes)"}}));

  // A second host on the same data root does not start beside the first
  // (it would end the first one's engine); the first stays up.
  ServeProcess second(xdg.path());
  EXPECT_FALSE(second.ok()) << second.ready_line();
  auto status = second.stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // The first host still answers after the second has ended, so the failed start did not disturb
  // it.
  EXPECT_EQ(invoke("cancel_share", "{}"), (json{{"ok", nullptr}}));
}

TEST(LoopbackArgs, RefusesOtherAddressesAndUnknownFlags) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {{{"--listen", "0.0.0.0:8080"}}, {{"--listen", "127.0.0.1:x"}}, {{"--bogus"}}};
  for (const auto& c : cases) {
    // A new data folder for each row means that no other host can hold the library, so the start
    // fails because of the arguments.
    TempDir xdg;
    ServeProcess p(xdg.path(), c.args);
    EXPECT_FALSE(p.ok());
    auto status = p.stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
  }
}

}  // namespace
}  // namespace tessiva
