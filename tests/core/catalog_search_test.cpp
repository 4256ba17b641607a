// The full-text query builder and fts_search over a real catalog.
#include <gtest/gtest.h>

#include "support/catalog.h"

using namespace tessiva;
using namespace tessiva::core;
using namespace tessiva::testing;

// Checks how a typed query becomes an FTS5 match expression, and what that expression finds in a
// real catalog. The first tests compare fts_match_expression and push_prefix_terms with exact
// strings and need no database. The FtsSearch tests then fill media_fts, either with raw rows or
// by re-indexing a media item, and compare the ids that fts_search returns. Both halves rest on
// the same rule: only words and quoted phrases from the query reach SQLite, and a query that is
// too short or has no words gives an empty result instead of an error.
TEST(MatchExpression, BuildsTermsInTextOrder) {
  struct Case {
    const char* name;
    const char* query;
    const char* want;
  };
  // A word outside quotes is lower-cased and gets a star, so it matches as a prefix; a closed
  // phrase keeps its quotes and gets no star. An opening quote with no partner is dropped, so "sun
  // with one quote becomes sun*.
  const Case cases[] = {
      {"two words", "Beach sunset", "beach* sunset*"},
      {"phrase then words", "\"Red car\" at night", "\"red car\" at* night*"},
      {"punctuation splits runs", "Lake-side's 2nd birthday!", "lake* side* s* 2nd* birthday*"},
      {"unclosed quote", "\"sun", "sun*"},
      {"empty phrase", "\"\"abc", "abc*"},
      {"letters with diacritics", "Ünïcode Straße", "ünïcode* straße*"},
      {"phrase punctuation dropped", "\"Red Car!\"", "\"red car\""},
      {"phrase without letters adds nothing", "\"!!\" dog", "dog*"},
      {"words around two phrases", "a \"b c\" d \"e\" f", "a* \"b c\" d* \"e\" f*"},
      {"outer white space trimmed", "  \t cat \n", "cat*"},
      {"capital sigma at a word end", "ΟΔΟΣ ΣΑΣ", "οδος* σας*"},
      {"full lower-case mapping grows", "İstanbul", "i̇stanbul*"},
      {"digits of other scripts", "٢٠٢٤ photos", "٢٠٢٤* photos*"},
      {"underscore and apostrophe separate", "snake_case don't", "snake* case* don* t*"},
      {"fts operators are plain words", "cats AND dogs OR NOT NEAR", "cats* and* dogs* or* not* near*"},
      {"syntax characters never pass", "a*b (c) ^d col:e +f -g {h}", "a* b* c* d* col* e* f* g* h*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fts_match_expression(c.query), c.want);
  }
}

TEST(MatchExpression, ShortOrWordlessQueriesYieldNothing) {
  // Length is taken after trimming, so the padded ab still counts as two characters, also between
  // ideographic spaces. The entries with three or more characters fail for the other reason: they
  // hold no letter or digit.
  const char* cases[] = {"",         "a",   "ab", "\"\"", "  ab  ", "!!!",
                         "\" \" \"", "***", "éé", "\"a",  "--",     "\u3000ab\u3000" /* ideographic spaces */};
  for (const char* q : cases) {
    SCOPED_TRACE(q);
    EXPECT_EQ(fts_match_expression(q), "");
  }
  // Three characters, counted as characters rather than bytes, are enough.
  EXPECT_EQ(fts_match_expression("éèê"), "éèê*");
  // The inner space counts towards the three characters, so two one-letter words pass.
  EXPECT_EQ(fts_match_expression("a b"), "a* b*");
}

TEST(MatchExpression, PrefixTermsOfAText) {
  // The vector starts non-empty to show that terms are appended and earlier ones are kept.
  std::vector<std::string> terms{"x*"};
  push_prefix_terms("--Foo,,bar--", terms);
  push_prefix_terms(",,,", terms);
  EXPECT_EQ(terms, (std::vector<std::string>{"x*", "foo*", "bar*"}));
}

class FtsSearch : public CatalogTest {
 protected:
  // Writes the full-text row directly, with no media row behind it. A failed ASSERT here leaves
  // only this helper, not the calling test.
  void body(const std::string& id, const std::string& text) {
    auto r = db().run("INSERT INTO media_fts(id, body) VALUES (?1, ?2)", id, text);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(FtsSearch, RanksBestFirstAndHonoursTheLimit) {
  body("one", "a dog on the beach");
  body("many", "dog dog dog running after another dog");
  body("none", "a cat on the sofa");
  body("phrase", "red car parked at night");
  body("split", "a red bicycle and a blue car");

  struct Case {
    const char* name;
    const char* query;
    int64_t limit;
    std::vector<std::string> want;
  };
  // The limit of -1 returns every match. For red car without quotes, both words may stand apart,
  // so "split" matches too, but after "phrase", where they are adjacent.
  const Case cases[] = {
      {"more occurrences rank first", "dog", -1, {"many", "one"}},
      {"limit cuts after the best", "dog", 1, {"many"}},
      {"limit zero", "dog", 0, {}},
      {"prefix matches", "bic", 10, {"split"}},
      {"all terms required", "red car", 10, {"phrase", "split"}},
      {"phrase needs adjacency", "\"red car\"", 10, {"phrase"}},
      {"no match", "zebra", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cat().fts_search(c.query, c.limit);
    ASSERT_TRUE(r) << r.error().text();
    // Comparing whole vectors checks the rank order as well as the ids.
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(FtsSearch, HostileQueriesNeverReachFts5AsSyntax) {
  body("x", "plain words only");
  // Only success is required of these; which rows they find is left open.
  const char* queries[] = {
      "!!!",     "\"\"\"", "*\"*\"*", "AND OR NOT", "NEAR(a b)", "body:plain", "\"plain",
      "plain\"", "^plain", "(((",     "a OR",       "-plain",    "✨✨✨",        "'; DROP TABLE media; --"};
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    auto r = cat().fts_search(q, 10);
    EXPECT_TRUE(r) << r.error().text();
  }
  // A column filter is just two more words.
  auto r = cat().fts_search("plain:words", 10);
  // Becomes plain* words*, and both are in the row. Passed on raw, FTS5 would look for a column
  // called plain and fail.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"x"});
}

TEST_F(FtsSearch, ShortQueriesNeverTouchTheDatabase) {
  // With the full-text table gone any statement would fail; short and wordless
  // queries must still answer an empty list.
  exec("DROP TABLE media_fts");
  for (const char* q : {"ab", "a", "\"\"", "!!!", "  x  "}) {
    SCOPED_TRACE(q);
    auto r = cat().fts_search(q, 10);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
  }
  // The counterpart: three characters do reach the database, which proves that the table is really
  // gone.
  auto r = cat().fts_search("abc", 10);
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().text().rfind("sqlite: ", 0), 0u) << r.error().text();
}

TEST_F(FtsSearch, FindsAnItemByItsMonthYearAndFolder) {
  // Must be in place before the re-index, which turns the file time into a local month and year.
  ScopedTimeZone tz("UTC");
  // Last written 15 July 2024 12:00 UTC, no capture time.
  add({.id = "jul", .path = "/photos/Holidays/IMG_1.jpg", .filename = "IMG_1.jpg", .modified = 1721044800});
  ASSERT_TRUE(cat().reindex_item("jul"));
  // Queries are lower-cased prefixes: jul* finds July and hol* finds the folder Holidays.
  for (const char* q : {"jul", "2024", "Hol", "img_1"}) {
    SCOPED_TRACE(q);
    auto r = cat().fts_search(q, 10);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, std::vector<std::string>{"jul"});
  }
}
