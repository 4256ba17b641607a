// A subject change whose item refresh is cut short (the host killed part-way)
// is finished by the next start: the deleted name finds nothing, a merged or
// renamed subject's items are found under the name they now carry, and no
// item is left marked. The refresh is stopped after a chosen number of items
// by triggers on the catalog, then the host is killed with SIGKILL.
#include <signal.h>

#include <algorithm>

#include "support/people_serve.h"
#include "support/processes.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
using testing::PeopleServeTest;

constexpr const char* ZED = "6000000000000001";
constexpr const char* ANNA = "6000000000000002";
constexpr int ITEMS = 20;

enum class Change { Delete, Merge, Rename };

struct Case {
  const char* name;
  Change change;
  int percent;  // of the items refreshed before the host dies
};

class PeopleTextCrash : public PeopleServeTest, public ::testing::WithParamInterface<Case> {
 protected:
  static std::string item_id(int i) { return "it" + std::to_string(100 + i); }

  // Lets `done` people-text writes through, then fails every later one, as if
  // the process had died there.
  void stop_refresh_after(int done) {
    sql("CREATE TABLE refresh_count(n INTEGER NOT NULL); INSERT INTO refresh_count VALUES (0);"
        "CREATE TRIGGER refresh_counted AFTER UPDATE OF people_text ON media "
        "BEGIN UPDATE refresh_count SET n = n + 1; END;"
        "CREATE TRIGGER refresh_stopped BEFORE UPDATE OF people_text ON media "
        "WHEN (SELECT n FROM refresh_count) >= " +
        std::to_string(done) + " BEGIN SELECT RAISE(ABORT, 'refresh stopped'); END;");
  }
  void allow_refresh() {
    sql("DROP TRIGGER refresh_counted; DROP TRIGGER refresh_stopped; DROP TABLE refresh_count;");
  }

  void kill_and_restart() {
    ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
    host.reset();
    allow_refresh();
    host = std::make_unique<testing::ServeProcess>(xdg.path(), std::vector<std::string>{},
                                                   std::vector<std::string>{"TESSIVA_MODELS_URL=http://127.0.0.1:9/"});
    ASSERT_TRUE(host->ok()) << host->ready_line();
  }

  std::vector<std::string> sorted_found(const std::string& query) {
    auto ids = found(query);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_P(PeopleTextCrash, StartFinishesTheRefresh) {
  const Case& c = GetParam();
  subject(ZED, "Zedekiah");
  subject(ANNA, "Annabel");
  std::vector<std::string> all;
  for (int i = 0; i < ITEMS; ++i) {
    item(item_id(i));
    all.push_back(item_id(i));
    face({fid(i + 1), item_id(i), std::string(ZED), {0, 1}});
    sql("UPDATE media SET people_text = 'People: Zedekiah' WHERE id = '" + item_id(i) + "'");
    ASSERT_TRUE(cat().reindex_item(item_id(i)));
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(sorted_found("Zedekiah"), all);

  // The host's start-up rebuild of interrupted people texts must be over
  // before the count starts, or one of its writes takes a counted place.
  ASSERT_TRUE(testing::eventually([&] { return count("SELECT COUNT(*) FROM people_text_dirty") == 0; }));

  const int done = ITEMS * c.percent / 100;
  stop_refresh_after(done);
  std::string reply;
  switch (c.change) {
    case Change::Delete: reply = invoke_raw("delete_subject", json{{"subjectId", ZED}}.dump()); break;
    case Change::Merge: reply = invoke_raw("merge_subjects", json{{"fromId", ZED}, {"intoId", ANNA}}.dump()); break;
    case Change::Rename:
      reply = invoke_raw("rename_subject", json{{"subjectId", ZED}, {"name", "Yolanda"}}.dump());
      break;
  }
  EXPECT_NE(reply.find("refresh stopped"), std::string::npos) << reply;
  // The cut is where it was meant to be: the rest still carry the old name.
  EXPECT_EQ(found("Zedekiah").size(), static_cast<size_t>(ITEMS - done));

  kill_and_restart();

  const std::string now_named = c.change == Change::Merge ? "Annabel" : c.change == Change::Rename ? "Yolanda" : "";
  EXPECT_TRUE(testing::eventually(
      [&] {
        return found("Zedekiah").empty() && (now_named.empty() || sorted_found(now_named) == all) &&
               count("SELECT COUNT(*) FROM people_text_dirty") == 0;
      },
      std::chrono::seconds(30)))
      << "still under the old name: " << found("Zedekiah").size();
  const std::optional<std::string> want =
      now_named.empty() ? std::nullopt : std::optional<std::string>("People: " + now_named);
  for (const auto& id : all) EXPECT_EQ(people_text(id), want) << id;
}

INSTANTIATE_TEST_SUITE_P(Cuts, PeopleTextCrash,
                         ::testing::Values(Case{"delete_at_10", Change::Delete, 10},
                                           Case{"delete_at_50", Change::Delete, 50},
                                           Case{"delete_at_90", Change::Delete, 90},
                                           Case{"merge_at_10", Change::Merge, 10},
                                           Case{"merge_at_50", Change::Merge, 50},
                                           Case{"merge_at_90", Change::Merge, 90},
                                           Case{"rename_at_50", Change::Rename, 50}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessiva
