// The host operations both hosts answer for the page: picker, opener scope,
// reveal and page events, with their refusals.
#include "app/platform/host_calls.h"

#include <gtest/gtest.h>

#include "app/platform/serve.h"
#include "support/temp_dir.h"

namespace tessiva::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Runs one host call and returns its answer directly. The callback writes into locals by
// reference, so the reply has to arrive before handle_host_call returns. With no reply the caller
// sees "no reply", and a second reply would overwrite the first, so the count must be exactly 1.
InvokeReply call(HostServices& host, EventBus* bus, const std::string& name, const std::string& args) {
  InvokeReply out{false, "no reply"};
  int replies = 0;
  handle_host_call(host, bus, name, args, [&](InvokeReply r) {
    ++replies;
    out = std::move(r);
  });
  EXPECT_EQ(replies, 1) << name;
  return out;
}

TEST(OpenerScope, Addresses) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://example.org/a", true}, {"HTTP://example.org", true}, {"mailto:a@b.example", true},
      {"tel:+100", true},             {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"https://", false},            {"https:///path", false},      {"tessiva://app/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_in_opener_scope(c.url), c.want);
  }
}

TEST(HostCalls, AnswersAndRefusals) {
  LoopbackHostServices host;
  // The predicate alone is meant to admit paths here: /a and /b, whether or not they exist on
  // disk.
  host.set_reveal_scope("/nonexistent-data-root", [](const std::string& p) { return p == "/a" || p == "/b"; });
  EventBus bus;
  std::vector<std::string> seen;
  bus.subscribe([&](const Event& e) { seen.push_back(e.name + " " + e.payload_json); });
  // One answer is queued for two pick_folder rows: the first uses it up, so the second gets "no
  // folder picker". The rows share one host and must keep their order.
  host.queue_pick_answer("/photos");

  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* body;
  };
  const Case cases[] = {
      {"host:pick_folder", "{}", true, R"("/photos")"},
      {"host:pick_folder", "{}", false, "no folder picker"},
      {"host:open_url", R"({"url":"https://example.org"})", true, "null"},
      {"host:open_url", R"({"url":"file:///x"})", false, "not allowed to open this address: file:///x"},
      {"host:open_url", R"({})", false, "host:open_url needs a url text"},
      {"host:reveal", R"({"paths":["/a","/b"]})", true, "null"},
      {"host:reveal", R"({"paths":"/a"})", false, "host:reveal needs a list of paths"},
      {"host:reveal", R"({"paths":["/a","/etc"]})", false,
       "not allowed to reveal /etc: only library items and the library's own folders"},
      {"host:emit", R"({"event":"viewer:ready","payload":{"n":1}})", true, "null"},
      {"host:emit", R"({"event":"bad name","payload":1})", false, "invalid event name: bad name"},
      {"host:window_close", "{}", false, "Command host:window_close not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = call(host, &bus, c.name, c.args);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.body, c.body);
  }
  // Comparing the whole list also shows that the refused "bad name" event never reached the
  // subscriber.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(viewer:ready {"n":1})"}));
  // Paths are recorded one by one, in list order. The refused list of /a and /etc must leave no
  // trace: had /a been revealed before /etc was checked, a second "/a" would stand here.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"open", "https://example.org"}, {"reveal", "/a"}, {"reveal", "/b"}};
  EXPECT_EQ(host.opened(), want);
}

// Reveal shows catalogued items and the data root's folders, nothing else.
TEST(HostCalls, RevealScope) {
  TempDir root;
  TempDir outside;
  fs::create_directories(root.path() / "thumbs");
  write_file(root.path() / "catalog.db", "");
  // By its text this path lies under the root, but it leads outside, so comparing prefixes alone
  // would wrongly admit it.
  fs::create_symlink(outside.path(), root.path() / "out");
  const std::string item = "/photos/a.jpg";
  auto catalogued = [&](const std::string& p) { return p == item; };

  struct Case {
    const char* name;
    std::string path;
    bool ok;
  };
  // Paths are judged by where they lead: thumbs/.. is the root itself and passes. Under the root
  // only folders count, so catalog.db is refused although it exists there.
  const Case cases[] = {
      {"catalogued item", item, true},
      {"the data root", root.path().string(), true},
      {"a data folder", (root.path() / "thumbs").string(), true},
      {"a data folder named through ..", (root.path() / "thumbs" / "..").string(), true},
      {"a file of the data root", (root.path() / "catalog.db").string(), false},
      {"a link out of the data root", (root.path() / "out").string(), false},
      {"a folder outside", outside.path().string(), false},
      {"a system folder", "/etc", false},
      {"an uncatalogued file", "/photos/b.jpg", false},
      {"a relative path", "thumbs", false},
      {"an empty path", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_reveal_paths(root.path().string(), catalogued, {c.path});
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    // EXPECT_EQ above does not stop the loop, so the error text is read only when there really is
    // an error.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text(), "not allowed to reveal " + c.path + ": only library items and the library's own folders");
    }
  }
  // Nothing is admitted without a scope.
  EXPECT_FALSE(check_reveal_paths("", {}, {item}));
}

}  // namespace
}  // namespace tessiva::platform
