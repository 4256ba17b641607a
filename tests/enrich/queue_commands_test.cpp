// The enrichment queue's commands: re-queueing a folder, retrying failures,
// cancelling a run, the reset's counts and the speed reading.
#include "app/enrich/queue_commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/runtime/dispatch.h"
#include "support/library.h"
#include "support/catalog_access.h"

namespace tessiva::app {
namespace {

using core::MediaKind;
using core::MediaStatus;
using tessiva::testing::Library;
using tessiva::testing::reply;

TEST(ReprocessFolder, RequeuesOnlyDoneItemsUnderTheFolder) {
  Library lib;
  const auto folder = lib.dir.path() / "photos";
  std::filesystem::create_directories(folder);
  tessiva::testing::write_file(folder / "a.jpg", "x");
  tessiva::testing::write_file(folder / "b.jpg", "x");
  tessiva::testing::write_file(folder / "c.jpg", "x");
  // The rows hold canonical paths while the command gets the folder as it was made, so where the
  // temporary directory lies behind a symbolic link the two spellings differ and must still match.
  const auto canon = std::filesystem::canonical(folder);
  const auto a = lib.add_item((canon / "a.jpg").string(), MediaKind::Image, MediaStatus::Done);
  const auto b = lib.add_item((canon / "b.jpg").string(), MediaKind::Image, MediaStatus::Error);
  // c.jpg was never indexed: it is not added.
  EXPECT_EQ(reply(*lib.st, "reprocess_folder", R"({"path":")" + folder.string() + R"("})"), "1");
  auto cat = lib.cat();
  EXPECT_EQ(**cat.item_status(a), MediaStatus::Pending);
  EXPECT_EQ(**cat.item_status(b), MediaStatus::Error);
  EXPECT_EQ(cat.stats()->total, 2);
  // A folder that does not exist gives 0, not an error.
  EXPECT_EQ(reply(*lib.st, "reprocess_folder", R"({"path":"/no/such/folder"})"), "0");
}

TEST(RetryFailed, EmptyListRetriesEveryFailureAndIdsOnlyTheirOwn) {
  Library lib;
  const auto e1 = lib.add_item("/m/1.jpg", MediaKind::Image, MediaStatus::Error);
  const auto e2 = lib.add_item("/m/2.jpg", MediaKind::Image, MediaStatus::Error);
  const auto d = lib.add_item("/m/3.jpg", MediaKind::Image, MediaStatus::Done);
  // Gives both failures an error text, so that the retry has something to clear.
  ASSERT_TRUE(core::CatalogAccess::db(lib.cat())
                  .run("UPDATE media SET attempts = 3, error = 'boom' WHERE status = 'error'")
                  .ok());
  // Of the four ids only e1 counts, and once although it is listed twice: the finished item is
  // left alone and the unknown id is ignored.
  EXPECT_EQ(reply(*lib.st, "retry_failed", R"({"ids":[")" + d + R"(",")" + e1 + R"(",")" + e1 + R"(","nope"]})"), "1");
  auto row = *lib.cat().get_media(e1);
  EXPECT_EQ(row->status, MediaStatus::Pending);
  EXPECT_EQ(row->error, std::nullopt);
  // An empty list means every failure, not none. e1 is already pending, so only e2 is left to
  // count.
  EXPECT_EQ(reply(*lib.st, "retry_failed", R"({"ids":[]})"), "1");
  EXPECT_EQ((*lib.cat().get_media(e2))->status, MediaStatus::Pending);
}

TEST(CancelEnrichment, SetsTheFlagAndEmitsTheCancelledPayload) {
  auto bus = std::make_shared<platform::EventBus>();
  std::mutex mu;
  // Declared before the library, as is the mutex, so both outlive it: the subscriber holds
  // references to them.
  std::vector<platform::Event> seen;
  bus->subscribe([&](const platform::Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
  });
  Library lib(AppHandle{bus, nullptr});
  // Taken before the command, as a run under way would hold it; cancelling has to set this same
  // flag and not a fresh one.
  auto flag = lib.st->enrich_cancel_token();
  // Set by hand with no run behind it, which is why the event below reports 0 for both `total` and
  // `done`.
  lib.st->enrich_running = true;
  const uint64_t gen = lib.st->enrich_generation;
  EXPECT_EQ(reply(*lib.st, "cancel_enrichment", "{}"), "null");
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(lib.st->enrich_running.load());
  EXPECT_EQ(lib.st->enrich_generation.load(), gen + 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "enrich:done");
  EXPECT_EQ(seen[0].payload_json, R"({"total":0,"done":0,"cancelled":true})");
}

TEST(ResetCounts, FourNumbers) {
  Library lib;
  EXPECT_EQ(reply(*lib.st, "reset_counts", "{}"), R"({"items":0,"described":0,"people":0,"faces":0})");
  lib.add_item("/m/1.jpg", MediaKind::Image, MediaStatus::Done);
  lib.add_item("/m/2.jpg", MediaKind::Image, MediaStatus::Pending);
  ASSERT_TRUE(lib.cat().create_subject(core::SubjectKind::Pet, "Rex", 1).ok());
  // "described" counts the finished item and not the pending one, and a pet subject counts under
  // "people".
  EXPECT_EQ(reply(*lib.st, "reset_counts", "{}"), R"({"items":2,"described":1,"people":1,"faces":0})");
}

TEST(SecsPerPhoto, ParsingTable) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The whole text must be one finite number above zero. `strtod` alone would let " 4.25" through
  // and `from_chars` alone would refuse "+4.25", so a change of parser has to keep both cases.
  const Case cases[] = {{"4.25", 4.25},          {"+4.25", 4.25},       {"1e1", 10.0},
                        {"word", std::nullopt},  {"0", std::nullopt},   {"-2.5", std::nullopt},
                        {"inf", std::nullopt},   {"nan", std::nullopt}, {" 4.25", std::nullopt},
                        {"4.25 ", std::nullopt}, {"", std::nullopt},    {"4.25s", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_secs_per_photo(c.text), c.want);
  }
  Library lib;
  // With no reading stored the reply is null, which keeps "not measured yet" apart from a number.
  EXPECT_EQ(reply(*lib.st, "secs_per_photo", "{}"), "null");
  ASSERT_TRUE(lib.cat().set_meta("perf.secs_per_photo", "4.25").ok());
  EXPECT_EQ(reply(*lib.st, "secs_per_photo", "{}"), "4.25");
}

}  // namespace
}  // namespace tessiva::app
