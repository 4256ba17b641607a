// understand_one through the command table with the llama-server stand-in:
// unknown ids, the operator's context, failures recorded by kind, and a final
// write that fails.
#include "app/enrich/pipeline_version.h"
#include "support/enrich_run.h"

namespace tessiva {
namespace {

using testing::EnrichRunTest;
using json = nlohmann::json;
namespace fs = std::filesystem;

class UnderstandOneTest : public EnrichRunTest {
 protected:
  // A photo already understood once, with an old description.
  std::string understood_photo(const std::string& name) {
    photo(tmp() / "lib" / name);
    index(tmp() / "lib");
    const std::string id = id_of(name);
    sql("UPDATE media SET status='done', description='an old guess', attempts=0 WHERE id='" + id + "'");
    // The description was changed directly in the table, so the item is indexed again to bring the
    // old text into the search index. Without this, a later check that the old text has left the
    // index would prove nothing.
    EXPECT_TRUE(cat().reindex_item(id));
    return id;
  }
  std::string understand(const std::string& id, const std::optional<std::string>& context = std::nullopt) {
    json args = {{"id", id}};
    // Without a context the key is left out altogether, instead of being sent as null.
    if (context) args["context"] = *context;
    return args.dump();
  }
};

TEST_F(UnderstandOneTest, AnUnknownIdIsRefusedBeforeTheEngineStarts) {
  EXPECT_EQ(err("understand_one", understand("0123456789abcdef")), "item not found");
  EXPECT_FALSE(engine_touched());
  // The request is logged even though it is refused, so an unknown id still leaves a trace.
  EXPECT_EQ(log_lines("understand_one: 0123456789abcdef requested").size(), 1u);
}

TEST_F(UnderstandOneTest, TheContextReachesTheModelAndTheFreshCardComesBack) {
  const std::string id = understood_photo("party.jpg");
  // Plants an old failure with three attempts, so that the done status, the null error and the
  // zero attempts below show a real reset and not just untouched defaults.
  sql("UPDATE media SET status='error', error='older failure', attempts=3 WHERE id='" + id + "'");
  const json card = ok("understand_one", understand(id, "Grandma's 90th birthday"));
  EXPECT_EQ(card["id"], id);
  EXPECT_EQ(card["description"], "A red kayak drifts on a calm lake.");
  EXPECT_EQ(card["transcript"], "KAYAK RENTALS");
  EXPECT_EQ(card["error"], nullptr);

  const core::MediaRow r = row(id);
  EXPECT_EQ(r.status, core::MediaStatus::Done);
  EXPECT_EQ(column(id, "attempts"), 0);
  EXPECT_EQ(column(id, "pipeline_version"), app::PIPELINE_VERSION);
  EXPECT_EQ(fts_body(id).find("an old guess"), std::string::npos) << fts_body(id);
  // The note went to the model with the prompt.
  std::vector<std::string> prompts;
  for (auto& rec : testing::read_records(record_))
    if (rec.value("path", "") == "/v1/chat/completions") prompts.push_back(rec["body"].dump());
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("Grandma's 90th birthday"), std::string::npos);
  // No run events from a single item.
  EXPECT_TRUE(events("enrich:progress").empty());
  EXPECT_TRUE(events("enrich:done").empty());
  EXPECT_FALSE(events("enrich:stage").empty());
}

TEST_F(UnderstandOneTest, FailuresAreRecordedByKind) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> arrange;
    std::string want_prefix;
    int64_t want_attempts;  // starting from 1
  };
  // An engine that answers with an error or breaks off leaves the count at 1, since the photo is
  // not to blame. A photo that cannot be decoded raises it to 2. That case overwrites the shared
  // file and nothing restores it, so it has to stay last.
  const std::vector<Case> cases = {
      {"engine answers 500",
       [&](const std::string&) {
         chat_script(json::array({{{"status", 500}}}));
       },
       "local AI engine HTTP 500", 1},
      {"engine cut off mid-answer",
       [&](const std::string&) {
         chat_script(json::array({{{"reply", "a b c d e f"}, {"drop_after_bytes", 80}}}));
       },
       "local AI engine stream failed: ", 1},
      {"photo unreadable",
       [&](const std::string&) {
         chat_script(json::array());
         testing::write_file(tmp() / "lib" / "engine-room.jpg", "no photo here");
       },
       "decode " + (tmp() / "lib" / "engine-room.jpg").string() + ": ", 2},
  };
  const std::string id = understood_photo("engine-room.jpg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same finished state, so the error and the count checked below come
    // from this run.
    sql("UPDATE media SET status='done', error=NULL, attempts=1 WHERE id='" + id + "'");
    c.arrange(id);
    const std::string e = err("understand_one", understand(id));
    EXPECT_EQ(e.rfind(c.want_prefix, 0), 0u) << e;
    const core::MediaRow r = row(id);
    EXPECT_EQ(r.status, core::MediaStatus::Error);
    EXPECT_EQ(r.error, e);
    // A failed run marks the item but keeps the earlier description, so the user does not lose it.
    EXPECT_EQ(r.description, "an old guess");
    EXPECT_EQ(column(id, "attempts"), c.want_attempts);
  }
}

TEST_F(UnderstandOneTest, AnEngineThatCannotStartMarksTheItemWithoutAnAttempt) {
  const std::string id = understood_photo("still.jpg");
  // Starts from a count other than zero, so that the check at the end tells an unchanged count
  // from one that was reset.
  sql("UPDATE media SET attempts=2 WHERE id='" + id + "'");
  env_.set("LLAMA_STANDIN_FAIL", "exit");
  const std::string e = err("understand_one", understand(id));
  EXPECT_FALSE(e.empty());
  const core::MediaRow r = row(id);
  EXPECT_EQ(r.status, core::MediaStatus::Error);
  EXPECT_EQ(r.error, e);
  EXPECT_EQ(column(id, "attempts"), 2);
}

TEST_F(UnderstandOneTest, AFinalWriteThatFailsIsAnErrorAndChangesNothing) {
  const std::string id = understood_photo("frozen.jpg");
  const std::string body_before = fts_body(id);
  // The trigger fires only for updates that set `description`. The final write is therefore
  // refused, while a later update of status, error and attempts can still go through, which is how
  // the failure gets recorded.
  sql("CREATE TRIGGER frozen BEFORE UPDATE OF description ON media "
      "BEGIN SELECT RAISE(ABORT, 'descriptions are frozen'); END");
  const std::string e = err("understand_one", understand(id));
  EXPECT_EQ(e.rfind("sqlite: ", 0), 0u) << e;
  EXPECT_NE(e.find("descriptions are frozen"), std::string::npos) << e;
  const core::MediaRow r = row(id);
  EXPECT_EQ(r.description, "an old guess");
  EXPECT_EQ(r.status, core::MediaStatus::Error);
  EXPECT_EQ(r.error, e);
  // Unlike an engine that fails to start, a refused final write counts as an attempt, so the count
  // goes from 0 to 1. The version stays at 0 and the search text is unchanged: nothing of the
  // refused result was kept.
  EXPECT_EQ(column(id, "attempts"), 1);
  EXPECT_EQ(column(id, "pipeline_version"), 0);
  EXPECT_EQ(fts_body(id), body_before);
}

}  // namespace
}  // namespace tessiva
