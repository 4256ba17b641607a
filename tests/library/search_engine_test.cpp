// search_media through the command table with the llama-server stand-in as
// the engine: query vectors are chosen per query and stored vectors per item,
// so every similarity is exact (k/127 for an item placed at k on the query's
// axis). Covers the merge, the score cut, when the engine is left alone, the
// query cache as the server sees it, and the two fallbacks.
#include <set>

#include "app/engine/embed.h"
#include "support/engine_library.h"

namespace tessiva {
namespace {

using testing::EngineLibraryTest;
using testing::StderrCapture;
using testing::read_records;
using testing::standin;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int DIM = 4;  // three query axes and one filler axis no query uses

// The unit query vector along `axis`.
std::vector<float> axis_vec(int axis) {
  std::vector<float> v(DIM, 0.0f);
  v[axis] = 1.0f;
  return v;
}
// A unit item vector scoring exactly k/127 against axis_vec(axis), 0 against the others.
std::vector<float> at_score(int axis, int k) {
  const double a = k / 127.0;
  std::vector<float> v(DIM, 0.0f);
  v[axis] = static_cast<float>(a);
  v[DIM - 1] = static_cast<float>(std::sqrt(std::max(0.0, 1 - a * a)));
  return v;
}

class SearchEngineTest : public EngineLibraryTest {
 protected:
  std::vector<std::string> search(const std::string& query, uint64_t limit = 500) {
    return card_ids(ok("search_media", json{{"query", query}, {"limit", limit}}.dump()));
  }
  // Queries the embedding server was asked for, as sent.
  std::vector<std::string> queries_sent() {
    std::vector<std::string> out;
    for (const auto& in : embedding_inputs())
      if (in.is_string()) out.push_back(in.get<std::string>());
    return out;
  }
};

TEST_F(SearchEngineTest, FullTextHitsFirstThenAtMostTwelveOthers) {
  // Five full-text hits (the first also the best semantic hit), ten others at
  // score 1.0 and twenty at 0.96, all above the cut of 0.95.
  for (int i = 0; i < 5; ++i) add_item("fts" + std::to_string(i), "sunset beach walk", at_score(0, i == 0 ? 127 : 10));
  for (int i = 0; i < 10; ++i) add_item("top" + std::to_string(i), "mountain", at_score(0, 127));
  for (int i = 0; i < 20; ++i) add_item("near" + std::to_string(i), "forest", at_score(0, 122));
  choose_vector("search_query: beach", axis_vec(0));
  choose_vector("search_query: qqqzzz", axis_vec(0));

  const auto ids = search("beach");
  ASSERT_EQ(ids.size(), 17u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.begin() + 5),
            (std::set<std::string>{"fts0", "fts1", "fts2", "fts3", "fts4"}));
  const std::set<std::string> extra(ids.begin() + 5, ids.end());
  EXPECT_EQ(extra.size(), 12u) << "the shared hit is listed once, at its full-text place";
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(extra.contains("top" + std::to_string(i)));
  EXPECT_EQ(std::count_if(extra.begin(), extra.end(), [](const std::string& id) { return id.starts_with("near"); }), 2);
  EXPECT_EQ(queries_sent(), std::vector<std::string>{"search_query: beach"});

  // Without full-text hits the semantic hits fill the list up to the limit, best first.
  const auto only = search("qqqzzz", 15);
  ASSERT_EQ(only.size(), 15u);
  for (size_t i = 0; i < only.size(); ++i) EXPECT_EQ(only[i].starts_with("near"), i >= 11) << only[i] << " at " << i;
}

TEST_F(SearchEngineTest, ScoreCutFollowsTheBestHitDownToTheFloor) {
  struct Case {
    const char* name;
    int axis;
    std::vector<int> scores;  // items s<axis>_0, s<axis>_1, ... at k/127
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // best 0.803: cut 0.753 keeps 0.756 and drops 0.748
      {"best 0.80 cuts at 0.75", 0, {102, 96, 95}, {"s0_0", "s0_1"}},
      // best 0.583: the floor 0.55 holds, not 0.533; 0.543 is dropped
      {"best 0.58 cuts at the floor", 1, {74, 70, 69}, {"s1_0", "s1_1"}},
      // best 0.496: nothing reaches the floor
      {"best 0.50 keeps nothing", 2, {63, 60}, {}},
  };
  for (const auto& c : cases)
    for (size_t i = 0; i < c.scores.size(); ++i)
      add_item("s" + std::to_string(c.axis) + "_" + std::to_string(i), std::nullopt, at_score(c.axis, c.scores[i]));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = "qqq" + std::to_string(c.axis);
    choose_vector("search_query: " + q, axis_vec(c.axis));
    EXPECT_EQ(search(q), c.want);
  }
}

TEST_F(SearchEngineTest, SubjectNamesAndQuotedPhrasesNeverStartTheEngine) {
  ASSERT_TRUE(cat().create_subject(core::SubjectKind::Human, "Alice Smith", 1));
  add_item("a1", "alice smith by the red car", at_score(0, 127));
  add_item("only_vec", std::nullopt, at_score(0, 127));
  const std::string skipped[] = {"alice smith", "  ALICE SMITH\t", "\"red car\"", "\"red\" \"car\""};
  for (const auto& q : skipped) {
    SCOPED_TRACE(q);
    EXPECT_EQ(search(q), std::vector<std::string>{"a1"});
    EXPECT_FALSE(engine_touched());
  }
  // One quote, or a name that is not quite the subject's, does use the engine.
  const std::string semantic[] = {"alice smit", "red \"car"};
  for (const auto& q : semantic) {
    SCOPED_TRACE(q);
    choose_vector("search_query: " + q, axis_vec(0));
    const auto ids = search(q);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"a1", "only_vec"}));
  }
  EXPECT_EQ(server_pids().size(), 2u);
  EXPECT_EQ(queries_sent(), (std::vector<std::string>{"search_query: alice smit", "search_query: red \"car"}));
}

TEST_F(SearchEngineTest, RepeatedQueriesUseTheCacheUntilEvicted) {
  add_item("v", "a plain photo");
  search("  beach  ");
  search("beach");
  search("beach ");
  // One request, sent as first typed (blanks kept): the trimmed query is the key.
  EXPECT_EQ(queries_sent(), std::vector<std::string>{"search_query:   beach  "});

  // Thirty-one more distinct queries fill the cache to 32; reusing "beach" does
  // not move it, so the 33rd distinct query evicts it.
  for (int i = 0; i < 31; ++i) search("query" + std::to_string(i));
  search("beach");
  EXPECT_EQ(queries_sent().size(), 32u);
  search("query31");
  search("beach");
  const auto sent = queries_sent();
  ASSERT_EQ(sent.size(), 34u);
  EXPECT_EQ(sent.back(), "search_query: beach");
  // The others are still cached.
  search("query30");
  EXPECT_EQ(queries_sent().size(), 34u);
}

TEST_F(SearchEngineTest, EngineTroubleLeavesTheFullTextHitsWithOneLine) {
  add_item("hit", "harbour lights", at_score(0, 127));
  add_item("vec", std::nullopt, at_score(0, 127));
  choose_vector("search_query: harbour", axis_vec(0));
  struct Case {
    const char* name;
    const char* fail;  // the stand-in's scripted failure
    std::string line_prefix;
  };
  const Case cases[] = {
      {"engine cannot start", "exit",
       "search_media: local AI engine unavailable, falling back to FTS only: embedding server: "},
      {"embedding refused", "http-500",
       "search_media: query embed failed, falling back to FTS only: local AI engine embeddings HTTP 500 Internal "
       "Server Error: scripted failure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop_engine();
    app::forget_engine_refusal(st());  // as once the short memory of a refused start has passed
    env_.set("LLAMA_STANDIN_FAIL", c.fail);
    StderrCapture cap;
    const auto ids = search("harbour");
    const std::string err = cap.text();
    EXPECT_EQ(ids, std::vector<std::string>{"hit"});
    EXPECT_EQ(err.rfind(c.line_prefix, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // Nothing was cached by the failures: with the engine back the query is sent.
  stop_engine();
  app::forget_engine_refusal(st());
  env_.unset("LLAMA_STANDIN_FAIL");
  EXPECT_EQ(search("harbour"), (std::vector<std::string>{"hit", "vec"}));
  EXPECT_EQ(queries_sent().back(), "search_query: harbour");
}

// The device listing runs once for every start of the process, and again only
// when the program file changes; a refused start answers the searches of the
// next few seconds at once, without a probe or a spawn, until the time passes,
// the setup dialog asks about the models or a real start is made.
TEST_F(SearchEngineTest, RefusedStartsAndDeviceListingsAreRemembered) {
  add_item("hit", "harbour lights", at_score(0, 127));
  add_item("vec", std::nullopt, at_score(0, 127));
  choose_vector("search_query: harbour", axis_vec(0));
  // A copy of the program of our own, so changing its file touches no other test.
  const fs::path exe = tmp() / "engine" / "llama-server";
  fs::create_directories(exe.parent_path());
  fs::copy_file(standin("llama-server"), exe);
  st().tools.llama_server = exe;
  auto now = std::chrono::steady_clock::now();
  st().engine.clock = [&now] { return now; };
  auto listings = [&] {
    auto records = read_records(record_);
    return std::count_if(records.begin(), records.end(),
                         [](const json& r) { return r.contains("args") && r["args"] == json::array({"--list-devices"}); });
  };
  auto starts = [&] { return server_pids().size(); };
  auto search_down = [&](const char* why) {
    SCOPED_TRACE(why);
    StderrCapture cap;
    EXPECT_EQ(search("harbour"), std::vector<std::string>{"hit"});
    const std::string err = cap.text();
    EXPECT_EQ(err.rfind("search_media: local AI engine unavailable, falling back to FTS only: embedding server: ", 0),
              0u)
        << err;
  };

  env_.set("LLAMA_STANDIN_FAIL", "exit");
  search_down("first search: one listing, one start");
  EXPECT_EQ(listings(), 1);
  const size_t first_starts = starts();
  EXPECT_GE(first_starts, 1u);
  for (int i = 0; i < 4; ++i) search_down("a burst within the window");
  EXPECT_EQ(listings(), 1);
  EXPECT_EQ(starts(), first_starts) << "nothing spawned within the window";

  now += app::ENGINE_REFUSAL_MEMORY + std::chrono::seconds(1);
  search_down("past the window: a new start, the same listing");
  EXPECT_EQ(listings(), 1);
  const size_t second_starts = starts();
  EXPECT_GT(second_starts, first_starts);
  search_down("and the window again");
  EXPECT_EQ(starts(), second_starts);

  // The setup dialog clears the memory; the listing stands. (Nothing is
  // missing, and the model server would be this machine's discard port.)
  env_.set("TESSIVA_MODELS_URL", "http://127.0.0.1:9");
  ASSERT_TRUE(app::run_command(st(), "models_status", "{}"));
  search_down("after the setup dialog asked");
  EXPECT_GT(starts(), second_starts);
  EXPECT_EQ(listings(), 1);

  // A replaced program is listed again, once, at the next start.
  fs::last_write_time(exe, fs::last_write_time(exe) + std::chrono::hours(1));
  env_.unset("LLAMA_STANDIN_FAIL");
  EXPECT_EQ(search("harbour"), std::vector<std::string>{"hit"}) << "the last refusal still stands";
  EXPECT_EQ(listings(), 1);
  now += app::ENGINE_REFUSAL_MEMORY + std::chrono::seconds(1);
  EXPECT_EQ(search("harbour"), (std::vector<std::string>{"hit", "vec"}));
  EXPECT_EQ(listings(), 2);
  stop_engine();
  EXPECT_EQ(search("harbour"), (std::vector<std::string>{"hit", "vec"}));
  EXPECT_EQ(listings(), 2);
}

// A real start (one that may wait for it) tries whatever a brief caller was
// told, and its success clears the memory.
TEST_F(SearchEngineTest, ARealStartIgnoresARememberedRefusal) {
  add_item("hit", "harbour lights", at_score(0, 127));
  add_item("vec", std::nullopt, at_score(0, 127));
  choose_vector("search_query: harbour", axis_vec(0));
  auto now = std::chrono::steady_clock::now();
  st().engine.clock = [&now] { return now; };
  env_.set("LLAMA_STANDIN_FAIL", "exit");
  EXPECT_EQ(search("harbour"), std::vector<std::string>{"hit"});
  env_.unset("LLAMA_STANDIN_FAIL");
  EXPECT_EQ(search("harbour"), std::vector<std::string>{"hit"}) << "still remembered";
  auto urls = app::ensure_engine(st());
  ASSERT_TRUE(urls) << urls.error().text();
  stop_engine();
  EXPECT_EQ(search("harbour"), (std::vector<std::string>{"hit", "vec"}));
}

}  // namespace
}  // namespace tessiva
