// A run whose catalog refuses a write stops there: the page is told why (a
// full disk by name), the log says it once, the final counts hold only the
// items whose result was stored, and the items after the refused write stay
// pending for the next run. Writes are refused by triggers on the catalog.
#include <algorithm>

#include "app/enrich/enrich_run.h"
#include "support/enrich_run.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using testing::EnrichRunTest;
using json = nlohmann::json;
namespace fs = std::filesystem;

struct Case {
  const char* name;
  const char* refused;  // "done": the item's result; "error": a failure record
  const char* message;  // the trigger's error text
  std::string want_caption;
};

TEST_F(EnrichRunTest, ARefusedWriteStopsTheRunAndSaysWhy) {
  const Case cases[] = {
      // A full disk refuses both the result and the failure that would record it.
      {"full disk", "done", "database or disk is full", "the disk is full: sqlite: database or disk is full"},
      {"failure record refused", "error", "attempt to write a readonly database",
       "sqlite: attempt to write a readonly database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp() / c.name;
    photo(dir / "p1.jpg");
    photo(dir / "p2.jpg");
    photo(dir / "p3.jpg");
    index(dir);
    auto queue = cat().pending_batch(core::MediaKind::Image, 10);
    ASSERT_TRUE(queue && queue->size() == 3u);
    const std::string first = (*queue)[0].id, second = (*queue)[1].id, third = (*queue)[2].id;
    // The failure record is written only for an item that fails: the second.
    if (std::string(c.refused) == "error") testing::write_file((*queue)[1].path, "\xff\xd8\xff this is no photo");
    // The first item's writes go through; from the second on the disk "fills".
    const std::string when = "OLD.id <> '" + first + "'";
    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec(
        "CREATE TRIGGER refuse_done BEFORE UPDATE OF status ON media WHEN NEW.status = 'done' AND " + when +
        (std::string(c.refused) == "done" ? "" : " AND 0") + " BEGIN SELECT RAISE(ABORT, '" + c.message +
        "'); END;"
        "CREATE TRIGGER refuse_error BEFORE UPDATE OF status ON media WHEN NEW.status = 'error' AND " +
        when + " BEGIN SELECT RAISE(ABORT, '" + c.message + "'); END;"));
    const size_t before = events("enrich:progress").size();

    run_to_end();

    EXPECT_EQ(parsed("enrich:done").back(), json::parse(R"({"total":3,"done":1,"cancelled":false})"));
    const auto progress = parsed("enrich:progress");
    ASSERT_GT(progress.size(), before);
    const json& last = progress.back();
    EXPECT_EQ(last["caption"], c.want_caption);
    EXPECT_EQ(last["id"], "");
    EXPECT_EQ(last["done"], 1);
    // Nothing after the refused write was tried.
    EXPECT_EQ(std::count_if(progress.begin() + static_cast<std::ptrdiff_t>(before), progress.end(),
                            [&](const json& p) { return p["id"] == third; }),
              0);
    EXPECT_EQ(row(first).status, core::MediaStatus::Done);
    for (const auto& id : {second, third}) {
      EXPECT_EQ(row(id).status, core::MediaStatus::Pending) << id;
      EXPECT_EQ(column(id, "attempts"), 0) << id;
    }
    EXPECT_FALSE(st().enrich_running.load());

    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("DROP TRIGGER refuse_done; DROP TRIGGER refuse_error;"));
    // A clean queue for the next case.
    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("DELETE FROM media"));
  }
}

}  // namespace
}  // namespace tessiva
