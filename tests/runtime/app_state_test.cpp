// AppState: the query-embedding cache, its keys, the cancel-flag slots and
// the hold a reset keeps on the enrichment worker.
#include "app/runtime/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace tessiva::app {
namespace {

TEST(QueryCacheKey, TrimsUnicodeSpaceAndLowerCases) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ascii", "  Beach At Dusk \t", "beach at dusk"},
      {"ideographic space and no-break space", "\xE3\x80\x80\xC3\x89T\xC3\x89\xC2\xA0", "\xC3\xA9t\xC3\xA9"},
      {"inner space kept", "A  B", "a  b"},
      {"dotted capital I lower-cases fully", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"empty", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_cache_key(c.in), c.want);
  }
}

TEST(QueryEmbeddingCache, FirstInFirstOutOverDistinctKeys) {
  QueryEmbeddingCache cache;
  cache.insert("q0", {0.0f});
  cache.insert("q0", {9.0f});  // an existing key is left as it is
  ASSERT_EQ(cache.lookup("q0"), std::vector<float>{0.0f});
  for (int i = 1; i < 32; ++i) {
    cache.insert("q" + std::to_string(i), {static_cast<float>(i)});
    // Hits do not keep an entry alive.
    EXPECT_TRUE(cache.lookup("q0").has_value());
  }
  EXPECT_TRUE(cache.lookup("q0").has_value());  // 32 entries: all present
  cache.insert("q32", {32.0f});
  EXPECT_FALSE(cache.lookup("q0").has_value());  // the 33rd insert pushed out the first
  EXPECT_EQ(cache.lookup("q1"), std::vector<float>{1.0f});
  EXPECT_EQ(cache.lookup("q32"), std::vector<float>{32.0f});
  EXPECT_FALSE(cache.lookup("Q1").has_value());  // lookups compare bytes; callers normalise
}

TEST(CancelFlags, RenewLeavesRunningJobsFlagAlone) {
  auto st = make_app_state("/nonexistent-root", AppHandle{});
  auto first = st->enrich_cancel_token();
  auto again = st->enrich_cancel_token();
  again->store(true);
  EXPECT_TRUE(first->load());  // two tokens without a renewal are one flag

  auto fresh = st->renew_enrich_cancel();
  EXPECT_FALSE(fresh->load());
  EXPECT_EQ(st->enrich_cancel_token(), fresh);
  st->enrich_cancel_token()->store(true);
  auto old_run = first;
  EXPECT_TRUE(old_run->load());

  auto run_a = st->renew_enrich_cancel();
  auto run_b = st->renew_enrich_cancel();
  st->enrich_cancel_token()->store(true);
  EXPECT_FALSE(run_a->load());  // the earlier run keeps an unset flag
  EXPECT_TRUE(run_b->load());

  auto share = st->renew_share_cancel();
  st->share_cancel_token()->store(true);
  EXPECT_TRUE(share->load());
  EXPECT_FALSE(st->enrich_cancel_token() == share);
}

// A stand-in enrichment worker: like the real one it holds the worker lock for
// its whole life; it ends once its flag is set, or when `release` is ready.
class StandInWorker {
 public:
  StandInWorker(AppState& st, bool stops_when_asked) {
    std::promise<void> working;
    thread_ = std::thread([&st, stops_when_asked, &working, release = release_.get_future()] {
      std::unique_lock lock(st.enrich_worker_mu);
      const CancelFlag flag = st.enrich_cancel_token();
      working.set_value();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!(stops_when_asked && flag->load()) && std::chrono::steady_clock::now() < deadline &&
             release.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
    });
    working.get_future().wait();
  }
  ~StandInWorker() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

// Whether another thread could take the worker lock now (as a new run would).
bool worker_lock_free(AppState& st) {
  return std::async(std::launch::async,
                    [&st] {
                      if (!st.enrich_worker_mu.try_lock()) return false;
                      st.enrich_worker_mu.unlock();
                      return true;
                    })
      .get();
}

TEST(StopEnrichmentForReset, StopsTheWorkerAndHoldsOffTheNext) {
  auto st = make_app_state("/data/root", AppHandle{});
  {
    // Nothing runs: the hold comes at once and the flag is left alone.
    auto hold = st->stop_enrichment_for_reset(std::chrono::milliseconds(0));
    ASSERT_TRUE(hold) << hold.error().text();
    EXPECT_FALSE(st->enrich_cancel_token()->load());
    EXPECT_FALSE(worker_lock_free(*st));
  }
  EXPECT_TRUE(worker_lock_free(*st)) << "dropping the hold lets runs in again";

  // A run that stops when asked: its flag is set, the hold comes once it let
  // go, and no new run gets to work until the hold is dropped.
  const CancelFlag flag = st->enrich_cancel_token();
  {
    StandInWorker run(*st, /*stops_when_asked=*/true);
    auto hold = st->stop_enrichment_for_reset(std::chrono::seconds(30));
    ASSERT_TRUE(hold) << hold.error().text();
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(worker_lock_free(*st));
    std::atomic<bool> next_started{false};
    std::thread next_run([&] {
      std::unique_lock lock(st->enrich_worker_mu);
      next_started = true;
    });
    EXPECT_FALSE(next_started.load());
    hold->unlock();
    next_run.join();
    EXPECT_TRUE(next_started.load());
  }

  // A run that does not stop in time: refused, with the run asked to stop.
  const CancelFlag fresh = st->renew_enrich_cancel();
  StandInWorker stubborn(*st, /*stops_when_asked=*/false);
  auto refused = st->stop_enrichment_for_reset(std::chrono::milliseconds(50));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "enrichment is still running; nothing was reset");
  EXPECT_TRUE(fresh->load());
}

TEST(AppStatePaths, DerivedFromDataRoot) {
  auto st = make_app_state("/data/root", AppHandle{});
  EXPECT_EQ(st->db_path, "/data/root/catalog.db");
  EXPECT_EQ(st->thumbs_dir, "/data/root/thumbs");
  EXPECT_EQ(st->tools.whisper_model, "/data/root/whisper/ggml-base.bin");
  EXPECT_EQ(st->onnx_models_dir, st->tools.models_dir);
  ASSERT_NE(st->app.events, nullptr);
}

}  // namespace
}  // namespace tessiva::app
