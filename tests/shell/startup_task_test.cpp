// The start-up task with the application's own steps: the engine starts only
// when unassigned faces wait, known subjects are propagated to them, and each
// outcome is at most one line.
#include "app/shell/startup_jobs.h"

#include "support/engine_library.h"

namespace tessiva::testing {
namespace {

// Runs app::startup_task against a catalog that holds one finished image and one named subject,
// and checks three effects: the lines reported, the subject a face ends up with, and whether an
// engine is left in the shared state. SetUp must insert the item and the subject first, since
// add_face ties faces to 'item1' and tests pass anna_ as the known subject. Three tests run the
// real steps through run_task; the last one swaps in lambdas so that it can choose each
// propagation result directly.
class StartupTaskTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    sql("INSERT INTO media(id, source, kind, path, filename, bytes, status, updated_unix) "
        "VALUES ('item1', 'local', 'image', '/p/a.jpg', 'a.jpg', 1, 'done', 0)");
    auto anna = cat().create_subject(core::SubjectKind::Human, "Anna", 1);
    ASSERT_TRUE(anna) << anna.error().text();
    anna_ = *anna;
  }

  // Box size and detection score are fixed, so faces differ only in vector, subject and hidden
  // flag. A face counts as waiting when it has no subject and is not ignored.
  void add_face(const std::string& id, std::vector<float> vec, std::optional<std::string> subject = std::nullopt,
                bool ignored = false) {
    core::FaceRow f;
    f.id = id;
    f.item_id = "item1";
    f.subject_id = std::move(subject);
    f.w = f.h = 120;
    f.det_score = 0.9f;
    f.vec = std::move(vec);
    f.ignored = ignored;
    auto r = cat().put_face(f);
    ASSERT_TRUE(r) << r.error().text();
  }

  std::vector<std::string> run_task() {
    std::vector<std::string> lines;
    app::startup_task(st(), app::startup_steps(), [&](const std::string& l) { lines.push_back(l); });
    return lines;
  }
  std::optional<std::string> subject_of(const std::string& face) {
    auto row = cat().get_face(face);
    // Both an error and a missing row fail the test here, so a returned nullopt on its own means
    // an unassigned face.
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->subject_id : std::nullopt;
  }
  bool engine_running() {
    std::lock_guard lock(st().engine.mu);
    return st().engine.engine != nullptr;
  }

  std::string anna_;
};

TEST_F(StartupTaskTest, NothingUnassignedLeavesTheEngineAloneAndPrintsNothing) {
  struct Case {
    const char* name;
    bool ignored;
  } cases[] = {{"no face at all", false}, {"only a hidden face", true}};
  // The rounds share one catalog, so the round without faces has to come before the one that adds
  // the hidden face.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ignored) add_face("00000000000000a1", {1, 0, 0}, std::nullopt, true);
    EXPECT_EQ(run_task(), std::vector<std::string>{});
    EXPECT_FALSE(engine_touched());
    EXPECT_FALSE(engine_running());
  }
}

TEST_F(StartupTaskTest, KnownSubjectsReachTheirLookAlikesAndTheEngineKeepsRunning) {
  add_face("00000000000000a1", {1, 0, 0}, anna_);
  // The cosine with Anna's vector is about 0.994 here and 0 for the next face.
  add_face("00000000000000b1", {0.9f, 0.1f, 0});  // like Anna
  add_face("00000000000000c1", {0, 0, 1});        // like nobody
  EXPECT_EQ(run_task(), std::vector<std::string>{"startup: matched 1 faces to known people"});
  EXPECT_EQ(subject_of("00000000000000b1"), anna_);
  EXPECT_EQ(subject_of("00000000000000c1"), std::nullopt);
  EXPECT_TRUE(engine_running());

  // Nothing more to match: the task says nothing.
  EXPECT_EQ(run_task(), std::vector<std::string>{});
  // The third face is still unassigned, so this second run had a face waiting and simply matched
  // none.
  EXPECT_TRUE(engine_running());
}

TEST_F(StartupTaskTest, AnEngineThatCannotStartSkipsPropagationWithOneLine) {
  env_.set("LLAMA_STANDIN_FAIL", "exit");
  add_face("00000000000000a1", {1, 0, 0}, anna_);
  // The vector equals Anna's, so this face would be matched if propagation ran; staying unassigned
  // shows the skip.
  add_face("00000000000000b1", {1, 0, 0});
  const auto lines = run_task();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("startup: engine unavailable, skipping propagation: ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("startup: engine unavailable, skipping propagation: ").size());
  EXPECT_EQ(subject_of("00000000000000b1"), std::nullopt);
  EXPECT_FALSE(engine_running());
}

TEST_F(StartupTaskTest, EachPropagationOutcomeIsAtMostOneLine) {
  // A waiting face is needed, or the task would end before reaching either step.
  add_face("00000000000000b1", {1, 0, 0});
  struct Case {
    const char* name;
    Result<uint64_t> propagated;
    std::vector<std::string> want;
  } cases[] = {
      {"failed",
       Error::message("sqlite: database is locked"),
       {"startup: propagation failed: sqlite: database is locked"}},
      {"none matched", uint64_t{0}, {}},
      {"some matched", uint64_t{4}, {"startup: matched 4 faces to known people"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::StartupSteps steps;
    std::string url_seen;
    steps.ensure_engine = [](app::AppState&) -> Result<std::string> { return std::string("http://127.0.0.1:9"); };
    steps.repropagate_all = [&](app::AppState&, const std::string& url) {
      url_seen = url;
      return c.propagated;
    };
    std::vector<std::string> lines;
    app::startup_task(st(), steps, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, c.want);
    // Holds for the failed case too: propagation was called with exactly the URL that
    // ensure_engine returned.
    EXPECT_EQ(url_seen, "http://127.0.0.1:9");
  }
}

}  // namespace
}  // namespace tessiva::testing
