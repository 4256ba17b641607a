// Search and similar items: the full-text half on real catalog rows, the
// semantic half through a scripted embedder (scores set by stored vectors), the
// merge, cut and scope rules, the query cache, the fallbacks, and the command
// as the page calls it while no engine exists.
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "core/text.h"
#include "app/library/library.h"
#include "support/library.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using app::QueryEmbedder;
using app::SearchRequest;
using testing::LibraryTest;
using testing::StderrCapture;
using json = nlohmann::json;

// A 2-d unit vector whose score against the query (1, 0) is exactly k/127.
std::vector<float> at_score(int k) {
  const double a = k / 127.0;
  return {static_cast<float>(a), static_cast<float>(std::sqrt(std::max(0.0, 1 - a * a)))};
}

struct Script {
  std::optional<std::string> ensure_error;
  std::optional<std::string> embed_error;
  int ensure_calls = 0;
  std::vector<std::string> embedded;  // queries sent, as given
};

QueryEmbedder scripted(Script& s) {
  return QueryEmbedder{
      [&s](app::AppState&) -> Result<std::string> {
        ++s.ensure_calls;
        if (s.ensure_error) return Error::message(*s.ensure_error);
        return std::string("http://127.0.0.1:1");
      },
      [&s](app::AppState&, const std::string&, std::string_view q) -> Result<std::vector<float>> {
        s.embedded.emplace_back(q);
        if (s.embed_error) return Error::message(*s.embed_error);
        return std::vector<float>{1.0f, 0.0f};
      },
  };
}

class SearchTest : public LibraryTest {
 protected:
  struct Item {
    std::string id;
    std::optional<std::string> description, transcript;
    std::optional<int64_t> captured;
    std::optional<int> score;  // stored vector scoring k/127 against the query
  };
  void add(const Item& it) {
    auto r = core::CatalogAccess::db(cat()).run(
        "INSERT INTO media(id, source, kind, path, filename, bytes, captured_unix, description, transcript, status, "
        "updated_unix) VALUES (?1, 'local', 'image', ?2, ?3, 1, ?4, ?5, ?6, 'done', 0)",
        it.id, "/lib/" + it.id + ".jpg", it.id + ".jpg", it.captured, it.description, it.transcript);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(cat().reindex_item(it.id));
    if (it.score) {
      ASSERT_TRUE(cat().put_embedding(it.id, at_score(*it.score)));
    }
  }
  std::vector<std::string> search(const SearchRequest& req, Script& s) {
    auto r = app::search_media(st(), req, scripted(s));
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> ids;
    if (r)
      for (const auto& c : *r) ids.push_back(c.id);
    return ids;
  }
  std::vector<std::string> search(const std::string& q, uint64_t limit, Script& s) {
    return search(SearchRequest{q, limit, std::nullopt, std::nullopt}, s);
  }
};

std::string fts_id(int i) { return "fts" + std::to_string(i); }
std::string top_id(int i) { return "top" + std::to_string(i); }
std::string near_id(int i) { return "near" + std::to_string(i); }

// Five full-text hits (one also the best semantic hit), ten semantic hits at
// score 1.0 and twenty at 0.96.
class MergeTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    for (int i = 0; i < 5; ++i) add({.id = fts_id(i), .description = "sunset beach walk", .score = i == 0 ? 127 : 10});
    for (int i = 0; i < 10; ++i) add({.id = top_id(i), .description = "mountain", .score = 127});
    for (int i = 0; i < 20; ++i) add({.id = near_id(i), .description = "forest", .score = 122});
  }
  static bool in(const std::vector<std::string>& v, const std::string& id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  }
};

TEST_F(MergeTest, FullTextFirstThenAFewSemanticHits) {
  Script s;
  const auto ids = search("beach", 500, s);
  ASSERT_EQ(ids.size(), 17u);
  std::set<std::string> first5(ids.begin(), ids.begin() + 5);
  EXPECT_EQ(first5, (std::set<std::string>{"fts0", "fts1", "fts2", "fts3", "fts4"}));
  // The twelve appended: all ten best, then two of the next band; the shared
  // hit is listed once, at its full-text place.
  const std::vector<std::string> extra(ids.begin() + 5, ids.end());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(in(extra, top_id(i))) << top_id(i);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::count_if(extra.begin(), extra.end(), [](const std::string& id) { return id.starts_with("near"); }), 2);
  EXPECT_EQ(s.embedded, std::vector<std::string>{"beach"});

  // The limit cuts the merged list.
  Script s10;
  const auto ten = search("beach", 10, s10);
  EXPECT_EQ(ten, std::vector<std::string>(ids.begin(), ids.begin() + 10));
}

TEST_F(MergeTest, NoFullTextHitsGivesSemanticHitsUpToTheLimit) {
  struct Case {
    std::string query;
    uint64_t limit;
    size_t want_top, want_near;
  };
  const Case cases[] = {
      {"qqqzzz", 20, 11, 9},  // nothing in the full text
      {"ab", 500, 11, 20},    // too short for the full text
      {"", 500, 11, 20},      // empty: embedded as the bare prefix would be
      {"qqqzzz", 0, 0, 0},    // limit 0: both halves run, no cards
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " limit " + std::to_string(c.limit));
    Script s;
    const auto ids = search(c.query, c.limit, s);
    ASSERT_EQ(ids.size(), c.want_top + c.want_near);
    // Best first: every score-1.0 hit before any 0.96 hit.
    for (size_t i = 0; i < ids.size(); ++i) {
      const bool best = ids[i].starts_with("top") || ids[i] == "fts0";
      EXPECT_EQ(best, i < c.want_top) << ids[i] << " at " << i;
    }
    EXPECT_EQ(s.ensure_calls, 1);
  }
}

TEST_F(SearchTest, ScoreCut) {
  struct Case {
    const char* name;
    std::vector<int> scores;  // k of items s0, s1, ...
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"band below a high best", {102, 96, 95}, {"s0", "s1"}},      // 0.803: cut 0.753
      {"floor above best minus band", {74, 70, 69}, {"s0", "s1"}},  // 0.583: cut 0.55, not 0.533
      {"best under the floor drops all", {63, 60}, {}},             // 0.496
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM media; DELETE FROM embeddings; DELETE FROM media_fts;");
    for (size_t i = 0; i < c.scores.size(); ++i) add({.id = "s" + std::to_string(i), .score = c.scores[i]});
    Script s;
    EXPECT_EQ(search("qqqzzz", 500, s), c.want);
  }
}

TEST_F(SearchTest, SubjectNamesAndQuotedPhrasesSkipTheSemanticHalf) {
  ASSERT_TRUE(cat().create_subject(core::SubjectKind::Human, "Alice Smith", 1));
  add({.id = "a1", .description = "alice smith at the red car", .score = 127});
  add({.id = "only_vec", .score = 127});
  struct Case {
    std::string query;
    bool semantic;
  };
  const Case cases[] = {
      {"alice smith", false}, {"  ALICE SMITH\t", false}, {"alice smit", true},
      {"\"red car\"", false}, {"say \"red car", true},    {"\u00c0lice smith", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Script s;
    const auto ids = search(c.query, 500, s);
    EXPECT_EQ(s.ensure_calls, c.semantic ? 1 : 0);
    EXPECT_EQ(s.embedded.size(), c.semantic ? 1u : 0u);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "only_vec") != ids.end(), c.semantic);
  }
}

TEST_F(SearchTest, QueryCache) {
  add({.id = "v", .score = 127});
  Script s;
  search("  beach  ", 10, s);
  search("beach", 10, s);
  // One request, sent as first typed (blanks kept); the trimmed query is the key.
  EXPECT_EQ(s.embedded, std::vector<std::string>{"  beach  "});
  // Letter case makes another key.
  search("Beach", 10, s);
  EXPECT_EQ(s.embedded.size(), 2u);

  // 32 entries: "  beach  " was first in, so the 33rd distinct query evicts it
  // even though it was just reused.
  for (int i = 0; i < 31; ++i) search("q" + std::to_string(i), 10, s);
  search("beach", 10, s);
  EXPECT_EQ(s.embedded.size(), 34u);
  EXPECT_EQ(s.embedded.back(), "beach");
}

TEST_F(SearchTest, FallbacksKeepTheFullTextHits) {
  add({.id = "hit", .description = "harbour lights", .score = 127});
  add({.id = "vec", .score = 127});
  Script warm;
  search("harbour", 10, warm);  // caches the vector of "harbour"

  struct Case {
    const char* name;
    std::optional<std::string> ensure_error, embed_error;
    std::string query;
    std::string line;
    bool embeds;
  };
  const Case cases[] = {
      {"engine cannot start: the cached vector is not used", "no engine", std::nullopt, "harbour",
       "search_media: local AI engine unavailable, falling back to FTS only: no engine\n", false},
      {"embedding fails", std::nullopt, "timed out", "harbour lights",
       "search_media: query embed failed, falling back to FTS only: timed out\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.ensure_error, c.embed_error};
    StderrCapture cap;
    const auto ids = search(c.query, 10, s);
    EXPECT_EQ(cap.text(), c.line);
    EXPECT_EQ(ids, std::vector<std::string>{"hit"});
    EXPECT_EQ(!s.embedded.empty(), c.embeds);
  }
  // A failed embedding caches nothing: the next search asks again.
  Script again;
  search("harbour lights", 10, again);
  EXPECT_EQ(again.embedded, std::vector<std::string>{"harbour lights"});
}

TEST_F(SearchTest, ScopeByAlbumOrMonth) {
  constexpr int64_t MAR_2024 = 1710072000, JUL_2024 = 1720000000;
  add({.id = "m1", .description = "lake", .captured = MAR_2024});
  add({.id = "m2", .description = "lake", .captured = JUL_2024});
  add({.id = "m3", .description = "lake", .captured = MAR_2024});
  // Semantic-only hits obey the scope as the full-text ones do.
  add({.id = "v1", .description = "pier", .captured = MAR_2024, .score = 127});
  add({.id = "v2", .description = "pier", .captured = JUL_2024, .score = 127});
  testing::ScopedTimeZone tz("UTC");
  auto album = cat().create_album("a", 1);
  ASSERT_TRUE(album);
  ASSERT_TRUE(cat().add_to_album(album->id, {"m2", "v2"}, 1));
  struct Case {
    const char* name;
    std::optional<std::string> album, month;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"no scope", std::nullopt, std::nullopt, {"m1", "m2", "m3", "v1", "v2"}},
      {"album", album->id, std::nullopt, {"m2", "v2"}},
      {"album wins over month", album->id, "2024-03", {"m2", "v2"}},
      {"empty album id", "", std::nullopt, {}},
      {"month", std::nullopt, "2024-03", {"m1", "m3", "v1"}},
      {"one-digit month matches nothing", std::nullopt, "2024-7", {}},
      {"month without dash restricts nothing", std::nullopt, "202403", {"m1", "m2", "m3", "v1", "v2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    const auto ids = search(SearchRequest{"lake", 500, c.album, c.month}, s);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.want);
    EXPECT_EQ(ids.size(), c.want.size());
  }
}

// The command as the page calls it: no engine exists yet, so every search
// answers from the full text and says so once on standard error.
TEST_F(SearchTest, CommandFindsDescriptionsTranscriptsAndNamesWithoutEngine) {
  add({.id = "desc", .description = "Children building a sandcastle"});
  add({.id = "talk", .transcript = "welcome to the quarterly meeting"});
  add({.id = "kayak_trip"});
  add({.id = "gone", .description = "sandcastle contest"});
  ASSERT_TRUE(cat().forget_item("gone", 1));
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sandcastle", {"desc"}},  // the forgotten item's leftover index row gives no card
      {"quarterly meet", {"talk"}},
      {"kayak", {"kayak_trip"}},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    StderrCapture cap;
    auto r = run("search_media", json{{"query", c.query}, {"limit", 500}, {"albumId", nullptr}}.dump());
    const std::string line = cap.text();
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> ids;
    for (const auto& card : json::parse(r->text)) ids.push_back(card["id"]);
    EXPECT_EQ(ids, c.want);
    // Without a reachable engine the search says why and answers from the full text.
    EXPECT_EQ(line.rfind("search_media: ", 0), 0u) << line;
    EXPECT_NE(line.find("falling back to FTS only: "), std::string::npos) << line;
  }
  EXPECT_EQ(err("search_media", R"({"query":"x"})"),
            "invalid args `limit` for command `search_media`: command search_media missing required key limit");
  EXPECT_TRUE(err("search_media", R"({"query":"x","limit":1.5})").starts_with("invalid args `limit`"));
}

TEST_F(SearchTest, SimilarMedia) {
  add({.id = "me", .score = 127});
  add({.id = "twin", .score = 127});
  add({.id = "close", .score = 100});
  add({.id = "far", .score = 50});
  add({.id = "weak", .score = 0});
  add({.id = "plain"});
  struct Case {
    std::string id;
    uint64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"me", 60, {"twin", "close", "far", "weak"}},
      {"me", 2, {"twin", "close"}},
      {"me", 0, {}},
      {"plain", 60, {}},
      {"unknown", 60, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.limit));
    const json r = ok("similar_media", json{{"id", c.id}, {"limit", c.limit}}.dump());
    std::vector<std::string> ids;
    for (const auto& card : r) ids.push_back(card["id"]);
    EXPECT_EQ(ids, c.want);
  }
  // A neighbour whose row is gone while its vector stays is skipped.
  sql("DELETE FROM media WHERE id = 'twin'");
  const json r = ok("similar_media", R"({"id":"me","limit":60})");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["id"], "close");
}

// The reply is written from the card's own columns; it is byte for byte the
// reply built from whole rows, whatever the row holds.
TEST_F(SearchTest, CardsAreTheCardsOfTheWholeRows) {
  add({.id = "plain", .description = "lantern plain"});
  add({.id = "full", .description = "lantern \"quoted\" \u00e9t\u00e9", .transcript = "said lantern",
       .captured = 1700000000});
  add({.id = "failed", .description = "lantern failed"});
  add({.id = "old_error", .description = "lantern once failed"});
  add({.id = "one_coord", .description = "lantern north"});
  add({.id = "audio", .description = "lantern song"});
  auto& db = core::CatalogAccess::db(cat());
  ASSERT_TRUE(db.exec(
      "UPDATE media SET status = 'error', error = 'decode failed: \"bad\"' WHERE id = 'failed';"
      "UPDATE media SET error = 'an old failure' WHERE id = 'old_error';"
      "UPDATE media SET gps_lat = 51.5, gps_lon = NULL WHERE id = 'one_coord';"
      "UPDATE media SET gps_lat = -33.868820000000001, gps_lon = 151.20929 WHERE id = 'full';"
      "UPDATE media SET transcript_segments = '[{\"start\":0.5,\"text\":\"hi\"}]', bytes = -5, "
      "created_unix = 3, modified_unix = 4, model = 'm' WHERE id = 'full';"
      "UPDATE media SET kind = 'audio' WHERE id = 'audio';"));
  StderrCapture quiet;
  auto reply = app::run_command(st(), "search_media", json{{"query", "lantern"}, {"limit", 500}}.dump());
  ASSERT_TRUE(reply) << reply.error().text();
  std::vector<app::MediaCard> want;
  for (const auto& card : json::parse(reply->text)) {
    auto row = cat().get_media(card["id"].get<std::string>());
    ASSERT_TRUE(row && *row);
    want.push_back(app::MediaCard::from_row(std::move(**row)));
  }
  EXPECT_EQ(want.size(), 6u);
  EXPECT_EQ(reply->text, app::json_media_list(want).text);
}

// A write committed by one connection is seen by the next search, which opens
// its own connection and skips the schema work of a current file, while the
// two run at once and the log is checkpointed into the file and truncated
// under them.
TEST_F(SearchTest, ASearchBesideAWriterSeesEveryCommittedWrite) {
  constexpr int WRITES = 60;
  std::atomic<int> committed{0};
  std::atomic<bool> writer_failed{false};
  std::thread writer([&] {
    auto own = core::Catalog::open(st().db_path.string());
    if (!own) {
      writer_failed = true;
      return;
    }
    const auto& db = core::CatalogAccess::db(*own);
    for (int k = 1; k <= WRITES; ++k) {
      const std::string id = "w" + std::to_string(k);
      if (!db.run("INSERT INTO media(id, source, kind, path, filename, bytes, description, status, updated_unix) "
                  "VALUES (?1, 'local', 'image', ?2, ?3, 1, ?4, 'done', 0)",
                  id, "/lib/" + id + ".jpg", id + ".jpg", "beacon" + std::to_string(k) + "x") ||
          !own->reindex_item(id)) {
        writer_failed = true;
        return;
      }
      if (k % 5 == 0 && !db.exec(k % 10 == 0 ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(RESTART)")) {
        writer_failed = true;
        return;
      }
      committed = k;
    }
  });
  Script down{.ensure_error = "engine down"};
  StderrCapture quiet;
  int checked = 0;
  for (int seen = 0; seen < WRITES && !writer_failed;) {
    seen = committed.load();
    if (seen == 0) continue;
    const std::string id = "w" + std::to_string(seen);
    const auto hits = search("beacon" + std::to_string(seen) + "x", 500, down);
    EXPECT_NE(std::find(hits.begin(), hits.end(), id), hits.end()) << id << " committed before the search began";
    ++checked;
  }
  writer.join();
  ASSERT_FALSE(writer_failed);
  EXPECT_GT(checked, 0);
  for (int k = 1; k <= WRITES; ++k) EXPECT_EQ(search("beacon" + std::to_string(k) + "x", 500, down),
                                              std::vector<std::string>{"w" + std::to_string(k)});
}

TEST(SearchText, TrimAndCaseRules) {
  EXPECT_EQ(tessiva::trim_unicode("\u3000 \t beach \u00a0\n"), "beach");
  EXPECT_EQ(tessiva::trim_unicode("  "), "");
  EXPECT_EQ(tessiva::trim_unicode("a b"), "a b");
  EXPECT_TRUE(tessiva::ascii_iequal("Alice", "aLICE"));
  EXPECT_FALSE(tessiva::ascii_iequal("\u00c0lice", "\u00e0lice"));  // only ASCII letters fold
  EXPECT_FALSE(tessiva::ascii_iequal("Alice", "Alice "));
}

}  // namespace
}  // namespace tessiva
