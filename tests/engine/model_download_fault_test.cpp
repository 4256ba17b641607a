// Downloads that must give up: a server that says nothing, a cancel, a disk
// without room, a reply without a length that is not a model; and the engine
// start that a cancel ends and a search that never waits on a download.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/engine/engine.h"
#include "app/engine/models.h"
#include "app/library/library.h"
#include "support/engine.h"
#include "support/models.h"

namespace tessiva::app {
namespace {

using namespace tessiva::testing;

// One file of each kind: the ending decides which header a download without a length must have.
constexpr const char* kBin = "embed-v1.bin";
constexpr const char* kOnnx = "face-detect-v1.onnx";

class ModelDownloadFaultTest : public ::testing::Test {
 protected:
  // Every call replaces the server, so base_ has to be set again each time. The new server is
  // built before the old one is dropped, and the port check stops a test whose server did not come
  // up.
  void serve(std::vector<std::string> env) {
    env.push_back("WEB_RECORD=" + (tmp_.path() / "web.jsonl").string());
    web_ = std::make_unique<WebStandin>(env);
    ASSERT_GT(web_->port(), 0);
    base_ = web_->url() + "/engine";
  }
  // The fixture does not create this directory. The tests that succeed show that the download
  // does.
  fs::path dir() const { return tmp_.path() / "models"; }
  // The path test keeps any other request out of the count, so the result is the number of model
  // files that were asked for.
  size_t model_gets() {
    size_t n = 0;
    for (auto& r : read_records(tmp_.path() / "web.jsonl"))
      if (r["method"] == "GET" && r["path"].get<std::string>().rfind("/engine/", 0) == 0) ++n;
    return n;
  }

  // The directory is declared first and so removed last, after the web server that writes its
  // record there.
  TempDir tmp_;
  ScopedEnv env_;
  std::unique_ptr<WebStandin> web_;
  std::string base_;
};

TEST_F(ModelDownloadFaultTest, SilentServerIsAbandonedAfterTheStallLimitAsATransientFailure) {
  // The server would stay silent for 20 seconds, far longer than the limit of one second set
  // below, so it is the limit that ends the transfer.
  serve({std::string("WEB_MODEL_SIZES=") + kBin + "=100000", std::string("WEB_MODEL_SILENT=") + kBin,
         "WEB_MODEL_SILENT_MS=20000"});
  DownloadOptions opts;
  opts.stall_limit = std::chrono::seconds(1);
  auto r = download_missing_models(base_, dir(), {kBin}, nullptr, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download embed-v1.bin: no data received for 1 s");
  // The kind matters as much as the text: it tells a caller that the failure may pass, unlike a
  // refusal that would come again.
  EXPECT_EQ(r.error().kind(), Error::Kind::Transient);
  EXPECT_FALSE(fs::exists(dir() / kBin));
}

TEST_F(ModelDownloadFaultTest, CancelStopsADownloadThatReceivesNothing) {
  serve({std::string("WEB_MODEL_SIZES=") + kBin + "=100000", std::string("WEB_MODEL_SILENT=") + kBin,
         "WEB_MODEL_SILENT_MS=20000"});
  // The flag is shared, and the callback holds a copy of the pointer, so the flag lives as long as
  // the download may ask for it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  DownloadOptions opts;
  opts.should_stop = [stop] { return stop->load(); };
  // launch::async forces a thread of its own. A deferred task would not run until get(), and then
  // there would be no second thread to cancel.
  auto fut = std::async(std::launch::async, [&] { return download_missing_models(base_, dir(), {kBin}, nullptr, opts); });
  // The flag may be seen before the request is sent or during the silence. Both must end with the
  // same text, so the test need not wait for a certain moment.
  stop->store(true);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cancelled by operator");
  // The file's lock is free again: a second caller is not kept waiting.
  std::unique_lock lock(download_file_lock(dir() / kBin), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(ModelDownloadFaultTest, ConnectionRefusedIsTransient) {
  serve({});
  // The port is borrowed from a server that really ran, which gives a free one without guessing.
  // The address has to be copied before the reset, as web_ is null after it.
  const std::string closed = "http://127.0.0.1:" + std::to_string(web_->port()) + "/engine";
  web_.reset();  // nobody listens there any more
  auto r = download_missing_models(closed, dir(), {kBin}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Transient) << r.error().text();
  // The start of the text is checked and no more, since the rest describes the connection error in
  // words the test does not fix.
  EXPECT_EQ(r.error().text().rfind("download embed-v1.bin: ", 0), 0u) << r.error().text();
}

TEST_F(ModelDownloadFaultTest, RefusesAModelThatDoesNotFitWithItsMargin) {
  struct Case {
    const char* name;
    uint64_t free_bytes;
    std::string want_error;  // empty: fetched
  };
  // The file has 64 MiB and the check asks for 128, so the margin here is another 64. With 100 MiB
  // the file alone would fit, but it is still refused. Exactly 128 is enough, so the comparison
  // includes the limit.
  const Case cases[] = {
      {"16 MiB free for 64 MiB", 16 * MiB, "not enough free space for the models: need 128.0 MiB, have 16.0 MiB"},
      {"room but not the margin", 100 * MiB, "not enough free space for the models: need 128.0 MiB, have 100.0 MiB"},
      {"exactly room and margin", 128 * MiB, ""},
  };
  serve({std::string("WEB_MODEL_SIZES=") + kBin + "=" + std::to_string(64 * MiB)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is cleared so that each case starts without the file or a part of it.
    fs::remove_all(dir());
    DownloadOptions opts;
    // The figure is made up, so the refusal can be tested on a disk of any size. The callback
    // refers to the case, which outlives the call.
    opts.free_bytes = [&](const fs::path&) -> Result<uint64_t> { return c.free_bytes; };
    auto r = download_missing_models(base_, dir(), {kBin}, nullptr, opts);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(same_as_served(dir() / kBin, kBin, 64 * MiB));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want_error);
      EXPECT_FALSE(fs::exists(dir() / (std::string(kBin) + ".part")));
      EXPECT_FALSE(fs::exists(dir() / kBin));
    }
  }
}

// A disk that fills up during the transfer (the free-space figure said it
// would fit): the part file goes, so the disk is not left full.
TEST_F(ModelDownloadFaultTest, AWriteThatRunsOutOfSpaceDeletesItsPartFile) {
  const fs::path small = tmp_.path() / "small-disk";
  fs::create_directories(small);
  const std::string mount = "mount -t tmpfs -o size=2m tmpfs '" + small.string() + "' 2>/dev/null";
  // Mounting needs rights that a normal test run may not have, so a failed mount skips the test
  // and does not fail it.
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  // The destructor also runs when an assertion leaves the test early. It runs before the fixture
  // removes the temporary directory, which could not be deleted with a file system still mounted
  // in it.
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount '" + at.string() + "' 2>/dev/null").c_str()); }
  } unmount{small};
  serve({std::string("WEB_MODEL_SIZES=") + kBin + "=" + std::to_string(8 * MiB)});
  DownloadOptions opts;
  // The false figure of 1 GiB gets the download past the check beforehand. The 8 MiB file then
  // runs into the 2 MiB disk while it is written.
  opts.free_bytes = [](const fs::path&) -> Result<uint64_t> { return 1024 * MiB; };
  auto r = download_missing_models(base_, small, {kBin}, nullptr, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write embed-v1.bin: No space left on device");
  EXPECT_FALSE(fs::exists(small / (std::string(kBin) + ".part")));
  EXPECT_FALSE(fs::exists(small / kBin));
}

TEST_F(ModelDownloadFaultTest, AReplyWithoutALengthMustBeAModel) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> body;  // none: the real file, sent without a length
    std::string want_error;           // empty: installed
  };
  // With no length announced, a cut-off or wrong reply cannot be found by counting bytes, so the
  // header has to decide. Each kind is tested with a reply that must be refused and one that must
  // be installed.
  const Case cases[] = {
      {"four bytes for a GGUF", kBin, "oops", "download embed-v1.bin: the server announced no size and the file is not a GGUF model"},
      {"error page for an ONNX", kOnnx, "<html>bad gateway</html>",
       "download face-detect-v1.onnx: the server announced no size and the file is not an ONNX model"},
      {"a real GGUF", kBin, std::nullopt, ""},
      {"a real ONNX", kOnnx, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    std::vector<std::string> env = {std::string("WEB_MODEL_SIZES=") + c.file + "=300000",
                                    std::string("WEB_MODEL_CHUNKED=") + c.file};
    if (c.body) env.push_back("WEB_MODEL_CHUNKED_TEXT=" + *c.body);
    serve(env);
    auto r = download_missing_models(base_, dir(), {c.file}, nullptr);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(same_as_served(dir() / c.file, c.file, 300000));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want_error);
      // Neither name may be left behind: the final one would pass for an installed model, and the
      // part file would stay as waste.
      EXPECT_FALSE(fs::exists(dir() / c.file));
      EXPECT_FALSE(fs::exists(dir() / (std::string(c.file) + ".part")));
    }
  }
}

TEST(ModelHeaderTest, MagicByKind) {
  struct Case {
    const char* name;
    std::string file;
    std::string head;
    bool want;
  };
  // The ending picks the rule and the first bytes must then fit it. "GGUF" is accepted for a .bin,
  // but refused for an .onnx and for an ending that is not known. Two bytes are too few to decide
  // on and count as no match.
  const Case cases[] = {
      {"gguf", "embed-v1.bin", "GGUF\x03\x00", true},
      {"older ggml speech model", "ggml-base.bin", "lmgg\x01", true},
      {"text for a bin", "embed-v1.bin", "oops", false},
      {"too short", "embed-v1.bin", "GG", false},
      {"onnx ir 7 then producer", "face-detect-v1.onnx", std::string("\x08\x07\x12\x04", 4), true},
      {"onnx ir 9 then graph", "face-detect-v1.onnx", std::string("\x08\x09\x3a\x10", 4), true},
      {"html for an onnx", "face-detect-v1.onnx", "<html>", false},
      {"gguf named onnx", "face-detect-v1.onnx", "GGUF", false},
      {"unknown kind", "notes.txt", "GGUF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_header_ok(c.file, c.head), c.want);
  }
}

TEST(ReadableBytesTest, Units) {
  // The unit changes at 1024: 1023 is still printed as whole bytes, and 1536 / 1024 gives 1.5 KiB.
  // The ull suffix is needed because 5 shifted by 30 does not fit into a 32-bit int.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KiB"}, {64 * MiB, "64.0 MiB"}, {5ull << 30, "5.0 GiB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(readable_bytes(n), want) << n;
}

// The engine side: a search answers without downloading or waiting for a
// start, and a cancel ends a start that waits for health.
class EngineWaitTest : public ModelDownloadFaultTest {
 protected:
  // Unlike the download tests, this needs a state with an engine slot. No models are placed here,
  // so a test that wants a start to get as far as the servers must add them itself.
  void SetUp() override {
    st_ = make_app_state(tmp_.path(), {});
    st_->tools.llama_server = standin("llama-server");
    env_.unset("LLAMA_STANDIN_DEVICE");
    env_.unset("LLAMA_STANDIN_FAIL");
  }
  // A member of the derived class is destroyed before those of the base, so the engine goes before
  // the web server, the environment and the directory.
  std::shared_ptr<AppState> st_;
};

TEST_F(EngineWaitTest, SearchNeverDownloadsTheModels) {
  // The file server offers every file that the common and the low list name, so a download would
  // work if it were tried. The refusal is then due to the search and not to the server.
  std::string sizes;
  for (const char* n : MODEL_FILES_COMMON) sizes += std::string(n) + "=1000,";
  for (const char* n : MODEL_FILES_LOW) sizes += std::string(n) + "=1000,";
  serve({"WEB_MODEL_SIZES=" + sizes});
  env_.set("TESSIVA_MODELS_URL", web_->url());
  auto r = ensure_engine(*st_, search_engine_need());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ENGINE_MODELS_MISSING);
  EXPECT_EQ(model_gets(), 0u);
  // The slot is free for the next caller at once.
  std::unique_lock lock(st_->engine.mu, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(EngineWaitTest, SearchGivesUpOnAStartThatNeverBecomesHealthyAndACancelEndsIt) {
  place_placeholder_models(st_->tools.models_dir);
  // Ten minutes is longer than the test will run, so health is not reached and only the flag can
  // end the start in time.
  env_.set("LLAMA_STANDIN_LOAD_MS", "600000");  // loads "forever": health stays 503
  auto stop = std::make_shared<std::atomic<bool>>(false);
  EngineNeed run;
  // The flag travels with the request, so it cancels the start that this caller began. The search
  // below brings a need of its own, without this flag.
  run.stop = stop;
  auto starter = std::async(std::launch::async, [&] { return ensure_engine(*st_, run); });
  // Wait until the start is under way.
  for (;;) {
    {
      // The field is read under the mutex of the slot. The inner braces release it before the
      // yield, as the starter needs the same mutex to get on.
      std::lock_guard lock(st_->engine.mu);
      if (st_->engine.starting) break;
    }
    std::this_thread::yield();
  }
  // The flag is set only after this returns. A search that waited for the start to end would
  // therefore block here, so getting past this line shows that it gives up by itself.
  auto searched = ensure_engine(*st_, search_engine_need());
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().text(), ENGINE_STILL_STARTING);
  stop->store(true);
  auto r = starter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cancelled by operator");
  // The starter has returned, but the slot is still read under its mutex, as its fields are
  // everywhere else in this test.
  std::lock_guard lock(st_->engine.mu);
  EXPECT_FALSE(st_->engine.starting);
  EXPECT_FALSE(st_->engine.engine);
  // A cancelled start is no refusal: the next brief caller starts afresh.
  EXPECT_EQ(st_->engine.refused_until, std::chrono::steady_clock::time_point{});
}

}  // namespace
}  // namespace tessiva::app
