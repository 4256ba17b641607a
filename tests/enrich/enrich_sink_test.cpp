// The item event context: shared cancel flags, the stage clock's log and
// standard-error lines, and the exact payloads of the live item events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <sstream>

#include "app/base/applog.h"
#include "app/enrich/enrich_sink.h"
#include "support/temp_dir.h"

namespace tessiva::app {
namespace {

// Records every event sent on a fresh bus.
class EventLog {
 public:
  // The handler keeps a raw pointer to this object, so the log has to stay at one address; the
  // mutex member already rules out copying and moving it.
  EventLog() : bus_(std::make_shared<platform::EventBus>()) {
    bus_->subscribe([this](const platform::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  AppHandle app() const { return AppHandle{bus_, nullptr}; }
  // Drains the log: a second call returns only what was sent since the first. Name and payload
  // become pairs so that a test can compare a whole sequence with one ==.
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events_) out.emplace_back(e.name, e.payload_json);
    events_.clear();
    return out;
  }

 private:
  std::shared_ptr<platform::EventBus> bus_;
  std::mutex mu_;
  std::vector<platform::Event> events_;
};

using Events = std::vector<std::pair<std::string, std::string>>;

// A payload without "prev_ms" yields a JSON null here, and get then throws, so a missing key fails
// the test instead of reading as 0.
uint64_t prev_ms(const std::string& payload) { return nlohmann::json::parse(payload)["prev_ms"].get<uint64_t>(); }

class EnrichSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { applog::init(dir_.path() / "tessiva.log"); }
  // Cuts each line after its first "] ", so the changing prefix drops out and the rest can be
  // compared exactly. Every line must contain that mark.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(dir_.path() / "tessiva.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  }
  EnrichSink base(const CancelFlag& flag) { return EnrichSink{events_.app(), "", flag}; }

  testing::TempDir dir_;
  EventLog events_;
};

TEST_F(EnrichSinkTest, ItemSinksShareTheRunsFlag) {
  const CancelFlag flag = new_cancel_flag();
  const EnrichSink run = base(flag);
  const EnrichSink a = EnrichSink::for_item(run, "00000000000000aa");
  // Derived from a, not from run: the flag has to survive two steps, and the new id replaces the
  // old one.
  const EnrichSink b = EnrichSink::for_item(a, "00000000000000bb");
  EXPECT_EQ(a.item_id, "00000000000000aa");
  EXPECT_EQ(b.item_id, "00000000000000bb");
  EXPECT_FALSE(a.is_cancelled() || b.is_cancelled());
  // Set only after the sinks exist, so a sink that had copied the flag's value would still report
  // false.
  flag->store(true);
  EXPECT_TRUE(run.is_cancelled() && a.is_cancelled() && b.is_cancelled());
  // A sink without a flag counts as not cancelled.
  EXPECT_FALSE((EnrichSink{events_.app(), "x", nullptr}).is_cancelled());
}

TEST_F(EnrichSinkTest, StageReportsTimesLogsAndEmits) {
  const EnrichSink sink = EnrichSink::for_item(base(new_cancel_flag()), "0123456789abcdef");
  // Starting the clock 1500 ms in the past gives the first stage a known lower bound without a
  // sleep.
  StageClock clock{&sink, std::chrono::steady_clock::now() - std::chrono::milliseconds(1500)};
  ::testing::internal::CaptureStderr();
  emit_enrich_stage(clock, "Describing the photo");
  emit_enrich_stage(clock, "Reading its details");  // back to back: close to 0 ms
  const std::string err = ::testing::internal::GetCapturedStderr();

  const Events got = events_.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "enrich:stage");
  const auto first = prev_ms(got[0].second), second = prev_ms(got[1].second);
  // Counted from the clock's start in milliseconds, then from the stage before.
  EXPECT_GE(first, 1500u);
  // Wide enough for a slow machine, yet it catches a wrong unit: 1500 ms counted in microseconds
  // would be 1,500,000.
  EXPECT_LT(first, 60'000u);
  // Holds only if the first report restarted the clock; otherwise the second time would include
  // the first.
  EXPECT_LT(second, first);
  EXPECT_EQ(got[0].second,
            R"({"id":"0123456789abcdef","label":"Describing the photo","prev_ms":)" + std::to_string(first) + "}");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "stage: Describing the photo (previous took " + std::to_string(first) + " ms)");
  EXPECT_EQ(lines[1], "stage: Reading its details (previous took " + std::to_string(second) + " ms)");
  // The same measured number must appear in the event, the log and standard error, but only the
  // standard error line carries the item id.
  EXPECT_EQ(err, "enrich: [0123456789abcdef] Describing the photo (previous stage " + std::to_string(first) +
                     " ms)\nenrich: [0123456789abcdef] Reading its details (previous stage " + std::to_string(second) +
                     " ms)\n");
}

TEST_F(EnrichSinkTest, StageWithoutSinkOnlyLogs) {
  // The elapsed time is about -3,600,000 ms here and must be reported as 0, not as a negative or
  // wrapped number.
  StageClock clock{nullptr, std::chrono::steady_clock::now() + std::chrono::hours(1)};  // a clock that went back
  ::testing::internal::CaptureStderr();
  emit_enrich_stage(clock, "Picking out scenes");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"stage: Picking out scenes (previous took 0 ms)"}));
}

TEST_F(EnrichSinkTest, StreamAndScenePayloads) {
  const EnrichSink sink = EnrichSink::for_item(base(new_cancel_flag()), "00000000000000aa");
  // An empty delta sends nothing, while the single space after it does: seven calls, six expected
  // events.
  emit_enrich_stream(sink, "");
  emit_enrich_stream(sink, " ");
  emit_enrich_stream(sink, "a \"quoted\"\nline ");
  // The byte 0xff never occurs in UTF-8, and the JSON library throws on it by default; the payload
  // must carry U+FFFD (ef bf bd) in its place.
  emit_enrich_stream(sink, "bad \xff byte");
  emit_enrich_scene(sink, 2, 9, 1, 12.5, std::nullopt);
  emit_enrich_scene(sink, 3, 9, 1, 20.0, 61.0);
  // Times stay doubles all the way: 0.1 passed through a float would print as 0.10000000149011612.
  emit_enrich_scene(sink, 1, 1, 0, 0.1, 1.0 / 3.0);
  const Events want = {
      {"enrich:stream", R"({"id":"00000000000000aa","delta":" "})"},
      {"enrich:stream", R"({"id":"00000000000000aa","delta":"a \"quoted\"\nline "})"},
      {"enrich:stream", "{\"id\":\"00000000000000aa\",\"delta\":\"bad \xef\xbf\xbd byte\"}"},
      {"enrich:scene",
       R"({"id":"00000000000000aa","index":2,"total":9,"skipped":1,"ts_secs":12.5,"duration_secs":null})"},
      {"enrich:scene",
       R"({"id":"00000000000000aa","index":3,"total":9,"skipped":1,"ts_secs":20.0,"duration_secs":61.0})"},
      {"enrich:scene",
       R"({"id":"00000000000000aa","index":1,"total":1,"skipped":0,"ts_secs":0.1,"duration_secs":0.3333333333333333})"},
  };
  EXPECT_EQ(events_.take(), want);
}

TEST_F(EnrichSinkTest, NoBusNoTrouble) {
  const EnrichSink sink{AppHandle{}, "id", new_cancel_flag()};
  StageClock clock{&sink};
  ::testing::internal::CaptureStderr();
  emit_enrich_stage(clock, "Listening for speech");
  emit_enrich_stream(sink, "x");
  emit_enrich_scene(sink, 1, 1, 0, 1, std::nullopt);
  (void)::testing::internal::GetCapturedStderr();
  // The one line comes from the stage call, which logs even without a bus; stream and scene events
  // leave no log line.
  EXPECT_EQ(log_lines().size(), 1u);
}

}  // namespace
}  // namespace tessiva::app
