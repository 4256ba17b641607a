// The speech model fetched once from the web stand-in: a whole download, a
// resumed one (206), a restart after 416, transfers cut short or delivered at
// another size than announced (never used), server errors, and two callers at
// once sharing one download.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "app/base/applog.h"
#include "app/enrich/speech.h"
#include "support/engine.h"

namespace tessiva::testing {
namespace {

constexpr const char* kName = "ggml-base.bin";
// 3 * 1048576 + 12345 = 3158073 bytes. It must stay above 150000, the longest partial file the
// size test leaves, or that transfer would no longer count as short.
constexpr uint64_t kSize = 3 * MiB + 12345;

// A test calls serve() first, which points the download at a local server, then runs
// ensure_speech_model and checks the files on disk and the requests the server recorded.
class SpeechModelTest : public ::testing::Test {
 protected:
  void SetUp() override { app::applog::init(tmp_.path() / "tessiva.log"); }

  // Starts the web stand-in serving the model with these extra settings.
  void serve(std::vector<std::string> env) {
    // `env` is taken by value, so the size and record settings can be appended to each test's own.
    env.push_back("WEB_MODEL_SIZES=" + std::string(kName) + "=" + std::to_string(kSize));
    env.push_back("WEB_RECORD=" + record_.string());
    // Calling serve() again replaces the earlier server, so the URL is read from the new one and
    // exported again.
    web_ = std::make_unique<WebStandin>(env);
    ASSERT_TRUE(web_->ok());
    url_ = web_->url() + "/engine/" + kName;
    env_.set("TESSIVA_SPEECH_MODEL_URL", url_);
  }

  // Requests with other methods may be recorded too; only GETs count as downloads here.
  std::vector<nlohmann::json> gets() {
    std::vector<nlohmann::json> out;
    for (auto& r : read_records(record_))
      if (r["method"] == "GET") out.push_back(r);
    return out;
  }
  // An empty result means the request had no Range header and asked for the whole file. The
  // contains() check is needed because operator[] on a const json object must not be given a
  // missing key.
  std::string range_of(const nlohmann::json& request) {
    return request["headers"].contains("Range") ? request["headers"]["Range"].get<std::string>() : "";
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(read_file(tmp_.path() / "tessiva.log"));
    // Drops everything through the first "] ", so the expected lines need only the message.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  }

  // Must stay declared before the paths below, whose initializers read it; being first, it is also
  // destroyed last, after the server has gone.
  TempDir tmp_;
  ScopedEnv env_;
  std::unique_ptr<WebStandin> web_;
  fs::path record_ = tmp_.path() / "web.jsonl";
  fs::path model_ = tmp_.path() / "data" / "whisper" / kName;
  fs::path part_ = tmp_.path() / "data" / "whisper" / "ggml-base.part";
  std::string url_;
};

TEST_F(SpeechModelTest, FetchesOnceIntoPlaceThenAnswersAtOnce) {
  serve({});
  auto done = app::ensure_speech_model(model_);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_TRUE(same_as_served(model_, kName, kSize));
  EXPECT_FALSE(fs::exists(part_));
  // Read before the second call, so these two lines belong to the real download alone.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"whisper: downloading speech model from " + url_,
                                                   "whisper: speech model ready"}));
  ASSERT_TRUE(app::ensure_speech_model(model_).ok());
  EXPECT_EQ(gets().size(), 1u);
}

TEST_F(SpeechModelTest, PartFileIsContinuedWith206OrRestartedAfter416) {
  struct Case {
    const char* name;
    std::string part;  // what an earlier attempt left
    std::vector<std::string> ranges;
  };
  // Byte offsets start at 0, so 100000 stored bytes ask for "bytes=100000-". A part of 3158073
  // bytes asks for an offset one past the last byte, and a second request without a range follows.
  const Case cases[] = {
      {"continued", webstandin::model_bytes(kName, 0, 100000), {"bytes=100000-"}},
      // Already as long as the file (its bytes wrong): the server cannot
      // continue it, so it is dropped and fetched whole.
      {"restarted", std::string(kSize, 'z'), {"bytes=" + std::to_string(kSize) + "-", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A model left by the previous case would be accepted at once and no request would be made.
    fs::remove_all(model_.parent_path());
    fs::remove(record_);
    serve({});
    fs::create_directories(model_.parent_path());
    write_file(part_, c.part);
    auto done = app::ensure_speech_model(model_);
    ASSERT_TRUE(done.ok()) << done.error().text();
    EXPECT_TRUE(same_as_served(model_, kName, kSize));
    EXPECT_FALSE(fs::exists(part_));
    std::vector<std::string> ranges;
    for (auto& g : gets()) ranges.push_back(range_of(g));
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST_F(SpeechModelTest, FileOfAnotherSizeThanAnnouncedIsNeverUsed) {
  struct Case {
    const char* name;
    uint64_t part_bytes;  // left by an earlier attempt
    uint64_t cut;         // the transfer ends after this many body bytes
    uint64_t got;
  };
  // `got` is part_bytes + cut: 0 + 70000 = 70000, and 100000 + 50000 = 150000.
  const Case cases[] = {
      {"fresh transfer cut (200, Content-Length)", 0, 70000, 70000},
      {"resumed transfer cut (206, Content-Range total)", 100000, 50000, 150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(model_.parent_path());
    fs::remove(record_);
    serve({"WEB_MODEL_CUT=" + std::string(kName) + "=" + std::to_string(c.cut)});
    fs::create_directories(model_.parent_path());
    if (c.part_bytes) write_file(part_, webstandin::model_bytes(kName, 0, c.part_bytes));
    auto done = app::ensure_speech_model(model_);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(),
              "download whisper model: got " + std::to_string(c.got) + " bytes, expected " + std::to_string(kSize));
    EXPECT_FALSE(fs::exists(model_));
    // The short file stays under its part name, which is what lets the next attempt resume.
    EXPECT_EQ(fs::file_size(part_), c.got);
    // The next attempt continues where the cut left off and completes.
    done = app::ensure_speech_model(model_);
    // The same server must now send the rest uncut: after 150000 bytes, 3008073 remain, far more
    // than the 50000 cut.
    ASSERT_TRUE(done.ok()) << done.error().text();
    EXPECT_TRUE(same_as_served(model_, kName, kSize));
    EXPECT_EQ(range_of(gets().back()), "bytes=" + std::to_string(c.got) + "-");
  }
}

TEST_F(SpeechModelTest, ErrorsLeaveNoModel) {
  serve({"WEB_MODEL_404=" + std::string(kName)});
  auto done = app::ensure_speech_model(model_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text(), "download whisper model: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(model_));

  env_.set("TESSIVA_SPEECH_MODEL_URL", "http://speech.example/ggml-base.bin");
  done = app::ensure_speech_model(model_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text(), "download whisper model: plain http is allowed only for loopback addresses");

  done = app::ensure_speech_model("ggml-base.bin");
  // The refused address is still set, so getting this error also shows that the path is checked
  // before the URL.
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text(), "whisper model path has no parent directory");

  // A regular file in the middle of the path makes creating the folder fail.
  write_file(tmp_.path() / "blocker", "a file where the folder should be");
  done = app::ensure_speech_model(tmp_.path() / "blocker" / "whisper" / kName);
  ASSERT_FALSE(done.ok());
  // Only the start is compared, as the system's own error text follows.
  EXPECT_TRUE(done.error().text().starts_with("create " + (tmp_.path() / "blocker" / "whisper").string() + ": "))
      << done.error().text();
}

TEST_F(SpeechModelTest, TwoCallersAtOnceShareOneDownload) {
  // Slows the transfer so that the second caller arrives while the first is still downloading. Run
  // one after the other, the calls would also give a single GET, because the second would find the
  // finished model.
  serve({"WEB_MODEL_CHUNK_DELAY_MS=20"});
  // std::launch::async forces a separate thread; a deferred call would not start until get().
  auto a = std::async(std::launch::async, [&] { return app::ensure_speech_model(model_); });
  auto b = std::async(std::launch::async, [&] { return app::ensure_speech_model(model_); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  ASSERT_TRUE(rb.ok()) << rb.error().text();
  EXPECT_TRUE(same_as_served(model_, kName, kSize));
  EXPECT_EQ(gets().size(), 1u);
}

}  // namespace
}  // namespace tessiva::testing
