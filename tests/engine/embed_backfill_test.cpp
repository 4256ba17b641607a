// backfill_embeddings through the command table against the llama-server
// stand-in: chunks and their progress events, a failed chunk, an engine that
// cannot start, and which items are picked up.
#include <condition_variable>
#include <mutex>

#include "app/engine/embed.h"
#include "support/engine_library.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using testing::EngineLibraryTest;
using testing::StderrCapture;
using json = nlohmann::json;

class BackfillTest : public EngineLibraryTest {
 protected:
  // `n` understood items without vectors, in catalog order.
  void add_items(int n, const std::string& marked_word = "", int marked = -1) {
    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
      std::string desc = "picture number " + std::to_string(i) + " of the garden";
      if (i == marked) desc += " " + marked_word;
      add_item(id_of(i), desc);
    }
    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("COMMIT"));
  }
  static std::string id_of(int i) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016x", i);
    return buf;
  }
  std::vector<std::string> progress() { return events(app::EVENT_EMBED_PROGRESS); }
  int64_t stored() {
    int64_t n = -1;
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT count(*) FROM embeddings");
    if (!st) return n;
    auto has = st->step();
    if (has && *has) {
      auto v = st->int64(0);
      if (v) n = *v;
    }
    return n;
  }
};

TEST_F(BackfillTest, SixHundredItemsInThreeChunks) {
  add_items(600);
  const json reply = ok("backfill_embeddings", "{}");
  EXPECT_EQ(reply, 600);
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"done":256,"total":600})", R"({"done":512,"total":600})",
                                                  R"({"done":600,"total":600})"}));
  EXPECT_EQ(stored(), 600);
  EXPECT_TRUE(log_lines("backfill:").empty());

  // Each item was sent once, as its full-text body after the document prefix.
  size_t texts = 0;
  for (const auto& input : embedding_inputs()) {
    ASSERT_TRUE(input.is_array());
    EXPECT_LE(input.size(), app::EMBED_BATCH_MAX_TEXTS);
    texts += input.size();
  }
  EXPECT_EQ(texts, 600u);
  const auto body = cat().item_search_text(id_of(0));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(embedding_inputs().front()[0], "search_document: " + **body);

  // Nothing is missing now: the next run sends nothing and reports nothing.
  clear_events();
  EXPECT_EQ(ok("backfill_embeddings", "{}"), 0);
  EXPECT_TRUE(progress().empty());
}

TEST_F(BackfillTest, AFailedChunkIsLoggedOnceAndLeftForTheNextRun) {
  // Item 300 sits in the second chunk; the batch holding it gets one vector too few.
  env_.set("LLAMA_STANDIN_EMBED_SHORT_IF", "unreadable");
  add_items(600, "unreadable", 300);
  EXPECT_EQ(ok("backfill_embeddings", "{}"), 344);
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"done":256,"total":600})", R"({"done":256,"total":600})",
                                                  R"({"done":344,"total":600})"}));
  EXPECT_EQ(stored(), 344);
  const auto lines = log_lines("backfill:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] backfill: batch at 256 failed - embeddings returned 31 vectors for 32 inputs"))
      << lines[0];

  // The next run takes up exactly the chunk that failed.
  clear_events();
  stop_engine();
  env_.unset("LLAMA_STANDIN_EMBED_SHORT_IF");
  EXPECT_EQ(ok("backfill_embeddings", "{}"), 256);
  EXPECT_EQ(progress(), std::vector<std::string>{R"({"done":256,"total":256})"});
  EXPECT_EQ(stored(), 600);
}

TEST_F(BackfillTest, TwoRunsAtOnceBothFinishWithTheirOwnCounts) {
  // Both take their list while the engine is still loading, so both embed
  // every item; the later store of each vector wins.
  env_.set("LLAMA_STANDIN_LOAD_MS", "3000");  // long enough for both to start first, however busy the machine
  add_items(300);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::InvokeReply> replies;
  for (int i = 0; i < 2; ++i) {
    app::Invocation inv;
    inv.command = "backfill_embeddings";
    inv.payload = "{}";
    inv.reply = [&](platform::InvokeReply r) {
      std::lock_guard lock(mu);
      replies.push_back(std::move(r));
      cv.notify_all();
    };
    ASSERT_TRUE(app::invoke_handler(st(), std::move(inv)));
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return replies.size() == 2; }));
  for (const auto& r : replies) {
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "300");
  }
  EXPECT_EQ(server_pids().size(), 2u) << "one engine for both";
  EXPECT_EQ(progress().size(), 4u);
  EXPECT_EQ(stored(), 300);
}

TEST_F(BackfillTest, EngineIsStartedEvenWithNothingToDo) {
  add_item("nodesc", std::nullopt);  // understood but without a text of its own: never picked up
  EXPECT_EQ(ok("backfill_embeddings", "{}"), 0);
  EXPECT_EQ(server_pids().size(), 2u);
  EXPECT_TRUE(embedding_inputs().empty());
  EXPECT_TRUE(progress().empty());
}

TEST_F(BackfillTest, EngineThatCannotStartSkipsTheRun) {
  env_.set("LLAMA_STANDIN_FAIL", "exit");
  add_items(3);
  StderrCapture cap;
  EXPECT_EQ(ok("backfill_embeddings", "{}"), 0);
  const std::string err = cap.text();
  EXPECT_EQ(err.rfind("backfill_embeddings: local AI engine unavailable, skipping: embedding server: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(stored(), 0);
  EXPECT_TRUE(log_lines("backfill:").empty());
}

}  // namespace
}  // namespace tessiva
