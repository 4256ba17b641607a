// The two one-time text repairs through the caption clean-up functions: what
// counts as a leaked section label, Unicode white space in stored texts, rows
// left alone, and the markers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/startup_jobs.h"
#include "support/catalog.h"

namespace tessiva::testing {
namespace {

// Runs two caption repairs against a catalog on disk and checks the rows, the markers in meta and
// the messages they send. The label check is a plain table from text to bool. The other tests add
// rows first, call a repair with the catalog's path and a sink that gathers its messages, then
// read single cells back with SQL. A marker already in meta before the call keeps a repair from
// touching rows.
TEST(HasLeakedLabel, SectionLabelsButNotOnScreenText) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // A label needs its colon, ignores case and need not start a word: "context:" counts because it
  // ends in "text:". "On-screen text:" is exempt, but a separate "TEXT:" later in the same string
  // still counts.
  const Case cases[] = {
      {"upper-case label", "TEXT: hello", true},
      {"lower-case description label", "a cat description: a cat", true},
      {"mixed-case text label", " TeXt: STOP", true},
      {"on-screen text alone", "On-screen text: SALE | EXIT", false},
      {"on-screen text in any case", "ON-SCREEN TEXT: a\n\non-screen Text: b", false},
      {"a label besides on-screen text", "On-screen text: SALE TEXT: again", true},
      {"inside a word", "context: a birthday", true},
      {"no label", "A dog on a beach", false},
      {"text without a colon", "the text reads OPEN", false},
      {"empty", " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::has_leaked_label(c.text), c.want);
  }
}

class TextRepairs : public CatalogTest {
 protected:
  std::string db_path() { return dir_ / "catalog.db"; }
  // The sink captures this, so it must not outlive the fixture.
  app::LineSink sink() {
    return [this](const std::string& l) { lines_.push_back(l); };
  }
  std::vector<std::string> lines_;
};

TEST_F(TextRepairs, CollapseUsesUnicodeWhiteSpaceAndLeavesNullRowsAlone) {
  // U+3000 is the ideographic space. Splitting on ASCII blanks would see one long word here and
  // find no run; split correctly, three "ja" become one and a plain space joins the result.
  add({.id = "wide", .status = "done", .description = std::string("ja\u3000ja\u3000ja\u3000nein")});
  add({.id = "nulls", .status = "done"});
  add({.id = "clean",
       .status = "done",
       .description = std::string("a quiet beach"),
       .transcript = std::string("hello there")});
  // A known stamp on each row tells rewritten rows from untouched ones: a repaired row gets
  // another value, the others keep 7.
  exec("UPDATE media SET updated_unix = 7");

  app::repair_collapse_runs(db_path(), sink());
  EXPECT_EQ(cell("SELECT description FROM media WHERE id = 'wide'"), "ja nein");
  EXPECT_NE(cell("SELECT updated_unix FROM media WHERE id = 'wide'"), "7");
  for (const char* id : {"nulls", "clean"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cell(std::string("SELECT updated_unix FROM media WHERE id = '") + id + "'"), "7");
  }
  EXPECT_FALSE(cell("SELECT description FROM media WHERE id = 'nulls'"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"repair: collapsed decode loops in 1 captions"}));
}

TEST_F(TextRepairs, EmptyCatalogWritesMarkersQuietly) {
  app::repair_collapse_runs(db_path(), sink());
  app::repair_leaked_labels(db_path(), sink());
  EXPECT_EQ(cell("SELECT value FROM meta WHERE key = 'repair.collapse_runs.v1'"), "done");
  EXPECT_EQ(cell("SELECT value FROM meta WHERE key = 'repair.leaked_labels.v1'"), "done");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(TextRepairs, AnEmptyMarkerCountsAsPresent) {
  // Both rows would change if the repairs ran, since "go go go" is a run and "TEXT: x" carries a
  // label.
  add({.id = "a", .status = "done", .description = std::string("go go go"), .pipeline_version = 3});
  add({.id = "b", .status = "done", .description = std::string("TEXT: x"), .pipeline_version = 3});
  exec("INSERT INTO meta(key, value) VALUES ('repair.collapse_runs.v1', ''), ('repair.leaked_labels.v1', '')");
  app::repair_collapse_runs(db_path(), sink());
  app::repair_leaked_labels(db_path(), sink());
  EXPECT_EQ(cell("SELECT description FROM media WHERE id = 'a'"), "go go go");
  EXPECT_EQ(cell("SELECT pipeline_version FROM media WHERE id = 'b'"), "3");
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace tessiva::testing
