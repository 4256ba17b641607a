// The native window under a virtual display: the page loads from the app
// scheme, a command and its reply cross the message channel as values, events
// reach the page, host operations respect the grant, local files load with
// Range support, and a failing render shows the crash screen and is reported.
#include "app/platform/window_gtk.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace tessiva::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the main loop until `done` holds or the deadline passes.
template <class F>
bool pump_until(F done, int timeout_ms = 60000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The blocking iteration below returns when some source is ready. On an idle loop that might
  // never happen, so this timer wakes it every 20 ms to look at the condition and the deadline
  // again.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // Asked once more, so a condition that came true in the last iteration still counts. It follows
  // that `done` must bear being called repeatedly, even after it has held.
  return done();
}

// One command as the back end received it: the label of the calling window, the command name and
// the arguments as JSON text.
struct Call {
  std::string window, command, args;
};

// The display, the environment and the application context are set up once for the suite.
// GoogleTest builds a new fixture object for each test, so the event bus, the recorded calls and
// the catalogue start empty every time. Hosts keep pointers into the fixture, so each test holds
// its host in a local variable that ends first.
class NativeWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tessiva-native-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    suite_dir_ = new fs::path(tmpl);
    // These must be set before the display is opened, because GLib remembers the user directories
    // after first asking for them. They keep page storage and caches inside the suite's folder and
    // away from the user's own.
    setenv("XDG_DATA_HOME", (*suite_dir_ / "share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (*suite_dir_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*suite_dir_ / "config").c_str(), 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ASSERT_TRUE(open_display()) << "no display; run under xvfb-run";
    // Shared by the hosts of all tests through a plain pointer, so it is deleted when the whole
    // suite is over.
    context_ = new config::AppContext(config::build_app_context_on_thread());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*suite_dir_);
    delete suite_dir_;
    delete context_;
  }

  void SetUp() override {
    // Static, so it counts on across fixture objects and each test gets a data root of its own:
    // root1, root2 and so on.
    static int n = 0;
    data_root_ = *suite_dir_ / ("root" + std::to_string(++n));
    fs::create_directories(data_root_ / "thumbs");
  }

  // A host whose back end echoes "echo", refuses "fail" and records every call.
  std::unique_ptr<WindowHost> make_host(std::string start_url = {}) {
    WindowHostOptions opt;
    opt.context = context_;
    opt.data_root = data_root_.string();
    // Looks at the fixture's set when a file is requested, not when the host is made, so a test
    // decides its content by filling catalogued_.
    opt.is_catalogued = [this](const std::string& path) { return catalogued_.count(path) > 0; };
    opt.events = &events_;
    opt.start_url = std::move(start_url);
    // The label is stored before the throw, so tests that wait on loaded_ also get past a load
    // whose callback fails.
    opt.on_load_finished = [this](const std::string& label) {
      loaded_.push_back(label);
      if (throw_on_load_) throw std::runtime_error("the test's load callback broke");
    };
    opt.invoke = [this](const std::string& window, const std::string& command, const std::string& args,
                        std::function<void(InvokeReply)> reply) {
      {
        // The lock ends with this block, before the replying thread starts. Recording first also
        // means that a call is in calls_ by the time the page sees its reply.
        std::lock_guard lock(mu_);
        calls_.push_back({window, command, args});
      }
      // Reply from another thread, as real commands do.
      std::thread([command, args, reply] {
        // Returning destroys this thread's copy of reply unused. The page must still get an
        // answer, and a row in the round-trip test expects the "dropped this request" error.
        if (command == "ignore") return;  // a broken command that never answers
        if (command == "echo")
          reply({true, args});
        else if (command == "fail")
          reply({false, "that item is not in the library"});
        else
          reply({true, "null"});
      }).detach();
    };
    auto host = WindowHost::create(std::move(opt));
    EXPECT_TRUE(host) << host.error().text();
    return std::move(*host);
  }

  // Runs `body` in the page and waits for its JSON result.
  std::string in_page(WindowHost& host, const std::string& body, const std::string& label = "main") {
    // Two layers: the optional tells whether an answer has come, the Result whether the script
    // worked. Both failures are returned as marker text, so the caller's comparison shows what
    // went wrong.
    std::optional<Result<std::string>> out;
    host.call_in_page(label, body, [&](Result<std::string> r) { out = std::move(r); });
    // The answer is delivered through the main loop on this same thread, so the loop has to be run
    // here; merely waiting would block it.
    EXPECT_TRUE(pump_until([&] { return out.has_value(); })) << body;
    if (!out) return "<timeout>";
    if (!*out) return "<error> " + out->error().text();
    return **out;
  }

  // The JSON text the page itself writes for the value `body` returns (key
  // order as the page holds it).
  std::string page_json(WindowHost& host, const std::string& body, const std::string& label = "main") {
    // The page writes its value as a string, and in_page then returns that string as JSON, so the
    // text is encoded twice. Parsing once removes the outer layer and leaves the page's own text,
    // key order included. The async wrapper lets `body` use await and return.
    std::string outer = in_page(host, "return JSON.stringify(await (async () => { " + body + " })())", label);
    // The final false turns a parse error into a discarded value and not an exception, so marker
    // text such as "<timeout>" falls through to the next line and is returned as it is.
    auto j = nlohmann::json::parse(outer, nullptr, false);
    if (!j.is_string()) return outer;
    return j.get<std::string>();
  }

  // Returns a copy made under the lock, so a test can walk the list while further commands are
  // being recorded.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  static fs::path* suite_dir_;
  static config::AppContext* context_;
  fs::path data_root_;
  std::set<std::string> catalogued_;  // what the asset scope's catalogue check admits
  EventBus events_;
  std::vector<std::string> loaded_;
  bool throw_on_load_ = false;
  std::mutex mu_;  // guards calls_
  std::vector<Call> calls_;
};

fs::path* NativeWindow::suite_dir_ = nullptr;
config::AppContext* NativeWindow::context_ = nullptr;

TEST_F(NativeWindow, PageLoadsCommandsAndEventsRoundTrip) {
  auto host = make_host();
  host->open_main();
  ASSERT_TRUE(pump_until([&] { return !loaded_.empty(); })) << "main page never finished loading";
  EXPECT_EQ(loaded_.front(), "main");
  EXPECT_EQ(in_page(*host, "return document.title"), "\"Quarrow Tessiva\"");
  EXPECT_EQ(in_page(*host, "return location.href"), "\"tessiva://app/index.html\"");
  // React mounted something into the root (polled: on a busy machine it mounts late)
  EXPECT_EQ(in_page(*host,
                    "const end = Date.now() + 45000;"
                    "while (document.getElementById('root').childElementCount === 0 && Date.now() < end)"
                    "  await new Promise(r => setTimeout(r, 50));"
                    "return document.getElementById('root').childElementCount > 0"),
            "true");
  EXPECT_EQ(in_page(*host, "return document.querySelector('meta[name=\"tessiva-tile-url\"]').content"),
            "\"https://tile.openstreetmap.org/{z}/{x}/{y}.png\"");

  // Every reply has either an "ok" or an "error" member, and `want` is the whole reply. The first
  // row carries a closing script tag, a quote and U+2028, which would upset a reply pasted into
  // script source, so it shows that values cross as data.
  struct Case {
    const char* name;
    const char* message;
    const char* want;
  } cases[] = {
      {"reply as a value",
       "{kind:'command', name:'echo', args:JSON.stringify({a:[1,'x'], b:null, s:'</script>\"\\u2028'})}",
       "{\"ok\":{\"a\":[1,\"x\"],\"b\":null,\"s\":\"</script>\\\"\u2028\"}}"},
      {"error text", "{kind:'command', name:'fail', args:{}}", "{\"error\":\"that item is not in the library\"}"},
      {"a command that never answers", "{kind:'command', name:'ignore', args:'{}'}",
       "{\"error\":\"the host dropped this request\"}"},
      {"arguments must be an object", "{kind:'command', name:'echo', args:[1]}",
       "{\"error\":\"invalid args for command echo: expected an object\"}"},
      {"opener refuses files", "{kind:'host', name:'open_url', args:{url:'file:///etc/passwd'}}",
       "{\"error\":\"not allowed to open file:///etc/passwd\"}"},
      {"opener refuses scripts", "{kind:'host', name:'open_url', args:{url:'javascript:alert(1)'}}",
       "{\"error\":\"not allowed to open javascript:alert(1)\"}"},
      {"no such window", "{kind:'host', name:'window_exists', args:{label:'viewer'}}", "{\"ok\":false}"},
      {"unknown operation", "{kind:'host', name:'set_size', args:{}}",
       "{\"error\":\"unknown host operation: set_size\"}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler's promise gives JSON text. The page parses it and page_json writes it out again,
    // so what is compared is what the page really holds.
    EXPECT_EQ(
        page_json(*host, std::string("return JSON.parse(await window.webkit.messageHandlers.invoke.postMessage(") +
                             c.message + "))"),
        c.want);
  }
  std::optional<Call> echo;
  // Takes the first echo, which is the one from the first row; a later row uses the same command
  // name with bad arguments.
  for (auto& c : calls())
    if (c.command == "echo" && !echo) echo = c;
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->window, "main");
  // The back end gets the page's own JSON text, with keys, quote and U+2028 unchanged.
  EXPECT_EQ(echo->args, "{\"a\":[1,\"x\"],\"b\":null,\"s\":\"</script>\\\"\u2028\"}");

  // An event emitted on another thread reaches the page as a value.
  in_page(*host,
          "window.__got = []; const prev = window.__tessivaEvent;"
          "window.__tessivaEvent = (n, p) => { window.__got.push([n, p]); if (prev) prev(n, p); }; return true");
  // The join guarantees that the event has been emitted, but not that the page has it. Delivery
  // still needs the main loop, hence the polling below. The note in the payload would run as
  // script if it were pasted into source text.
  std::thread([this] { events_.emit("index:progress", "{\"found\":250,\"note\":\"');alert(1);//\"}"); }).join();
  std::string got;
  // The condition runs a script in the page and so pumps the loop itself. It asks again until the
  // array is no longer empty.
  EXPECT_TRUE(pump_until([&] {
    got = page_json(*host, "return window.__got");
    return got != "[]";
  }));
  EXPECT_EQ(got, "[[\"index:progress\",{\"found\":250,\"note\":\"');alert(1);//\"}]]");

  // A page's broadcast reaches the back end's bus.
  std::vector<Event> heard;
  // The callback writes to the local `heard` by reference, so it is unsubscribed again as soon as
  // the page's broadcast has been answered.
  auto sub = events_.subscribe([&](const Event& e) { heard.push_back(e); });
  EXPECT_EQ(
      in_page(*host,
              "return JSON.parse(await window.webkit.messageHandlers.invoke.postMessage({kind:'host', name:'emit', "
              "args:JSON.stringify({event:'viewer:ready', payload:{b:1, a:2}})}))"),
      "{\"ok\":null}");
  events_.unsubscribe(sub);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].name, "viewer:ready");
  // The page sent b before a, and that order must survive. Passing the payload through a JSON
  // object that sorts its keys would break this.
  EXPECT_EQ(heard[0].payload_json, "{\"b\":1,\"a\":2}");

  // The page is drawn.
  std::optional<Result<SnapshotStats>> snap;
  host->snapshot("main", [&](Result<SnapshotStats> r) { snap = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return snap.has_value(); }));
  ASSERT_TRUE(*snap) << snap->error().text();
  EXPECT_GT((*snap)->width, 0);
  // A window that was never painted would give a single colour, so a second one is taken as proof
  // of drawing.
  EXPECT_GT((*snap)->distinct_colours, 1) << "the snapshot is blank";
  host->quit();
}

TEST_F(NativeWindow, AssetSchemeServesThumbnailsWithRanges) {
  { std::ofstream(data_root_ / "thumbs" / "t.jpg", std::ios::binary) << "0123456789"; }
  // A real PNG is needed here, because the img element has to decode it and report its natural
  // size of 3 by 2. The ten text bytes in t.jpg suit the range rows, where nothing decodes them.
  std::string convert = "convert -size 3x2 xc:red '" + (data_root_ / "thumbs" / "p.png").string() + "'";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  // The parent of the data root is the suite's folder, so these photos lie outside the data root
  // and can be admitted by the catalogue alone. gone.mp4 is listed there but never created.
  const fs::path item = data_root_.parent_path() / "photos" / "item.mp4", gone = item.parent_path() / "gone.mp4";
  fs::create_directories(item.parent_path());
  std::ofstream(item, std::ios::binary) << "catalogued";
  std::ofstream(item.parent_path() / "beside.mp4", std::ios::binary) << "not catalogued";
  catalogued_ = {item.string(), gone.string()};
  // Builds a page script that returns the status and content type for a path. encodeURIComponent
  // keeps slashes and other special characters from being read as part of the address.
  auto fetch_status = [](const fs::path& p) {
    return "const r = await fetch('tessiva://asset/?path=' + encodeURIComponent('" + p.string() +
           "')); return [r.status, r.headers.get('content-type')]";
  };
  auto host = make_host();
  host->open_main();
  ASSERT_TRUE(pump_until([&] { return !loaded_.empty(); }));
  std::string addr = "'tessiva://asset/?path=' + encodeURIComponent(" + std::string("'") +
                     (data_root_ / "thumbs" / "t.jpg").string() + "')";
  // Range ends are inclusive: bytes=2-4 of "0123456789" is three bytes, "234", and the reply names
  // the full length of 10. An open range runs to the last byte, so bytes=7- gives "789". Both
  // answer 206, while a request without a range answers 200.
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"whole file",
       "const r = await fetch(" + addr + "); return [r.status, r.headers.get('accept-ranges'), await r.text()]",
       "[200,\"bytes\",\"0123456789\"]"},
      {"bounded range",
       "const r = await fetch(" + addr +
           ", {headers: {Range: 'bytes=2-4'}}); return [r.status, r.headers.get('content-range'), await r.text()]",
       "[206,\"bytes 2-4/10\",\"234\"]"},
      {"open range",
       "const r = await fetch(" + addr + ", {headers: {Range: 'bytes=7-'}}); return [r.status, await r.text()]",
       "[206,\"789\"]"},
      {"picture in an img element",
       "const i = new Image(); i.src = 'tessiva://asset/?path=' + encodeURIComponent('" +
           (data_root_ / "thumbs" / "p.png").string() +
           "'); return await new Promise(r => { i.onload = () => r([i.naturalWidth, i.naturalHeight]); i.onerror = () "
           "=> r('error'); })",
       "[3,2]"},
      {"refused picture",
       "const i = new Image(); i.src = 'tessiva://asset/?path=%2Fetc%2Fhostname'; return await new Promise(r => { "
       "i.onload = () => r('loaded'); i.onerror = () => r('error'); })",
       "\"error\""},
      {"same origin page", "const r = await fetch('tessiva://app/index.html'); return r.status", "200"},
      {"outside the scope",
       "const r = await fetch('tessiva://asset/?path=' + encodeURIComponent('/etc/hostname')); return r.status", "403"},
      {"unknown app path", "const r = await fetch('tessiva://app/nope.js'); return r.status", "404"},
      {"catalogued item", fetch_status(item), "[200,\"video/mp4\"]"},
      {"catalogued item whose file is gone", fetch_status(gone), "[404,\"text/plain\"]"},
      {"file beside a catalogued item", fetch_status(item.parent_path() / "beside.mp4"), "[403,\"text/plain\"]"},
  };
  // The statuses tell permission from existence. A path that is not admitted gives 403 even when
  // the file is there, as with beside.mp4, while a catalogued path whose file is gone gives 404.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_page(*host, c.body), c.want);
  }
  host->quit();
}

TEST_F(NativeWindow, ACallbackThatThrowsIsLoggedAndTheWindowLivesOn) {
  // Makes the load callback throw after it has recorded the label, so the wait below still ends.
  throw_on_load_ = true;
  ::testing::internal::CaptureStderr();
  auto host = make_host();
  host->open_main();
  ASSERT_TRUE(pump_until([&] { return !loaded_.empty(); }));
  // A working script after the exception shows that the window and its message loop carried on.
  EXPECT_EQ(in_page(*host, "return 1 + 1"), "2");
  // Ends the capture and returns what was written, so the text must have been logged by the time
  // the page answered above.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("window: a page load failed: the test's load callback broke\n"), std::string::npos) << err;
  host->quit();
}

TEST_F(NativeWindow, RenderFailureShowsCrashScreenAndIsReported) {
  // The query string tells the page to fail while rendering, so the failure comes from the page's
  // own code and not from the host.
  auto host = make_host("tessiva://app/index.html?test-render-error=1");
  host->open_main();
  ASSERT_TRUE(pump_until([&] { return !loaded_.empty(); }));
  // The load can finish before the page has reported, so this waits for the command itself, which
  // arrives through the same invoke path as any other.
  ASSERT_TRUE(pump_until([&] {
    for (auto& c : calls())
      if (c.command == "log_ui_error") return true;
    return false;
  })) << "the render failure was never reported";
  std::string args;
  for (auto& c : calls())
    if (c.command == "log_ui_error") args = c.args;
  EXPECT_NE(args.find("\"message\":\"forced render error\""), std::string::npos) << args;
  // Just the start of the field is checked, because the text of a stack varies with the build of
  // the page.
  EXPECT_NE(args.find("\"stack\":\""), std::string::npos) << args;
  EXPECT_EQ(in_page(*host, "return document.querySelector('.crash h1').textContent"), "\"Something broke\"");
  EXPECT_EQ(in_page(*host, "return document.querySelector('.crash-msg').textContent"), "\"forced render error\"");
  host->quit();
}

// The first host is destroyed at the end of the inner block, before the second is made, so the
// setting has to outlive the host object. Both hosts load the same origin and use the same data
// root and suite directories; if any of these differed, the second page would see other storage.
TEST_F(NativeWindow, PageStorageSurvivesARestart) {
  {
    auto host = make_host();
    host->open_main();
    ASSERT_TRUE(pump_until([&] { return !loaded_.empty(); }));
    EXPECT_EQ(in_page(*host, "localStorage.setItem('tessiva.density', 'compact'); return localStorage.length > 0"),
              "true");
    host->quit();
  }
  // Without this the label left by the first host would end the next wait at once, before the new
  // page had loaded.
  loaded_.clear();
  auto again = make_host();
  again->open_main();
  ASSERT_TRUE(pump_until([&] { return !loaded_.empty(); }));
  EXPECT_EQ(in_page(*again, "return localStorage.getItem('tessiva.density')"), "\"compact\"");
  again->quit();
}

TEST_F(NativeWindow, ViewerWindowOpensOnRequestAndItsEndIsAnnounced) {
  auto host = make_host();
  host->open_main();
  ASSERT_TRUE(pump_until([&] { return !loaded_.empty(); }));
  std::vector<Event> heard;
  // Subscribed before the viewer exists, so its closing event cannot be missed.
  auto sub = events_.subscribe([&](const Event& e) { heard.push_back(e); });
  EXPECT_EQ(
      in_page(*host,
              "return JSON.parse(await window.webkit.messageHandlers.invoke.postMessage({kind:'host', "
              "name:'window_create', "
              "args:JSON.stringify({label:'viewer', url:'index.html?viewer=1', title:'Tessiva - Viewer', width:900, "
              "height:760, minWidth:560, minHeight:480})}))"),
      "{\"ok\":null}");
  // The main page has already put one label in the list, so the viewer's load is the second.
  ASSERT_TRUE(pump_until([&] { return loaded_.size() >= 2; }));
  EXPECT_EQ(loaded_.back(), "viewer");
  EXPECT_EQ(in_page(*host, "return location.search", "viewer"), "\"?viewer=1\"");
  // The viewer's own command carries its label.
  in_page(*host,
          "return JSON.parse(await window.webkit.messageHandlers.invoke.postMessage({kind:'command', name:'echo', "
          "args:'{}'}))",
          "viewer");
  // Both windows use the same handler, and the label is what lets the back end tell which of them
  // sent a command.
  EXPECT_EQ(calls().back().window, "viewer");
  // Outside pages are refused: navigation elsewhere never leaves the app.
  in_page(*host, "location.href = 'data:text/html,<p>elsewhere</p>'; return true", "viewer");
  // A refused navigation gives no signal to wait for, so the page is given 200 ms in which a move
  // could have happened and is then asked where it is.
  EXPECT_EQ(in_page(*host, "await new Promise(r => setTimeout(r, 200)); return location.origin", "viewer"),
            "\"tessiva://app\"");
  // The viewer closes itself (its Redock); the page may be gone before its reply is read.
  host->call_in_page("viewer",
                     "window.webkit.messageHandlers.invoke.postMessage({kind:'host', name:'window_close', args:'{}'}); "
                     "return true",
                     [](Result<std::string>) {});
  // The close is seen through the event bus, not through the viewer's reply, because the page that
  // would read the reply goes away with its window.
  EXPECT_TRUE(pump_until([&] {
    for (auto& e : heard)
      if (e.name == "window:destroyed" && e.payload_json == "{\"label\":\"viewer\"}") return true;
    return false;
  }));
  events_.unsubscribe(sub);
  // Asked through the main window, which also shows that closing the viewer left the main page
  // working.
  EXPECT_EQ(in_page(*host,
                    "return JSON.parse(await window.webkit.messageHandlers.invoke.postMessage({kind:'host', "
                    "name:'window_exists', "
                    "args:JSON.stringify({label:'viewer'})}))"),
            "{\"ok\":false}");
  host->quit();
}

}  // namespace
}  // namespace tessiva::platform

namespace tessiva::platform {
namespace {

TEST(NativeProgram, WithoutADisplayPointsToTheLoopbackHost) {
  char tmpl[] = "/tmp/tessiva-nodisplay-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Both display variables are removed, so neither X11 nor Wayland can be found even when the test
  // itself runs under a display. The data home points at the new folder so that anything the
  // program created would show up there, and 2>&1 brings its error text into the pipe.
  std::string cmd =
      std::string("env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME=") + tmpl + " '" + TESSIVA_BINARY + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and returns a wait status, not the exit code. WIFEXITED first
  // rules out death by a signal; the code read after it has meaning just in that case.
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The whole output is compared, both streams together, so an extra warning or log line fails the
  // test as well.
  EXPECT_EQ(out, std::string(NO_DISPLAY_MESSAGE) + "\n");
  // Nothing was started: no data root was made.
  EXPECT_FALSE(fs::exists(fs::path(tmpl) / "com.quarrow.trovenix"));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tessiva::platform
