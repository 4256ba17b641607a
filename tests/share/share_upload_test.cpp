// The share upload against the service stand-in: what goes over the wire, the
// limits checked before any request, progress events, cancellation (also of a
// stalled transfer), time-outs and the texts of every failure.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "app/share/share_upload.h"
#include "support/share.h"

namespace tessiva::testing {
namespace {

using app::share::ShareOutcome;
using app::share::ShareRequest;
using app::share::upload_bundle;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class ShareUpload : public ShareTest {
 protected:
  ShareRequest request(std::vector<std::string> paths) {
    ShareRequest r;
    r.events = st().app.events;
    r.paths = std::move(paths);
    r.service_base = service();
    return r;
  }
  std::string error_of(const Result<ShareOutcome>& r) { return r ? "<ok: " + r->url + ">" : r.error().text(); }
};

TEST_F(ShareUpload, SendsEveryFileThenFinalizes) {
  start_service();
  const std::string a = add_file("a.jpg", 10'000);
  const std::string b = add_file("clip.MOV", 0);
  ShareRequest r = request({a, b, a});
  r.password = "pw";
  r.note = "  beach day ";
  auto out = upload_bundle(std::move(r));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->url, service() + "/s/stok1");
  EXPECT_EQ(out->short_code, "stok1");
  EXPECT_EQ(out->manage_url, service() + "/m/stok1");
  EXPECT_EQ(out->expires_at, app::share::expiry_timestamp(7));

  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"POST /api/upload-presign", "PUT /upload/tok1/0", "PUT /upload/tok1/1",
                                      "PUT /upload/tok1/2", "POST /api/upload-finalize"}));
  const auto reqs = requests();
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(reqs[0]["headers"].contains("Authorization"));
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()),
            json::parse(R"({"access_password":"pw","description":"beach day","encrypted":"0","files":[
              {"name":"a.jpg","size":10000,"type":"image/jpeg"},
              {"name":"clip.MOV","size":0,"type":"video/quicktime"},
              {"name":"a.jpg","size":10000,"type":"image/jpeg"}]})"));
  // Each upload carries the file's length and no type; the zero-byte file says 0.
  EXPECT_EQ(reqs[1]["headers"]["Content-Length"], "10000");
  EXPECT_EQ(reqs[2]["headers"]["Content-Length"], "0");
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(reqs[i]["headers"].contains("Content-Type")) << i;
  EXPECT_EQ(reqs[4]["body"], R"({"upload_token":"tok1"})");

  // The service got each file's exact bytes, in order.
  const auto ups = uploads(3);
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0]["fnv1a"], fnv1a_hex(read_file(a)));
  EXPECT_EQ(ups[1]["bytes"], 0);
  EXPECT_EQ(ups[2]["fnv1a"], fnv1a_hex(read_file(a)));

  // Progress rises and ends with the whole: throttled events come only when
  // an interval passes mid-upload, which a busy machine may make happen.
  const auto progress = events("share:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), R"({"sent":20000,"total":20000})");
  uint64_t last = 0;
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    const auto e = json::parse(progress[i]);
    EXPECT_EQ(e["total"], 20000) << progress[i];
    EXPECT_GT(e["sent"].get<uint64_t>(), last) << progress[i];
    EXPECT_LT(e["sent"].get<uint64_t>(), 20000u) << progress[i];
    last = e["sent"].get<uint64_t>();
  }
}

TEST_F(ShareUpload, RefusalsBeforeAnyRequest) {
  start_service();
  std::vector<std::string> fifty_one(51, add_file("one.jpg", 10));
  const std::string big = (tmp() / "big.bin").string();
  {
    // A sparse file: its length counts, nothing is written.
    std::ofstream(big).close();
    fs::resize_file(big, 1'073'741'825);
  }
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::string> key;
    std::string want;
  };
  const Case cases[] = {
      {"nothing selected", {}, std::nullopt, "nothing was selected to share"},
      {"51 files without a key", fifty_one, std::nullopt, "share over limit|51|50|510|1073741824"},
      {"a blank key is no key", fifty_one, std::string(" \t"), "share over limit|51|50|510|1073741824"},
      {"one byte over 1 GiB", {big}, std::nullopt, "share over limit|1|50|1073741825|1073741824"},
      {"with a key the key's limits", std::vector<std::string>(501, fifty_one[0]), std::string("k"),
       "share over limit|501|500|5010|10737418240"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareRequest r = request(c.paths);
    r.api_key = c.key;
    EXPECT_EQ(error_of(upload_bundle(std::move(r))), c.want);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ShareUpload, LimitsAllowEqualAndTheKeyRaisesThem) {
  start_service();
  const std::string f = add_file("f.jpg", 10);
  // 51 files pass with a key; the key travels in the presign body, trimmed.
  ShareRequest r = request(std::vector<std::string>(51, f));
  r.api_key = " key-1 ";
  auto out = upload_bundle(std::move(r));
  ASSERT_TRUE(out) << out.error().text();
  const auto body = json::parse(requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["api_key"], "key-1");
  EXPECT_EQ(body["files"].size(), 51u);
  EXPECT_EQ(app::share::over_limit_text(50, 1'073'741'824, false), std::nullopt);
  EXPECT_EQ(app::share::over_limit_text(500, 10'737'418'240, true), std::nullopt);
}

TEST_F(ShareUpload, ServiceAnswersAndTheirTexts) {
  const std::string a = add_file("a.jpg", 100);
  const std::string b = add_file("b.jpg", 100);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want;  // "<ok: URL>" with URL relative to the service
    std::vector<std::string> lines;
  };
  const std::vector<std::string> all = {"POST /api/upload-presign", "PUT /upload/tok1/0", "PUT /upload/tok1/1",
                                        "POST /api/upload-finalize"};
  const Case cases[] = {
      {"presign 429 with Retry-After",
       {"WEB_SHARE_PRESIGN_STATUS=429", "WEB_SHARE_PRESIGN_RETRY_AFTER=90"},
       "The share service is rate limiting uploads. Try again in about 2 minutes.",
       {"POST /api/upload-presign"}},
      {"presign 500 with an accepting body", {"WEB_SHARE_PRESIGN_STATUS=500"}, "<ok: /s/stok1>", all},
      {"duplicate members",
       {"WEB_SHARE_DUPLICATE=1"},
       "the share service gave an unreadable answer: duplicate member \"success\"",
       {"POST /api/upload-presign"}},
      {"wrong slot count",
       {"WEB_SHARE_SLOTS=3"},
       "the share service offered 3 places for 2 files",
       {"POST /api/upload-presign"}},
      {"refused presign",
       {"WEB_SHARE_PRESIGN_BODY={\"success\":false,\"error\":\"too many shares today\"}"},
       "too many shares today",
       {"POST /api/upload-presign"}},
      {"upload 429 is an upload failure",
       {"WEB_SHARE_UPLOAD_STATUS=1:429"},
       "upload of b.jpg failed (429 Too Many Requests)",
       {"POST /api/upload-presign", "PUT /upload/tok1/0", "PUT /upload/tok1/1"}},
      {"finalize 429",
       {"WEB_SHARE_FINALIZE_STATUS=429"},
       "The share service is rate limiting uploads. Try again in a few minutes.",
       all},
      {"finalize refused",
       {"WEB_SHARE_FINALIZE_BODY={\"success\":false}"},
       "the share service could not finish the upload",
       all},
      {"relative links", {"WEB_SHARE_RELATIVE_LINKS=1"}, "<ok: /s/stok1>", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    start_service(c.env);
    auto out = upload_bundle(request({a, b}));
    std::string want = c.want;
    if (want.starts_with("<ok: ")) want = "<ok: " + service() + want.substr(5);
    EXPECT_EQ(error_of(out), want);
    EXPECT_EQ(request_lines(c.lines.size()), c.lines);
  }
}

TEST_F(ShareUpload, RelativeManageLinkBecomesAbsolute) {
  start_service({"WEB_SHARE_RELATIVE_LINKS=1"});
  auto out = upload_bundle(request({add_file("a.jpg", 5)}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->manage_url, service() + "/m/stok1");
}

TEST_F(ShareUpload, PlainHttpUploadAddressIsRefused) {
  start_service({"WEB_SHARE_UPLOAD_BASE=http://uploads.example.net"});
  auto out = upload_bundle(request({add_file("a.jpg", 5)}));
  EXPECT_EQ(error_of(out),
            "upload failed: refused to use a plain http address: http://uploads.example.net/upload/tok1/0");
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /api/upload-presign"}));
}

TEST_F(ShareUpload, UnreachableServiceAndUnreadableFiles) {
  {
    ShareRequest r;
    r.paths = {add_file("a.jpg", 5)};
    r.service_base = "http://127.0.0.1:1";
    const std::string e = error_of(upload_bundle(std::move(r)));
    EXPECT_TRUE(e.starts_with("could not reach the share service: ")) << e;
    EXPECT_GT(e.size(), std::string("could not reach the share service: ").size());
  }
  {
    ShareRequest r;
    r.paths = {add_file("a.jpg", 5)};
    r.service_base = "http://share.example.net";
    EXPECT_EQ(error_of(upload_bundle(std::move(r))),
              "could not reach the share service: refused to use a plain http address: "
              "http://share.example.net/api/upload-presign");
  }
  // A file gone since it was chosen is listed with size 0 and fails at its turn.
  start_service();
  const std::string gone = (tmp() / "photos" / "gone.png").string();
  const std::string a = add_file("a.jpg", 5);
  auto out = upload_bundle(request({a, gone}));
  EXPECT_EQ(error_of(out), "could not read " + gone + ": No such file or directory (os error 2)");
  const auto reqs = requests(2);
  const auto body = json::parse(reqs.at(0)["body"].get<std::string>());
  EXPECT_EQ(body["files"][1], json::parse(R"({"name":"gone.png","size":0,"type":"image/png"})"));
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /api/upload-presign", "PUT /upload/tok1/0"}));
}

// Waits (with a deadline) until the stand-in says the upload of file `index` stalled.
bool wait_for_stall(const fs::path& log, int index) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    for (const auto& line : json_lines(log))
      if (line.contains("stall") && line["stall"] == index) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ShareUpload, CancelDuringAStalledSecondFileStopsBeforeTheStallEnds) {
  start_service({"WEB_SHARE_STALL=1", "WEB_SHARE_STALL_MS=10000"});
  // Large enough that the stalled reader leaves the sender blocked on a full
  // socket, with no chunk to look at the flag in.
  const std::vector<std::string> paths = {add_file("a.jpg", 1000), add_file("b.mp4", 48 << 20),
                                          add_file("c.jpg", 1000)};
  ShareRequest r = request(paths);
  auto cancel = r.cancel;
  auto run = std::async(std::launch::async, [r = std::move(r)]() mutable { return upload_bundle(std::move(r)); });
  ASSERT_TRUE(wait_for_stall(uploads_path(), 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the socket fill
  cancel->store(true);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the cancelled upload never ended";
  EXPECT_FALSE(stall_over()) << "the cancel was seen only once the peer read again";
  EXPECT_EQ(error_of(run.get()), "share cancelled");
  // No third file, no finalize.
  for (const auto& line : request_lines()) {
    EXPECT_NE(line, "PUT /upload/tok1/2");
    EXPECT_NE(line, "POST /api/upload-finalize");
  }
}

TEST_F(ShareUpload, StalledUploadTimesOut) {
  start_service({"WEB_SHARE_STALL=0", "WEB_SHARE_STALL_MS=10000"});
  ShareRequest r = request({add_file("big.mp4", 48 << 20)});
  r.timeouts.stall = std::chrono::seconds(1);
  const std::string e = error_of(upload_bundle(std::move(r)));
  EXPECT_EQ(e, "upload failed: no data moved for 1 s");
  EXPECT_FALSE(stall_over()) << "the upload gave up only once the peer read again";
}

TEST_F(ShareUpload, CancelBeforeTheFirstChunkAndAfterTheLastAnswer) {
  start_service();
  const std::string a = add_file("a.jpg", 100);
  {
    // Set during presign: seen at the first chunk of the first file.
    ShareRequest r = request({a});
    r.cancel->store(true);
    EXPECT_EQ(error_of(upload_bundle(std::move(r))), "share cancelled");
    EXPECT_TRUE(uploads().empty());
  }
  {
    // A zero-byte file hands over no chunk: the cancel is seen when its answer comes.
    ShareRequest r = request({add_file("empty.jpg", 0)});
    r.cancel->store(true);
    EXPECT_EQ(error_of(upload_bundle(std::move(r))), "share cancelled");
  }
}

// Progress events seen during one share, with the moment each arrived.
struct SeenProgress {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, json>> seen;
  platform::EventBus bus;
  SeenProgress() {
    bus.subscribe([this](const platform::Event& e) {
      std::lock_guard lock(mu);
      seen.emplace_back(Clock::now(), json::parse(e.payload_json));
    });
  }
  std::shared_ptr<platform::EventBus> events() {
    return std::shared_ptr<platform::EventBus>(&bus, [](platform::EventBus*) {});
  }
  // Every event but the last is part way, growing and about the interval
  // after the one before (less a margin for when this thread gets to run;
  // unthrottled, they would come every chunk); the last says everything was sent.
  void expect_throttled(uint64_t total) {
    std::lock_guard lock(mu);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.back().second,
              json::parse(R"({"sent":)" + std::to_string(total) + R"(,"total":)" + std::to_string(total) + "}"));
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      EXPECT_EQ(seen[i].second["total"], total);
      EXPECT_GT(seen[i].second["sent"].get<uint64_t>(), 0u);
      EXPECT_LT(seen[i].second["sent"].get<uint64_t>(), total);
      if (i > 0) {
        EXPECT_GT(seen[i].second["sent"], seen[i - 1].second["sent"]);
        EXPECT_GE(seen[i].first - seen[i - 1].first, std::chrono::milliseconds(150));
      }
    }
  }
};

TEST_F(ShareUpload, ProgressOnASlowLinkIsThrottled) {
  start_service({"WEB_SHARE_READ_DELAY_MS=6"});
  const std::string big = add_file("big.mp4", 10 << 20);
  SeenProgress progress;
  ShareRequest r = request({big});
  r.events = progress.events();
  auto out = upload_bundle(std::move(r));
  ASSERT_TRUE(out) << out.error().text();
  progress.expect_throttled(10 << 20);
}

// Each small file is handed over in one burst shorter than the interval; the
// interval runs across files, so the share still reports while it goes.
TEST_F(ShareUpload, ProgressOverManySmallFilesOnASlowLink) {
  start_service({"WEB_SHARE_READ_DELAY_MS=40"});
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(add_file("small" + std::to_string(i) + ".jpg", 256 << 10));
  SeenProgress progress;
  ShareRequest r = request(paths);
  r.events = progress.events();
  auto out = upload_bundle(std::move(r));
  ASSERT_TRUE(out) << out.error().text();
  progress.expect_throttled(8 * (256 << 10));
}

}  // namespace
}  // namespace tessiva::testing
