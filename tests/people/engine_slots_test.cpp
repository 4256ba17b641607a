// The engine slots: load on first use (once, even for concurrent users), retry
// after a failed load, take out and put back, engines returned by work whose
// caller stopped waiting, lost only with work that fails abnormally.
#include "app/people/engine_slots.h"

#include <vips/vips.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "support/people.h"

namespace tessiva::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::EngineWait;
using app::FaceEngine;
using app::RegionEngine;


// At 640 × 480 the letterbox scale is 1, so a painted pixel is a detector pixel. Cell row 5,
// column 6 of stride 32 yields one face, which the tests below count.
Canvas one_face() {
  Canvas c(640, 480);
  paint_face_cell(c, 32, 5, 6, 255, {0.5f, 0.25f, 0.0f, 0.0f}, FACE_KPS);
  return c;
}

// The deadline is fixed at the moment of this call, so build it in the argument list of the wait
// it bounds. The null second member means no cancel flag.
EngineWait within(std::chrono::milliseconds ms) { return EngineWait{std::chrono::steady_clock::now() + ms, nullptr}; }

using EngineSlotTest = OnnxTest;

TEST_F(EngineSlotTest, ConcurrentFirstUsersLoadTheEngineOnce) {
  install_face();
  std::vector<std::future<size_t>> users;
  for (int i = 0; i < 4; ++i) {
    // std::launch::async gives each user its own thread. A deferred policy would run them one
    // after another inside get(), and the first load would never be contended.
    users.push_back(std::async(std::launch::async, [this] {
      auto scan = app::detect_with_face_engine(*st_, one_face().image());
      EXPECT_TRUE(scan.ok()) << scan.error().text();
      // A failed scan counts as 0 faces, so the error shows up in the main thread's comparison and
      // the empty result is not dereferenced.
      return scan.ok() ? scan->faces.size() : 0;
    }));
  }
  for (auto& u : users) EXPECT_EQ(u.get(), 1u);
  // get() above has joined the four users, so the log is complete. Two lines in total, one for
  // loading and one for ready, mean the other three users logged no load of their own.
  EXPECT_EQ(log_lines("face engine: ").size(), 2u);
  EXPECT_EQ(log_lines("face engine: loading models").size(), 1u);
  EXPECT_EQ(log_lines("face engine: ready").size(), 1u);
}

TEST_F(EngineSlotTest, MissingModelFailsEachAttemptThenLoadsOnceItAppears) {
  // The embedder is present, so the expected error can name only the detector file.
  install("face_embed_echo", "face-embed-v1.onnx");
  const std::string path = (models_dir() / "face-detect-v1.onnx").string();
  const std::string text = "failed to open face model " + path + ": File at `" + path + "` does not exist";
  // The second round shows that a failure is not remembered: it has to log its own loading line,
  // and not just hand back the first error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto scan = app::detect_with_face_engine(*st_, one_face().image());
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(scan.error().text(), text);
  }
  EXPECT_EQ(log_lines("face engine: "),
            (std::vector<std::string>{"face engine: loading models", "face engine: FAILED TO LOAD - " + text,
                                      "face engine: loading models", "face engine: FAILED TO LOAD - " + text}));
  // The same state object is used again after the file appears; nothing is reset between the
  // failed attempts and this one.
  install("face_detect_cells", "face-detect-v1.onnx");
  auto scan = app::detect_with_face_engine(*st_, one_face().image());
  ASSERT_TRUE(scan.ok()) << scan.error().text();
  EXPECT_EQ(scan->faces.size(), 1u);
  EXPECT_EQ(scan->image.width(), 640u);  // the photo comes back for its crops
  EXPECT_EQ(log_lines("face engine: ready").size(), 1u);
}

TEST_F(EngineSlotTest, CorruptModelFailsTheLoadWithTheRuntimesCause) {
  install_region();
  // install_region() comes first, since this write replaces one of its models with 64 bytes that
  // are no model. The file exists, so the load gets past the missing-file error and fails on the
  // content.
  write_file(models_dir() / "subject-embed-v1.onnx", std::string(64, '\x07'));
  auto ok = app::ensure_region_engine(*st_);
  ASSERT_FALSE(ok.ok());
  const std::string prefix = "failed to open face model " + (models_dir() / "subject-embed-v1.onnx").string() + ": ";
  // rfind with position 0 is a starts-with test. The tail after the prefix is the runtime's own
  // wording, so it is required to match the log line below but is not spelled out.
  EXPECT_EQ(ok.error().text().rfind(prefix, 0), 0u) << ok.error().text();
  EXPECT_EQ(log_lines("region engine: FAILED TO LOAD - "),
            std::vector<std::string>{"region engine: FAILED TO LOAD - " + ok.error().text()});
  // The slot's fields are shared with worker threads, so the test reads them under the slot's
  // mutex. A null engine after the failed load is what lets a later user try again.
  std::lock_guard lock(st_->region_engine.mu);
  EXPECT_EQ(st_->region_engine.engine, nullptr);
}

TEST_F(EngineSlotTest, WorkWhoseCallerStoppedWaitingStillReturnsTheEngine) {
  install_face();
  // Loading up front keeps model loading out of the 50 ms below, so that time runs out on the
  // blocked work.
  ASSERT_TRUE(app::ensure_face_engine(*st_).ok());
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  // The first user gives up after 50 ms while its work still runs.
  auto slow = app::with_face_engine(
      *st_,
      [go](FaceEngine&) -> Result<int> {
        // The lambda owns a copy of the shared future because it outlives the call that started
        // it. If an assertion ends the test early, destroying the promise also wakes this wait, so
        // the worker is not left blocked.
        go.wait();
        return 1;
      },
      within(50ms));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().text(), app::ENGINE_WAIT_EXPIRED);
  {
    // The inner block releases the mutex before the next with_face_engine call, which works on the
    // same slot.
    std::lock_guard lock(st_->face_engine.mu);
    EXPECT_TRUE(st_->face_engine.leased) << "the running work still holds the slot";
  }
  // A user that waits for the slot only so long gives up too.
  auto cancel = app::new_cancel_flag();
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(30ms);
    cancel->store(true);
  });
  // No deadline is given, so the flag set after about 30 ms is what ends this wait. The work
  // returning 2 cannot start, because the first user's work still holds the slot.
  auto stopped = app::with_face_engine(
      *st_, [](FaceEngine&) -> Result<int> { return 2; }, EngineWait{{}, cancel});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), platform::CANCELLED_BY_OPERATOR);

  // Once the abandoned work ends, the next user finds the same engine: no reload.
  release.set_value();
  // The 60 s limit turns an engine that is not put back into a failed assertion and not a hanging
  // test.
  auto next = app::detect_with_face_engine(*st_, one_face().image(), within(60s));
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->faces.size(), 1u);
  EXPECT_EQ(log_lines("face engine: loading models").size(), 1u);
}

TEST_F(EngineSlotTest, CancelledWhileTheWorkRunsReturnsTheEngineToo) {
  install_region();
  auto cancel = app::new_cancel_flag();
  // The work goes on until the caller has given up on it, however slowly the
  // caller's thread is scheduled.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto r = app::with_region_engine(
      *st_,
      [cancel, released](RegionEngine&) -> Result<int> {
        // Setting the flag from inside the work proves that the engine was already taken, so the
        // cancellation hits the running phase and not the wait for the slot.
        cancel->store(true);
        released.wait();
        return 1;
      },
      EngineWait{{}, cancel});
  // This comes after the call has returned. Releasing earlier would let the work finish first and
  // the call could then succeed with 1.
  release.set_value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cancelled by operator");
  auto hits = app::detect_with_region_engine(*st_, Canvas(320, 240).image());
  ASSERT_TRUE(hits.ok()) << hits.error().text();
  EXPECT_TRUE(hits->empty());
  // The second call found the engine in its slot, so the single load made by the first call is
  // still the only one.
  EXPECT_EQ(log_lines("region engine: loading models").size(), 1u);
}

TEST_F(EngineSlotTest, WorkThatFailsAbnormallyLosesTheEngine) {
  install_face();
  // The exception does not reach the caller: it comes back as an error whose text carries what()
  // after a fixed prefix.
  auto boom = app::with_face_engine(*st_, [](FaceEngine&) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(boom.ok());
  EXPECT_EQ(boom.error().text(), "face engine task failed: boom");
  {
    std::lock_guard lock(st_->face_engine.mu);
    // The slot must end up both empty and free. If leased stayed set, later users would wait for
    // an engine that nobody returns.
    EXPECT_EQ(st_->face_engine.engine, nullptr);
    EXPECT_FALSE(st_->face_engine.leased);
  }
  // Taking the engine without loading it first finds the slot empty.
  auto taken = app::slot_detail::use(
      *st_->runtime, st_->face_engine, app::FACE_SLOT_TEXTS, [](FaceEngine&) -> Result<int> { return 1; },
      EngineWait{});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text(), "face engine unavailable after init");
  // The next user loads a fresh engine.
  auto scan = app::detect_with_face_engine(*st_, one_face().image());
  ASSERT_TRUE(scan.ok()) << scan.error().text();
  // One load came from the throwing call and one from this scan. The direct use() in between adds
  // none, since it skips the loading step.
  EXPECT_EQ(log_lines("face engine: loading models").size(), 2u);
}

TEST_F(EngineSlotTest, WorkErrorsKeepTheEngine) {
  install_face();
  // An Error is an ordinary return value, so the engine goes back to its slot and the text arrives
  // without the prefix a thrown exception gets.
  auto failed = app::with_face_engine(*st_, [](FaceEngine&) -> Result<int> { return Error::message("no luck"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no luck");
  std::lock_guard lock(st_->face_engine.mu);
  EXPECT_NE(st_->face_engine.engine, nullptr);
}

TEST_F(EngineSlotTest, FaceAndRegionSlotsDoNotWaitForEachOther) {
  install_face();
  install_region();
  ASSERT_TRUE(app::ensure_face_engine(*st_).ok());
  std::promise<void> region_done;
  auto done = region_done.get_future().share();
  // The face work holds its slot until the region work has finished.
  auto face = std::async(std::launch::async, [&] {
    return app::with_face_engine(
        *st_, [done](FaceEngine&) -> Result<bool> { return done.wait_for(60s) == std::future_status::ready; });
  });
  auto emb = app::embed_region_with_engine(*st_, Canvas(200, 200, 30, 60, 90).image(), 10, 10, 50, 50, within(60s));
  ASSERT_TRUE(emb.ok()) << emb.error().text();
  EXPECT_EQ(emb->size(), 384u);
  region_done.set_value();
  auto held = face.get();
  ASSERT_TRUE(held.ok()) << held.error().text();
  // True means the wait ended through region_done; a run into the 60 s limit would give false.
  EXPECT_TRUE(*held);
}

TEST_F(EngineSlotTest, DecodeTaskHandsBackTheDecodersResult) {
  const std::string png = (tmp_.path() / "a.png").string();
  auto enc = vips_image_write_to_file(Canvas(30, 20, 1, 2, 3).image().vips(), png.c_str(), nullptr);
  ASSERT_EQ(enc, 0);
  auto img = app::decode_image_task(*st_, png).get();
  ASSERT_TRUE(img.ok()) << img.error().text();
  EXPECT_EQ(img->width(), 30u);
  const std::string missing = (tmp_.path() / "missing.jpg").string();
  auto none = app::decode_image_task(*st_, missing).get();
  ASSERT_FALSE(none.ok());
  // The decoder's error passes through the task unchanged, with path and system cause; no task
  // prefix is added.
  EXPECT_EQ(none.error().text(), "cannot open \"" + missing + "\": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessiva::testing
