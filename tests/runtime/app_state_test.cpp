// AppState: the query-embedding cache, its keys and the cancel-flag slots.
#include "app/runtime/app_state.h"

#include <gtest/gtest.h>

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

TEST(AppStatePaths, DerivedFromDataRoot) {
  auto st = make_app_state("/data/root", AppHandle{});
  EXPECT_EQ(st->db_path, "/data/root/catalog.db");
  EXPECT_EQ(st->thumbs_dir, "/data/root/thumbs");
  EXPECT_EQ(st->whisper_model_path, "/data/root/whisper/ggml-base.bin");
  EXPECT_EQ(st->onnx_models_dir, st->models_dir);
  ASSERT_NE(st->app.events, nullptr);
}

}  // namespace
}  // namespace tessiva::app
