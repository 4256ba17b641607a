// Model files: missing files, announced sizes, resumable downloads against the
// web stand-in, and the two model commands with their events.
#include "app/engine/models.h"

#include <thread>

#include "app/runtime/dispatch.h"
#include "support/engine.h"

namespace tessiva::app {
namespace {

using namespace tessiva::testing;
using nlohmann::json;

// Gives each test its own temporary folder and app state, plus a web server once the test calls
// serve(). Tests either go through run_command and watch the event log, or call
// download_missing_models directly with a callback or nullptr. In both cases the address comes
// from TESSIVA_MODELS_URL, so serve() has to run before the download, and model_requests() shows
// afterwards what reached the server.
class ModelsTest : public ::testing::Test {
 protected:
  // A device setting inherited from the shell could change the tier and so the list of missing
  // files. With the variable cleared, tests that name no device get the low tier.
  void SetUp() override {
    st_ = make_app_state(tmp_.path(), {});
    st_->tools.llama_server = standin("llama-server");
    env_.unset("LLAMA_STANDIN_DEVICE");
    env_.unset("LLAMA_STANDIN_RECORD");
    env_.unset("LLAMA_STANDIN_FAIL");
    record_ = tmp_.path() / "web.jsonl";
  }

  // Starts the web stand-in with these extra entries and points the app at it.
  void serve(std::vector<std::string> env) {
    // The list is taken by value, so the caller's entries stay as they were. Every server a test
    // starts writes to the same record file.
    env.push_back("WEB_RECORD=" + record_.string());
    web_ = std::make_unique<WebStandin>(env);
    // ASSERT_GT returns from the enclosing function on failure, which is why serve() is void. The
    // variable is set only after a port is known.
    ASSERT_GT(web_->port(), 0);
    env_.set("TESSIVA_MODELS_URL", web_->url());
  }

  // Keeps only requests whose path begins with "/engine/", in the order recorded, so the counts in
  // the tests cover model files and nothing else the server may have logged.
  std::vector<json> model_requests() {
    std::vector<json> out;
    for (auto& r : read_records(record_))
      if (r["path"].get<std::string>().rfind("/engine/", 0) == 0) out.push_back(r);
    return out;
  }

  // Places small stand-ins for the files a test does not fetch.
  void place(const std::vector<std::string>& names) {
    // The models folder need not exist yet, and create_directories accepts one that does, so
    // place() can be called more than once. One byte of content is enough because the check for
    // missing files does not compare sizes.
    fs::create_directories(st_->tools.models_dir);
    for (auto& n : names) write_file(st_->tools.models_dir / n, "x");
  }

  // Members are destroyed in reverse order, so the server and the app state go before the
  // environment is restored and before the temporary folder object ends. Keep tmp_ first.
  TempDir tmp_;
  ScopedEnv env_;
  std::shared_ptr<AppState> st_;
  // Null until serve() runs. A second call builds the new server before the old one is released,
  // so the address must be set again each time.
  std::unique_ptr<WebStandin> web_;
  fs::path record_;
};

// The four files that both tiers need. With them in place a low-tier download has three files
// left: embed-v1.bin and the two vision-lo files.
const std::vector<std::string> kOnnx = {"face-detect-v1.onnx", "face-embed-v1.onnx", "subject-embed-v1.onnx",
                                        "object-detect-v1.onnx"};

// The served sizes are 10, 20 and 30 MiB, for example 10485760 = 10 * 1048576, which makes the
// announced total 60 MiB. The log is opened before the command runs so that the first event is not
// lost.
TEST_F(ModelsTest, DownloadModelsFetchesThreeFilesWholeWithStepwiseProgressAndOneDone) {
  serve({"WEB_MODEL_SIZES=embed-v1.bin=10485760,vision-lo-v1.bin=20971520,vision-lo-proj-v1.bin=31457280"});
  place(kOnnx);
  EventLog events(st_->events());
  auto reply = run_command(*st_, "download_models", "{}");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->text, "null");

  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "embed-v1.bin", "embed-v1.bin", 10 * MiB));
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "vision-lo-v1.bin", "vision-lo-v1.bin", 20 * MiB));
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "vision-lo-proj-v1.bin", "vision-lo-proj-v1.bin", 30 * MiB));
  EXPECT_FALSE(fs::exists(st_->tools.models_dir / "vision-lo-proj-v1.bin.part"));

  // Progress: overall bytes only grow, each step is about 4 MiB, each file ends
  // with its whole size counted once, and "models:done" comes last, once.
  auto all = events.all();
  // back() on an empty vector is undefined, so an empty log has to end the test here.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, "models:done");
  EXPECT_EQ(all.back().second, "null");
  EXPECT_EQ(events.payloads("models:done").size(), 1u);
  // Both arrays follow the download order and are read with index - 1, since the events count
  // files from 1.
  const uint64_t files[] = {10 * MiB, 20 * MiB, 30 * MiB};
  const char* names[] = {"embed-v1.bin", "vision-lo-v1.bin", "vision-lo-proj-v1.bin"};
  // prev is the overall byte count of the previous event, and done_before the sum of the files
  // already finished. last_index starts at 1 so that the first event does not count as a change of
  // file.
  uint64_t prev = 0, done_before = 0;
  uint64_t last_index = 1;
  for (const auto& p : events.payloads("models:progress")) {
    SCOPED_TRACE(p);
    auto j = json::parse(p);
    ASSERT_EQ(j.size(), 5u);
    // The key order is checked on the raw text because nlohmann::json sorts object keys when it
    // parses, so the parsed value no longer shows it.
    EXPECT_EQ(p.rfind("{\"file\":", 0), 0u);  // key order: file, index, total_files, bytes, total_bytes
    EXPECT_LT(p.find("\"index\""), p.find("\"total_files\""));
    EXPECT_LT(p.find("\"bytes\""), p.find("\"total_bytes\""));
    const uint64_t index = j["index"];
    EXPECT_EQ(j["file"], names[index - 1]);
    EXPECT_EQ(j["total_files"], 3);
    EXPECT_EQ(j["total_bytes"], 60 * MiB);
    const uint64_t bytes = j["bytes"];
    // On the first event of file 2, prev must be 10 MiB and done_before becomes 10 MiB. On the
    // first event of file 3, prev must be 30 MiB and done_before becomes 30 MiB.
    if (index != last_index) {
      EXPECT_EQ(prev, done_before + files[last_index - 1]) << "the previous file ended whole";
      done_before += files[last_index - 1];
      last_index = index;
    }
    // The subtraction is unsigned: a count that fell below the finished files would wrap to a huge
    // number and fail the next check.
    const uint64_t own = bytes - done_before;
    EXPECT_LE(own, files[index - 1]);
    const uint64_t step = bytes - prev;
    // The last report of a file comes at its end, whatever the distance. For the 10 MiB file that
    // means reports a little past 4 and 8 MiB, then a shorter step to 10. Other reports may
    // overshoot the step by less than 1 MiB.
    if (own != files[index - 1]) {
      EXPECT_GE(step, DOWNLOAD_REPORT_STEP);
      EXPECT_LT(step, DOWNLOAD_REPORT_STEP + 1 * MiB);
    }
    prev = bytes;
  }
  // Without these two checks the loop would also pass if the events stopped after the first or
  // second file, or never came.
  EXPECT_EQ(last_index, 3u);
  EXPECT_EQ(prev, 60 * MiB);
}

// The server offers embed-v1.bin with 10 bytes while the file on disk has one, so a size
// comparison would show up as a request. Neither the status nor the download command may contact
// the server when every name is present.
TEST_F(ModelsTest, NothingMissingMeansNoRequestAndNoEvent) {
  serve({"WEB_MODEL_SIZES=embed-v1.bin=10"});
  place(kOnnx);
  place({"embed-v1.bin", "vision-lo-v1.bin", "vision-lo-proj-v1.bin"});
  EventLog events(st_->events());
  auto status = run_command(*st_, "models_status", "{}");
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->text, R"({"missing":[],"total_bytes":0,"tier":"low"})");
  auto reply = run_command(*st_, "download_models", "{}");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->text, "null");
  EXPECT_TRUE(events.all().empty());
  EXPECT_TRUE(model_requests().empty());
}

// The limit lies at 5000 MiB free: 4999 still gives the low tier, 5000 gives the high one. The
// tier only swaps the last two names. The totals are 5 * 100 + 300 + 300 = 1100 and 5 * 100 + 5000
// + 4600 = 10100.
TEST_F(ModelsTest, StatusListsTheTierOfTheFreeMemory) {
  struct Case {
    const char* name;
    const char* device;
    const char* free_mib;
    std::string want;
  };
  const Case cases[] = {
      {"no device", "", "0",
       R"({"missing":["embed-v1.bin","face-detect-v1.onnx","face-embed-v1.onnx","subject-embed-v1.onnx","object-detect-v1.onnx","vision-lo-v1.bin","vision-lo-proj-v1.bin"],"total_bytes":1100,"tier":"low"})"},
      {"4999 MiB free", "Example GPU", "4999",
       R"({"missing":["embed-v1.bin","face-detect-v1.onnx","face-embed-v1.onnx","subject-embed-v1.onnx","object-detect-v1.onnx","vision-lo-v1.bin","vision-lo-proj-v1.bin"],"total_bytes":1100,"tier":"low"})"},
      {"5000 MiB free", "Example GPU", "5000",
       R"({"missing":["embed-v1.bin","face-detect-v1.onnx","face-embed-v1.onnx","subject-embed-v1.onnx","object-detect-v1.onnx","vision-hi-v1.bin","vision-hi-proj-v1.bin"],"total_bytes":10100,"tier":"high"})"},
  };
  // 100 bytes per common file; the low pair 300 + 300, the high pair 5000 + 4600.
  serve(
      {"WEB_MODEL_SIZES=embed-v1.bin=100,face-detect-v1.onnx=100,face-embed-v1.onnx=100,subject-embed-v1.onnx=100,"
       "object-detect-v1.onnx=100,vision-lo-v1.bin=300,vision-lo-proj-v1.bin=300,vision-hi-v1.bin=5000,"
       "vision-hi-proj-v1.bin=4600"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("LLAMA_STANDIN_DEVICE", c.device);
    env_.set("LLAMA_STANDIN_VRAM_FREE_MIB", c.free_mib);
    // Another card each case: the listing the process remembers is forgotten,
    // as when the program is replaced.
    st_->device_listing.output.reset();
    auto reply = run_command(*st_, "models_status", "{}");
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->text, c.want);
  }
}

// A server that cannot be reached must not fail the status command; the sizes simply add up to 0.
// The comma in the searched text makes sure that the number is exactly 0.
TEST_F(ModelsTest, StatusWithTheServerDownCountsNothing) {
  env_.set("TESSIVA_MODELS_URL", "http://127.0.0.1:1");
  auto reply = run_command(*st_, "models_status", "{}");
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->text.find("\"total_bytes\":0,"), std::string::npos);
}

// Resuming from a part file: what is asked for, what is reported first, and
// what ends up on disk.
TEST_F(ModelsTest, PartFilesResumeOrRestartByTheReply) {
  struct Case {
    const char* name;
    std::string server_env;         // extra stand-in setting
    uint64_t part_bytes;            // bytes already in the part file
    bool part_is_garbage;           // part bytes that do not match the server's
    std::vector<std::string> gets;  // Range header of each GET ("" = none)
    std::optional<uint64_t> first_report;
    uint64_t want_total;  // the size the last report announces (0: none announced)
  };
  // 6 MiB is 6291456 bytes, the offset in the 416 case, where the part file is already as long as
  // the whole file. It also exceeds one report step, so a fresh download reports once on the way
  // and once at the end.
  const uint64_t size = 6 * MiB;
  const Case cases[] = {
      {"206 continues the part file", "", 1000, false, {"bytes=1000-"}, 1000, size},
      {"200 ignoring the range restarts from byte 0",
       "WEB_MODEL_IGNORE_RANGE=embed-v1.bin",
       1000,
       true,
       {"bytes=1000-"},
       std::nullopt,
       0},
      {"416 deletes the part file and fetches it whole", "", size, true, {"bytes=6291456-", ""}, std::nullopt, size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // All cases share one record file, so the requests of the previous case must go before the new
    // server starts, or the request count below would include them.
    fs::remove(record_);
    std::vector<std::string> env = {"WEB_MODEL_SIZES=embed-v1.bin=" + std::to_string(size)};
    if (!c.server_env.empty()) env.push_back(c.server_env);
    serve(env);
    const fs::path part = dir.path() / "embed-v1.bin.part";
    // Garbage is used where the part file must be thrown away: if any of it survived, the
    // comparison with the served content would fail. The 206 case needs a true prefix, because
    // those bytes stay in the result.
    if (c.part_is_garbage)
      write_file(part, std::string(c.part_bytes, '\x5a'));
    else
      write_served_prefix(part, "embed-v1.bin", c.part_bytes);

    std::vector<FileProgress> reports;
    auto r = download_missing_models(model_download_base(), dir.path(), {"embed-v1.bin"},
                                     [&](const FileProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(same_as_served(dir.path() / "embed-v1.bin", "embed-v1.bin", size));
    EXPECT_FALSE(fs::exists(part));

    auto reqs = model_requests();
    ASSERT_EQ(reqs.size(), c.gets.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i]["method"], "GET");
      const auto& h = reqs[i]["headers"];
      // The headers are const here, and operator[] on a const json object is undefined for an
      // absent key, so contains() has to come first.
      EXPECT_EQ(h.contains("Range") ? h["Range"].get<std::string>() : "", c.gets[i]);
    }
    ASSERT_FALSE(reports.empty());
    // A resumed download first reports the bytes it already had, here 1000. One that starts again
    // from byte 0 reports nothing until the first full step.
    if (c.first_report)
      EXPECT_EQ(reports.front().bytes, *c.first_report);
    else
      EXPECT_GE(reports.front().bytes, DOWNLOAD_REPORT_STEP);
    EXPECT_EQ(reports.back().bytes, size);
    EXPECT_EQ(reports.back().total, c.want_total);
  }
}

// The files are fetched in list order and the first failure ends the call. The file before it
// stays complete, the failing one leaves no part file, and the one after it is never requested.
TEST_F(ModelsTest, NotFoundStopsTheListAndKeepsEarlierFiles) {
  serve({"WEB_MODEL_SIZES=embed-v1.bin=5000,face-detect-v1.onnx=5000,face-embed-v1.onnx=5000",
         "WEB_MODEL_404=face-detect-v1.onnx"});
  auto r = download_missing_models(model_download_base(), st_->tools.models_dir,
                                   {"embed-v1.bin", "face-detect-v1.onnx", "face-embed-v1.onnx"}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "download face-detect-v1.onnx: HTTP 404 Not Found");
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "embed-v1.bin", "embed-v1.bin", 5000));
  EXPECT_FALSE(fs::exists(st_->tools.models_dir / "face-detect-v1.onnx.part"));
  EXPECT_FALSE(fs::exists(st_->tools.models_dir / "face-embed-v1.onnx"));
  for (auto& req : model_requests()) EXPECT_NE(req["path"], "/engine/face-embed-v1.onnx");
}

TEST_F(ModelsTest, DownloadModelsRepliesTheFailureWithoutDone) {
  serve({"WEB_MODEL_SIZES=face-detect-v1.onnx=10"});  // embed-v1.bin is missing on the server
  EventLog events(st_->events());
  auto reply = run_command(*st_, "download_models", "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(), "download embed-v1.bin: HTTP 404 Not Found");
  EXPECT_TRUE(events.payloads("models:done").empty());
}

// The cut falls at 3 * 1048576 + 123 = 3145851 of 9437184 bytes. The part file must keep exactly
// that length, since the next call derives its Range header from it, "bytes=3145851-", and reports
// the same number first.
TEST_F(ModelsTest, CutTransferIsReportedShortAndTheNextCallResumes) {
  const uint64_t size = 9 * MiB, cut = 3 * MiB + 123;
  serve({"WEB_MODEL_SIZES=embed-v1.bin=" + std::to_string(size), "WEB_MODEL_CUT=embed-v1.bin=" + std::to_string(cut)});
  auto first = download_missing_models(model_download_base(), st_->tools.models_dir, {"embed-v1.bin"}, nullptr);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(),
            "download embed-v1.bin: got " + std::to_string(cut) + " bytes, expected " + std::to_string(size));
  EXPECT_FALSE(fs::exists(st_->tools.models_dir / "embed-v1.bin"));
  EXPECT_EQ(fs::file_size(st_->tools.models_dir / "embed-v1.bin.part"), cut);

  std::vector<FileProgress> reports;
  auto second = download_missing_models(model_download_base(), st_->tools.models_dir, {"embed-v1.bin"},
                                        [&](const FileProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "embed-v1.bin", "embed-v1.bin", size));
  auto reqs = model_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["headers"]["Range"], "bytes=" + std::to_string(cut) + "-");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().bytes, cut);
}

// The delay between chunks stretches the transfers so that the two calls overlap. Each thread
// writes its own result, and both are read only after the joins. The assertions also wait for both
// joins, because destroying a joinable std::thread terminates the program.
TEST_F(ModelsTest, TwoDownloadsOfTheSameFilesAtOnceLeaveThemWhole) {
  serve({"WEB_MODEL_SIZES=embed-v1.bin=4194304,vision-lo-v1.bin=3145728", "WEB_MODEL_CHUNK_DELAY_MS=20"});
  const std::vector<std::string> names = {"embed-v1.bin", "vision-lo-v1.bin"};
  Result<void> a, b;
  std::thread t1([&] { a = download_missing_models(model_download_base(), st_->tools.models_dir, names, nullptr); });
  std::thread t2([&] { b = download_missing_models(model_download_base(), st_->tools.models_dir, names, nullptr); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "embed-v1.bin", "embed-v1.bin", 4194304));
  EXPECT_TRUE(same_as_served(st_->tools.models_dir / "vision-lo-v1.bin", "vision-lo-v1.bin", 3145728));
  // Each file went over the wire once: the second caller found it finished.
  EXPECT_EQ(model_requests().size(), 2u);
}

TEST_F(ModelsTest, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://models.quarrow.example/engine/a", true},
      {"http://127.0.0.1:8080/engine/a", true},
      {"http://localhost/engine/a", true},
      {"http://[::1]:9/engine/a", true},
      {"http://models.quarrow.example/engine/a", false},
      {"http://127.0.0.1.evil.example/engine/a", false},
      {"http://user@127.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_allowed(c.url), c.allowed);
  }
  // The same rule must hold inside the download itself, which is why the refusal is also provoked
  // through the configured base address.
  env_.set("TESSIVA_MODELS_URL", "http://models.quarrow.example");
  auto r = download_missing_models(model_download_base(), st_->tools.models_dir, {"embed-v1.bin"}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "download embed-v1.bin: plain http is allowed only for loopback addresses");
}

// The total is the number after the slash, or the whole value if there is none, as with "12".
// Surrounding spaces and a plus sign are accepted. A star, an empty rest, a minus sign or a stray
// control character gives no total.
TEST(ModelsParse, ContentRangeTotalAndStatusText) {
  struct Case {
    const char* value;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {{"bytes 100-199/1000", 1000},      {"bytes 1000-4999/5000", 5000}, {"bytes 0-9/ +77 ", 77},
                        {"bytes */*", std::nullopt},       {"bytes 0-9/", std::nullopt},   {"12", 12},
                        {"bytes 0-9/1\x01", std::nullopt}, {"bytes 0-9/-5", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_range_total(c.value), c.want);
  }
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// The flag true selects the vision-hi files. Two of the seven names are satisfied, one by a
// regular file and one by a link to it, so five remain, in the order of the table.
TEST(ModelsParse, MissingFilesFollowTableOrderAndIgnoreFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "embed-v1.bin");  // a folder does not count
  write_file(dir.path() / "face-embed-v1.onnx", "x");
  fs::create_symlink(dir.path() / "face-embed-v1.onnx", dir.path() / "vision-hi-v1.bin");  // links are followed
  EXPECT_EQ(missing_model_files(dir.path(), true),
            (std::vector<std::string>{"embed-v1.bin", "face-detect-v1.onnx", "subject-embed-v1.onnx",
                                      "object-detect-v1.onnx", "vision-hi-proj-v1.bin"}));
}

// The overall size is 100 + 200 = 300. The finished file "a" is reported twice; were it added
// twice, the first report of "b" would say 250 instead of 100 + 50 = 150.
TEST(ModelsParse, TrackerCountsAFinishedFileOnce) {
  ModelsProgressTracker t(300);
  EXPECT_EQ(t.payload({"a", 1, 2, 100, 100}),
            R"({"file":"a","index":1,"total_files":2,"bytes":100,"total_bytes":300})");
  EXPECT_EQ(t.payload({"a", 1, 2, 100, 100}),
            R"({"file":"a","index":1,"total_files":2,"bytes":100,"total_bytes":300})");
  EXPECT_EQ(t.payload({"b", 2, 2, 50, 200}), R"({"file":"b","index":2,"total_files":2,"bytes":150,"total_bytes":300})");
  EXPECT_EQ(t.payload({"b", 2, 2, 200, 200}),
            R"({"file":"b","index":2,"total_files":2,"bytes":300,"total_bytes":300})");
}

}  // namespace
}  // namespace tessiva::app
