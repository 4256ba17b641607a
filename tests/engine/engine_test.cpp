// The engine start and the engine slot against the llama-server stand-in:
// stage order, argument lists, tiers, one start for concurrent callers,
// failures with their texts, and no server left behind.
#include "app/engine/engine.h"

#include <algorithm>
#include <set>
#include <thread>

#include "app/runtime/dispatch.h"
#include "app/engine/processes.h"
#include "app/engine/embed.h"
#include "app/engine/engine_http.h"
#include "app/engine/models.h"
#include "support/engine.h"

namespace tessiva::app {
namespace {

using namespace tessiva::testing;
using nlohmann::json;

// SetUp writes each of these as a one-byte file, so a start finds all it needs and downloads
// nothing. Both vision pairs are there, hi and lo, so the choice of tier is not steered by what is
// on disk. A test about a missing file removes it first.
const std::vector<std::string> kAllModels = {"embed-v1.bin",          "face-detect-v1.onnx",   "face-embed-v1.onnx",
                                             "subject-embed-v1.onnx", "object-detect-v1.onnx", "vision-hi-v1.bin",
                                             "vision-hi-proj-v1.bin", "vision-lo-v1.bin",      "vision-lo-proj-v1.bin"};

class EngineTest : public ::testing::Test {
 protected:
  // The state is built first because the data root and the models directory are read from it. Each
  // test gets its own temporary directory, so its record file, pid file and models are not mixed
  // with those of another test.
  void SetUp() override {
    st_ = make_app_state(tmp_.path() / "data", {});
    fs::create_directories(st_->data_root);
    st_->tools.llama_server = standin("llama-server");
    record_ = tmp_.path() / "llama.jsonl";
    // Values left in the caller's shell would change the tier, the failures or the download
    // address. With LLAMA_STANDIN_DEVICE unset a test runs on the Cpu tier unless it sets a device
    // itself.
    for (const char* v : {"LLAMA_STANDIN_DEVICE", "LLAMA_STANDIN_LIST_DEVICES", "LLAMA_STANDIN_FAIL",
                          "LLAMA_STANDIN_STDERR", "LLAMA_STANDIN_LOAD_MS", "TESSIVA_MODELS_URL"})
      env_.unset(v);
    env_.set("LLAMA_STANDIN_RECORD", record_.string());
    fs::create_directories(st_->tools.models_dir);
    for (auto& n : kAllModels) write_file(st_->tools.models_dir / n, "x");
  }

  // This runs after every test of the fixture, so each one also checks that no server is left
  // over, failed tests included. The pids come from the record file, so a test that deletes the
  // record must check the earlier pids itself.
  void TearDown() override {
    const auto pids = started_pids();
    // The servers end here because the fixture holds the last reference. A copy of the pointer
    // that a test kept alive elsewhere would keep the engine running, and the checks below would
    // fail.
    st_.reset();  // drops the engine: both servers end
    for (int pid : pids) EXPECT_FALSE(process_exists(pid)) << "llama-server " << pid << " outlived its test";
  }

  // Server starts (not device listings) in order.
  static bool is_server_start(const json& r) {
    // Request lines have no "args", and looking up a missing key on a const json object is
    // undefined, so contains() has to come first. A device listing is told apart by its whole
    // argument array, which is exactly ["--list-devices"].
    return r.contains("args") && r["args"] != json::array({"--list-devices"});
  }
  // Argument lists of every server start, in order.
  std::vector<std::vector<std::string>> starts() {
    std::vector<std::vector<std::string>> out;
    for (auto& r : read_records(record_))
      if (is_server_start(r)) out.push_back(r["args"].get<std::vector<std::string>>());
    return out;
  }
  std::vector<int> started_pids() {
    std::vector<int> out;
    for (auto& r : read_records(record_))
      if (is_server_start(r)) out.push_back(r["pid"].get<int>());
    return out;
  }
  // The latest embedding and vision server starts (the two processes record
  // themselves in whichever order they come up).
  struct Pair {
    std::vector<std::string> embed_args, vision_args;
    int embed_pid = 0, vision_pid = 0;
  };
  // Later records overwrite earlier ones, so after a reload with four starts the result holds the
  // newest two. If one kind of server never started, its arguments stay empty and its pid stays 0,
  // so callers check the number of starts before they rely on the result.
  Pair last_pair() {
    Pair p;
    for (auto& r : read_records(record_)) {
      if (!is_server_start(r)) continue;
      auto args = r["args"].get<std::vector<std::string>>();
      // The flag decides, not the position in the file: the embedding server is started with
      // --embedding and the vision server without it.
      const bool embed = std::find(args.begin(), args.end(), "--embedding") != args.end();
      (embed ? p.embed_args : p.vision_args) = args;
      (embed ? p.embed_pid : p.vision_pid) = r["pid"].get<int>();
    }
    return p;
  }

  static uint16_t port_of(const std::string& url) {
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  // Members are destroyed in reverse order, so the directory goes last, after the state that works
  // inside it.
  TempDir tmp_;
  ScopedEnv env_;
  std::shared_ptr<AppState> st_;
  fs::path record_;
};

TEST_F(EngineTest, FirstNeedStartsBothServersReportingEveryStageThenTheDevice) {
  // The log has to be attached before the call, or the first stages would be missed.
  EventLog events(st_->events());
  auto urls = ensure_engine(*st_);
  ASSERT_TRUE(urls.ok()) << urls.error().text();
  // rfind with position 0 can match at the start alone, so this is a "starts with" test that does
  // not search the rest of the URL.
  EXPECT_EQ(urls->vision_url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(urls->vision_url, urls->embed_url);

  // The whole list is compared, so a stage too many, one too few or a swapped pair fails. No
  // device is set in this test, which is why the loading label says "this machine" and the device
  // is null.
  std::vector<std::pair<std::string, std::string>> want = {
      {"engine:stage", R"({"label":"Making room on your graphics card"})"},
      {"engine:stage", R"({"label":"Looking at your graphics card"})"},
      {"engine:stage", R"({"label":"Starting the search engine"})"},
      {"engine:stage", R"({"label":"Loading the vision model onto this machine - this is the slow part"})"},
      {"engine:stage", R"({"label":"Ready"})"},
      {"engine:device", R"({"tier":"cpu","device":null})"},
  };
  EXPECT_EQ(events.all(), want);
  EXPECT_TRUE(urls->on_cpu);  // the enrichment learns the tier from the engine it is handed

  // engine.pids names the vision server, then the embedding server.
  auto pids = read_engine_pids(st_->data_root);
  // Both sizes are asserted before any index is used, since reading pids[1] of a shorter list
  // would be undefined.
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_EQ(started_pids().size(), 2u);
  const Pair pair = last_pair();
  EXPECT_EQ(pids[0], static_cast<uint32_t>(pair.vision_pid));
  EXPECT_EQ(pids[1], static_cast<uint32_t>(pair.embed_pid));

  // A second call is the fast path: same URLs, no new start, no event.
  auto again = ensure_engine(*st_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->vision_url, urls->vision_url);
  EXPECT_EQ(again->embed_url, urls->embed_url);
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(events.all().size(), want.size());
}

// The cases sit on both sides of the limit: 5000 MiB free gives High and 4999 gives Low.
// start_engine_servers is called directly, past the engine slot, so each case gets an engine of
// its own and does not reuse the one before.
TEST_F(EngineTest, TierFollowsTheFreeMemoryAndShapesTheVisionArguments) {
  struct Case {
    const char* name;
    const char* device;
    const char* free_mib;
    DeviceTier tier;
    const char* vision_file;
    const char* projector_file;
    std::vector<std::string> tail;  // the vision arguments after the port
    std::string loading;
  };
  // Low and Cpu load the same lo files and differ in the tail: "-ngl 99" with a device, "-ngl 0"
  // and --no-mmproj-offload without one. High and Low have the same tail and differ in the files.
  const Case cases[] = {
      {"5000 MiB free",
       "Example GPU",
       "5000",
       DeviceTier::High,
       "vision-hi-v1.bin",
       "vision-hi-proj-v1.bin",
       {"-c", "4096", "-ngl", "99"},
       "Loading the vision model onto Example GPU - this is the slow part"},
      {"4999 MiB free",
       "Example GPU",
       "4999",
       DeviceTier::Low,
       "vision-lo-v1.bin",
       "vision-lo-proj-v1.bin",
       {"-c", "4096", "-ngl", "99"},
       "Loading the vision model onto Example GPU - this is the slow part"},
      {"no device",
       "",
       "0",
       DeviceTier::Cpu,
       "vision-lo-v1.bin",
       "vision-lo-proj-v1.bin",
       {"-c", "4096", "-ngl", "0", "--no-mmproj-offload"},
       "Loading the vision model onto this machine - this is the slow part"},
  };
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh record the second case would count four starts where two are expected.
    fs::remove(record_);
    env_.set("LLAMA_STANDIN_DEVICE", c.device);
    env_.set("LLAMA_STANDIN_VRAM_FREE_MIB", c.free_mib);
    std::vector<std::string> stages;
    auto engine = start_engine_servers(st_->tools.llama_server.string(), st_->tools.models_dir,
                                       [&](const std::string& s) { stages.push_back(s); });
    ASSERT_TRUE(engine.ok()) << engine.error().text();
    EXPECT_EQ((*engine)->tier, c.tier);
    // The count is asserted first because the loading label is read by position: it is the fourth
    // of the five stages, at index 3.
    ASSERT_EQ(stages.size(), 5u);
    EXPECT_EQ(stages[3], c.loading);

    ASSERT_EQ(starts().size(), 2u);
    const Pair pair = last_pair();
    // The ports are not known before the start, so the expected lists take them from the URLs that
    // the engine reports.
    const std::string embed_port = std::to_string(port_of((*engine)->embed_url));
    const std::string vision_port = std::to_string(port_of((*engine)->vision_url));
    // Both servers end with their thread share and the start's key.
    const ThreadSplit split = machine_thread_split();
    ASSERT_FALSE(pair.embed_args.empty());
    // The key is random, so it is taken from the end of the actual arguments and then checked for
    // its form: 64 lowercase hexadecimal digits, which is 32 bytes. The full comparison below
    // proves that it really follows --api-key. back() on an empty list is undefined, hence the
    // assert above.
    const std::string key = pair.embed_args.back();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(pair.embed_args, (std::vector<std::string>{"-m", (st_->tools.models_dir / "embed-v1.bin").string(),
                                                         "--embedding", "--host", "127.0.0.1", "--port", embed_port,
                                                         "-c", "2048", "-b", "2048", "-ub", "2048", "--pooling", "mean",
                                                         "-t", std::to_string(split.embed), "--api-key", key}));
    // The expected list is put together in three parts: the files and the address, the tail of the
    // case, then the threads and the key. Using the key of the embedding server here also proves
    // that both servers got the same one.
    std::vector<std::string> vision = {"-m",       (st_->tools.models_dir / c.vision_file).string(),
                                       "--mmproj", (st_->tools.models_dir / c.projector_file).string(),
                                       "--host",   "127.0.0.1",
                                       "--port",   vision_port};
    vision.insert(vision.end(), c.tail.begin(), c.tail.end());
    vision.insert(vision.end(), {"-t", std::to_string(split.vision), "--api-key", key});
    EXPECT_EQ(pair.vision_args, vision);
    // The set lives outside the loop, so insert reports false if any earlier case already used
    // this key.
    EXPECT_TRUE(keys.insert(key).second) << "every start draws a fresh key";
    const auto pids = started_pids();
    // The processes must be gone when reset returns, as the check follows without any wait. It has
    // to happen inside the loop: the next case deletes the record, and TearDown would no longer
    // know these pids.
    engine->reset();
    for (int pid : pids) EXPECT_FALSE(process_exists(pid));
  }
}

TEST_F(EngineTest, TheServersServeOnlyRequestsThatCarryTheStartsKey) {
  auto urls = ensure_engine(*st_);
  ASSERT_TRUE(urls.ok()) << urls.error().text();
  HttpClient http;
  // Our own requests carry the key: the embeddings client and the chat alike.
  auto vec = embed_text(http, urls->embed_url, "a red house");
  ASSERT_TRUE(vec.ok()) << vec.error().text();

  // Anyone else's are refused, as the real server refuses them; the health
  // check stays open.
  struct Case {
    const char* name;
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  };
  // The start has just been asserted, so the record holds an embedding server and back() is its
  // key. The vision server has the same key, so one value serves for both.
  const std::string key = last_pair().embed_args.back();
  const Case cases[] = {
      {"embeddings without a key", "POST", urls->embed_url + "/v1/embeddings", {}, 401},
      {"chat without a key", "POST", urls->vision_url + "/v1/chat/completions", {}, 401},
      {"a wrong key", "POST", urls->vision_url + "/v1/chat/completions", {{"Authorization", "Bearer nope"}}, 401},
      {"the right key", "POST", urls->embed_url + "/v1/embeddings", {{"Authorization", "Bearer " + key}}, 200},
      {"health stays open", "GET", urls->vision_url + "/health", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    // The header is added to the GET as well. The cases differ in the Authorization header alone,
    // so a 401 can be put down to the key and not to the content type.
    req.headers.emplace_back("Content-Type", "application/json");
    if (c.method == "POST")
      req.body = c.url.ends_with("/v1/embeddings") ? R"({"input":"x"})" : R"({"messages":[{"role":"user","content":"x"}]})";
    auto res = http.send(req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      // Both sides are parsed before the comparison, so the order of the keys and the spacing in
      // the reply do not matter.
      EXPECT_EQ(json::parse(res->body),
                json::parse(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})"));
    }
  }

  // A reload draws a new key; the old one is forgotten with its servers.
  ASSERT_TRUE(reload_engine(*st_).ok());
  auto fresh = ensure_engine(*st_);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  // last_pair() now describes the servers started after the reload, while key still holds the
  // value from before it.
  EXPECT_NE(last_pair().embed_args.back(), key);
  ASSERT_TRUE(embed_text(http, fresh->embed_url, "a red house").ok());
  HttpRequest stale;
  stale.method = "POST";
  // This uses the URL from before the reload. add_engine_key finds the key by address, so an entry
  // that outlived its server would show up here as a header.
  stale.url = urls->embed_url + "/v1/embeddings";
  stale.body = R"({"input":"x"})";
  add_engine_key(stale);
  EXPECT_TRUE(stale.headers.empty()) << "no key is sent to a server that is gone";
}

// The port must match as a whole. 50000 begins with 5000 and would pass a plain prefix comparison,
// and 500 is a prefix of it; neither may get the key. After the port the URL may end, go on with a
// path or go on with a query.
TEST(EngineKey, OnlyRequestsToARememberedServerCarryIt) {
  // The remembered keys belong to the process and not to an AppState, so no state is passed in.
  // The entry is taken out again below, which also keeps it away from tests that run later.
  remember_engine_key("http://127.0.0.1:5000", "k5000");
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5000/v1/embeddings", "Bearer k5000"},
      {"http://127.0.0.1:5000", "Bearer k5000"},
      {"http://127.0.0.1:5000?x=1", "Bearer k5000"},
      {"http://127.0.0.1:50000/v1/embeddings", std::nullopt},
      {"http://127.0.0.1:500/v1/embeddings", std::nullopt},
      {"https://models.example/engine/embed-v1.bin", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest req;
    req.url = c.url;
    add_engine_key(req);
    if (c.want) {
      // The size is asserted first, both to make the index valid and to catch a header that was
      // added twice.
      ASSERT_EQ(req.headers.size(), 1u);
      EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"Authorization", *c.want}));
    } else {
      EXPECT_TRUE(req.headers.empty());
    }
  }
  forget_engine_key("http://127.0.0.1:5000");
  HttpRequest req;
  req.url = "http://127.0.0.1:5000/v1/embeddings";
  add_engine_key(req);
  EXPECT_TRUE(req.headers.empty());
  EXPECT_NE(new_engine_api_key(), new_engine_api_key());
}

TEST_F(EngineTest, ConcurrentCallersShareOneStart) {
  // The slow load keeps the first start busy for about 300 ms, so the other callers arrive while
  // it is still under way and not after it has finished.
  env_.set("LLAMA_STANDIN_LOAD_MS", "300");
  // Each slot begins as an error, so a thread that never wrote its result would fail the test.
  // Each thread writes to its own element and the vector is not resized, so no lock is needed.
  std::vector<Result<EngineUrls>> results(4, Error::message("not run"));
  std::vector<std::thread> threads;
  // The index is captured by value. By reference, a thread could read it after the loop had moved
  // on and write to the wrong slot.
  for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = ensure_engine(*st_); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    // results[0] has been asserted in the first round of the loop, before any other element is
    // compared with it.
    EXPECT_EQ(r->vision_url, results[0]->vision_url);
  }
  EXPECT_EQ(starts().size(), 2u) << "one embedding and one vision server";
}

TEST_F(EngineTest, MissingProjectorStartsNothing) {
  // Without a device the Cpu tier needs the lo pair, so the lo projector is the one to remove. The
  // hi projector is still there and must not be taken in its place.
  fs::remove(st_->tools.models_dir / "vision-lo-proj-v1.bin");
  auto engine =
      start_engine_servers(st_->tools.llama_server.string(), st_->tools.models_dir, [](const std::string&) {});
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().text(),
            "mmproj (vision projector) not found: " + (st_->tools.models_dir / "vision-lo-proj-v1.bin").string());
  // The file is missed before either server is launched. starts() leaves device listings out, so
  // looking for a device beforehand would not count as a start.
  EXPECT_TRUE(starts().empty());
}

// Going through ensure_engine, a missing file is fetched first, so the error is that of the
// download. The test before this one skips that step and gets the "not found" text.
TEST_F(EngineTest, FailedStartLeavesTheSlotEmptyAndTheNextCallTriesAgain) {
  // The projector is missing and the file server does not have it.
  fs::remove(st_->tools.models_dir / "vision-lo-proj-v1.bin");
  // The file server knows embed-v1.bin and nothing else, so a request for the projector is
  // answered with 404.
  WebStandin web({"WEB_MODEL_SIZES=embed-v1.bin=10"});
  env_.set("TESSIVA_MODELS_URL", web.url());
  auto first = ensure_engine(*st_);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "download vision-lo-proj-v1.bin: HTTP 404 Not Found");
  EXPECT_TRUE(starts().empty());

  write_file(st_->tools.models_dir / "vision-lo-proj-v1.bin", "x");
  // The second call follows at once and must succeed, so the earlier failure may not be held
  // against a caller with the default need.
  auto second = ensure_engine(*st_);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(EngineTest, HealthTimeOutGivesTheDiagnosisAndEndsBothServers) {
  // The process stays alive but opens no port, so it is the time limit that ends the wait and not
  // an exit. The limit is cut to one second to keep the test short.
  env_.set("LLAMA_STANDIN_FAIL", "never-listen");
  env_.set("LLAMA_STANDIN_STDERR", "loading model\nggml_vulkan: out of device memory");
  EngineStartOptions opts;
  opts.embed_health_limit_secs = 1;
  auto engine = start_engine_servers(
      st_->tools.llama_server.string(), st_->tools.models_dir, [](const std::string&) {}, opts);
  ASSERT_FALSE(engine.ok());
  ASSERT_EQ(starts().size(), 2u);
  const std::string port = last_pair().embed_args.at(6);
  const std::string text = engine.error().text();
  // The diagnosis is the server's last stderr lines.
  EXPECT_EQ(text.rfind("embedding server: engine server on port " + port + " did not become healthy within 1s - ", 0),
            0u)
      << text;
  EXPECT_NE(text.find("ggml_vulkan: out of device memory"), std::string::npos) << text;
  // No engine is handed out after a failure, so the start itself has to end both processes before
  // it returns.
  for (int pid : started_pids()) EXPECT_FALSE(process_exists(pid));
}

TEST_F(EngineTest, ServerThatExitsEndsTheWaitAtOnce) {
  // The process ends without writing anything, as SetUp unset LLAMA_STANDIN_STDERR. With no last
  // lines to quote, the message has to carry NO_OUTPUT_DIAGNOSIS instead.
  env_.set("LLAMA_STANDIN_FAIL", "exit");
  auto engine =
      start_engine_servers(st_->tools.llama_server.string(), st_->tools.models_dir, [](const std::string&) {});
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().text().rfind("embedding server: engine server on port ", 0), 0u) << engine.error().text();
  EXPECT_NE(engine.error().text().find(NO_OUTPUT_DIAGNOSIS), std::string::npos) << engine.error().text();
}

TEST_F(EngineTest, ReloadEndsTheRunningEngineAndStartsAnother) {
  // A reload replaces a running engine and does not create a first one: with an empty slot it
  // answers "null" and launches nothing.
  auto none = run_command(*st_, "reload_engine", "{}");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->text, "null");
  EXPECT_TRUE(starts().empty()) << "no engine ran, so nothing starts";

  auto urls = ensure_engine(*st_);
  ASSERT_TRUE(urls.ok());
  // The pids are taken before the reload, since afterwards the record lists old and new servers
  // together.
  const auto old = started_pids();
  auto reply = run_command(*st_, "reload_engine", "{}");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->text, "null");
  for (int pid : old) EXPECT_FALSE(process_exists(pid));
  // The record is not cleared, so the total is two starts from before the reload and two from it.
  EXPECT_EQ(starts().size(), 4u);
  auto pids = read_engine_pids(st_->data_root);
  ASSERT_EQ(pids.size(), 2u);
  // The pid file must have been written again with the new servers. last_pair() gives the newest
  // vision server, and the old pid would not match it.
  EXPECT_EQ(pids[0], static_cast<uint32_t>(last_pair().vision_pid));
}

TEST_F(EngineTest, DownloadAndEngineStartAtOnceLeaveFilesWhole) {
  // These three are what a start on the Cpu tier needs, so the command and the start both want
  // them at the same time. The other six placeholders stay, and the file server does not offer
  // them.
  for (const char* n : {"embed-v1.bin", "vision-lo-v1.bin", "vision-lo-proj-v1.bin"})
    fs::remove(st_->tools.models_dir / n);
  // The delay between chunks stretches the transfers, so the two threads overlap on the same
  // files. The sizes are 5, 3 and 2 MiB.
  WebStandin web({"WEB_MODEL_SIZES=embed-v1.bin=5242880,vision-lo-v1.bin=3145728,vision-lo-proj-v1.bin=2097152",
                  "WEB_MODEL_CHUNK_DELAY_MS=10"});
  env_.set("TESSIVA_MODELS_URL", web.url());
  // Each thread writes to a result of its own, and both are read after the joins, so no lock is
  // needed.
  Result<JsonText> download = Error::message("not run");
  Result<EngineUrls> start = Error::message("not run");
  std::thread a([&] { download = run_command(*st_, "download_models", "{}"); });
  std::thread b([&] { start = ensure_engine(*st_); });
  a.join();
  b.join();
  ASSERT_TRUE(download.ok()) << download.error().text();
  ASSERT_TRUE(start.ok()) << start.error().text();
  // A placeholder left in place, a short file or one mixed from two writers would differ from the
  // served content. A successful reply alone would not show that.
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "embed-v1.bin", "embed-v1.bin", 5242880));
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "vision-lo-v1.bin", "vision-lo-v1.bin", 3145728));
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "vision-lo-proj-v1.bin", "vision-lo-proj-v1.bin", 2097152));
}

TEST_F(EngineTest, MissingFilesAreFetchedFirstWithTheirOwnStages) {
  fs::remove(st_->tools.models_dir / "vision-lo-v1.bin");
  fs::remove(st_->tools.models_dir / "vision-lo-proj-v1.bin");
  // The projector has a length of zero to cover the percentage of an empty file, where there is no
  // total to divide by. Its stage says 0% and the fetch still counts as done.
  WebStandin web({"WEB_MODEL_SIZES=vision-lo-v1.bin=1000,vision-lo-proj-v1.bin=0"});
  env_.set("TESSIVA_MODELS_URL", web.url());
  EventLog events(st_->events());
  auto urls = ensure_engine(*st_);
  ASSERT_TRUE(urls.ok()) << urls.error().text();
  auto stages = events.payloads("engine:stage");
  // The start goes on to report its usual stages after these, so the test asks for at least four
  // and does not fix the total.
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ(stages[0], R"({"label":"Downloading 2 model files - one time only"})");
  EXPECT_EQ(stages[1], R"({"label":"Downloading vision-lo-v1.bin (1 of 2) - 100%"})");
  EXPECT_EQ(stages[2], R"({"label":"Downloading vision-lo-proj-v1.bin (2 of 2) - 0%"})");
  EXPECT_EQ(stages[3], R"({"label":"Making room on your graphics card"})");
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "vision-lo-v1.bin", "vision-lo-v1.bin", 1000));
}

TEST(EngineRules, SettleEndsOnTheThirdReadingNotAboveTheHighest) {
  struct Case {
    const char* name;
    std::vector<std::optional<uint64_t>> readings;
    uint64_t want_highest;
    size_t want_taken;
  };
  // A reading above the highest restarts the count, and three that are not above it end the wait.
  // In the first case 3000 and 3100 are new highs, then 3100, 3050 and 3100 make three, so five
  // are taken and 9999 is never read. With no figure the wait ends after one reading and the
  // result is 0.
  const Case cases[] = {
      {"rise then steady", {3000, 3100, 3100, 3050, 3100, 9999}, 3100, 5},
      {"no figure at all", {std::nullopt, 5000}, 0, 1},
      {"a new high restarts the count", {10, 10, 20, 20, 20, 20}, 20, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t taken = 0;
    int64_t now = 0;
    SettleClock clock;
    // at() throws once the list is used up, so a loop that reads too often fails instead of
    // running on.
    clock.reading = [&]() -> std::optional<uint64_t> { return c.readings.at(taken++); };
    // Time moves only when the code sleeps. The test therefore takes no real time, and its outcome
    // does not depend on the speed of the machine.
    clock.sleep = [&](int ms) { now += ms; };
    clock.now_ms = [&] { return now; };
    EXPECT_EQ(settle_graphics_memory(8192, clock), c.want_highest);
    EXPECT_EQ(taken, c.want_taken);
  }
}

TEST(EngineRules, SettleStopsAtTheCap) {
  uint64_t next = 0;
  int64_t now = 0;
  SettleClock clock;
  // Each reading is 10 above the last, so the count of steady readings never gets going and the
  // cap alone can end the wait.
  clock.reading = [&]() -> std::optional<uint64_t> { return next += 10; };  // still rising
  clock.sleep = [&](int ms) { now += ms; };
  clock.now_ms = [&] { return now; };
  settle_graphics_memory(8192, clock);
  // The comparison is exact: the sleeps have to add up to the cap, without one that goes past it.
  EXPECT_EQ(now, SETTLE_CAP_MS);
}

TEST(EngineRules, TierThresholds) {
  struct Case {
    GpuProbe probe;
    DeviceTier want;
  };
  // The tier follows the free memory and not the name. The last case has no name but 6000 free and
  // still gets High, while 0 free without a name gives Cpu.
  const Case cases[] = {
      {{std::string("GPU"), 5000, 8192}, DeviceTier::High},
      {{std::string("GPU"), 4999, 8192}, DeviceTier::Low},
      {{std::nullopt, 0, 0}, DeviceTier::Cpu},
      {{std::nullopt, 6000, 0}, DeviceTier::High},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_tier(c.probe), c.want);
}

}  // namespace
}  // namespace tessiva::app
