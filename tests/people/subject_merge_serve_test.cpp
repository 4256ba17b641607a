// Merging subjects and propagating every subject again, through the loopback
// host with the local AI engine unable to start: where the faces end up, the
// replies, the refusals, a failure part-way that leaves both subjects as they
// were, and the people text and full-text index of every item afterwards.
#include <algorithm>
#include <cmath>

#include "support/people_serve.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
using testing::PeopleServeTest;

constexpr const char* ANNA = "5000000000000001";
constexpr const char* BEN = "5000000000000002";
constexpr const char* CLEO = "5000000000000003";

class SubjectMergeServe : public PeopleServeTest {
 protected:
  // Gives the item a people text and its full-text row, as an earlier refresh would.
  void named(const std::string& item_id, const std::string& text) {
    auto r = core::CatalogAccess::db(cat()).run("UPDATE media SET people_text = ?1 WHERE id = ?2", text, item_id);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(cat().reindex_item(item_id));
  }
  void reject(const std::string& face_id, const std::string& subject_id) {
    sql("INSERT INTO face_rejections(face_id, subject_id) VALUES ('" + face_id + "', '" + subject_id + "')");
  }
  std::vector<std::string> sorted_found(const std::string& query) {
    auto ids = found(query);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(SubjectMergeServe, MergeMovesEveryFaceAndExtendsTheSubject) {
  subject(ANNA, "Anna");
  subject(BEN, "Ben", "pet");  // kinds are not compared
  for (const char* i : {"p1", "p2", "p3", "p4", "p5", "p6"}) item(i);
  face({fid(1), "p1", BEN, {0, 1}, 120, core::EmbedKind::Face, false, /*auto_tagged=*/true});
  face({fid(2), "p2", BEN, {0, 1}});
  face({fid(3), "p2", ANNA, {1, 0}});
  face({fid(4), "p3", ANNA, {1, 0}});
  face({fid(5), "p4", std::nullopt, {0.3f, std::sqrt(1 - 0.09f)}});  // looks like Ben's faces
  face({fid(6), "p5", std::nullopt, {0, 1}, 80});                    // too narrow to propagate to
  face({fid(7), "p6", BEN, {0, 1}, 40, core::EmbedKind::Region});
  face({fid(8), "p5", std::nullopt, {0, 1}});  // rejected for Ben, not for Anna
  reject(fid(2), ANNA);
  reject(fid(8), BEN);
  sql("UPDATE faces SET verified = 1 WHERE id = '" + fid(1) + "'");
  sql("UPDATE subjects SET cover_face_id = '" + fid(4) + "' WHERE id = '" + ANNA + "'");
  sql("UPDATE subjects SET cover_face_id = '" + fid(1) + "' WHERE id = '" + BEN + "'");
  named("p1", "People: Ben");
  named("p2", "People: Ben, Anna");
  named("p3", "People: Anna");
  named("p6", "People: Ben");

  // Propagation after the move tags the look-alike and the face rejected only
  // for Ben; the moved faces are not counted.
  EXPECT_EQ(invoke_raw("merge_subjects", json{{"fromId", BEN}, {"intoId", ANNA}}.dump()), R"({"ok":2})");

  // Moved faces, auto-tagged or rejected for Anna alike, are the user's choice now.
  for (int n : {1, 2, 7}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(state(fid(n)), (FaceState{ANNA, false, false}));
  }
  EXPECT_EQ(count("SELECT verified FROM faces WHERE id = '" + fid(1) + "'"), 1);
  EXPECT_EQ(state(fid(5)), (FaceState{ANNA, true, false}));
  EXPECT_EQ(state(fid(8)), (FaceState{ANNA, true, false}));
  EXPECT_EQ(state(fid(6)).subject, std::nullopt);
  // Ben is gone with his cover; Anna keeps her kind, name and cover.
  EXPECT_EQ(invoke_raw("list_subjects", "{}"),
            R"({"ok":[{"id":"5000000000000001","kind":"human","name":"Anna","cover_face_id":"0000000000000004",)"
            R"("created_unix":7,"face_count":7,"has_face_examples":true}]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_rejections"), 2);
  // Every item names Anna once, and Ben is no longer searchable.
  for (const char* i : {"p1", "p2", "p3", "p4", "p5", "p6"}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(people_text(i), "People: Anna");
  }
  EXPECT_TRUE(found("Ben").empty());
  EXPECT_EQ(sorted_found("Anna"), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6"}));

  // A subject without faces: it goes, the other is propagated and its items
  // refreshed; nothing left to tag answers 0.
  subject(CLEO, "Cleo");
  named("p3", "People: stale");
  EXPECT_EQ(invoke_raw("merge_subjects", json{{"fromId", CLEO}, {"intoId", ANNA}}.dump()), R"({"ok":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 1);
  EXPECT_EQ(people_text("p3"), "People: Anna");
}

TEST_F(SubjectMergeServe, RefusalsAndFailuresChangeNothing) {
  subject(ANNA, "Anna");
  subject(BEN, "Ben");
  item("p1");
  item("p2");
  face({fid(1), "p1", BEN, {0, 1}, 120, core::EmbedKind::Face, false, /*auto_tagged=*/true});
  face({fid(2), "p1", BEN, {0, 1}});
  face({fid(3), "p2", ANNA, {1, 0}});
  face({fid(4), "p2", std::nullopt, {0, 1}});  // would be tagged after a merge
  named("p1", "People: Ben");

  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"same subject", json{{"fromId", BEN}, {"intoId", BEN}}.dump(), "cannot merge a subject into itself"},
      {"same unknown id", R"({"fromId":"nobody","intoId":"nobody"})", "cannot merge a subject into itself"},
      {"same empty id", R"({"fromId":"","intoId":""})", "cannot merge a subject into itself"},
      {"unknown target", json{{"fromId", BEN}, {"intoId", "nobody"}}.dump(), "subject not found"},
      {"missing key", json{{"fromId", BEN}}.dump(),
       "invalid args `intoId` for command `merge_subjects`: command merge_subjects missing required key intoId"},
      {"wrong type", json{{"fromId", 1}, {"intoId", ANNA}}.dump(),
       "invalid args `fromId` for command `merge_subjects`: invalid type: integer `1`, expected a string"},
  };
  // A failure at the deletion, and one at the second face moved: either way
  // the faces moved before it go back.
  const std::string refuse_delete = "CREATE TRIGGER refuse BEFORE DELETE ON subjects WHEN OLD.id = '" +
                                    std::string(BEN) + "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
  const std::string refuse_move = "CREATE TRIGGER refuse BEFORE UPDATE ON faces WHEN NEW.id = '" + fid(2) +
                                  "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
  auto unchanged = [&] {
    EXPECT_EQ(state(fid(1)), (FaceState{BEN, true, false}));
    EXPECT_EQ(state(fid(2)), (FaceState{BEN, false, false}));
    EXPECT_EQ(state(fid(4)).subject, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 2);
    EXPECT_EQ(people_text("p1"), "People: Ben");
    EXPECT_EQ(found("Ben"), (std::vector<std::string>{"p1"}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::parse(invoke_raw("merge_subjects", c.args)), (json{{"error", c.want}}));
    unchanged();
  }
  for (const std::string& trigger : {refuse_delete, refuse_move}) {
    SCOPED_TRACE(trigger);
    sql(trigger);
    EXPECT_EQ(error("merge_subjects", {{"fromId", BEN}, {"intoId", ANNA}}), "sqlite: refused by test");
    unchanged();
    sql("DROP TRIGGER refuse");
  }

  // An id that names no subject may still be merged away: whatever carries it
  // moves. Here nothing does, and Anna's look-alike is tagged.
  EXPECT_EQ(ok("merge_subjects", {{"fromId", "nobody"}, {"intoId", ANNA}}), 0);
  EXPECT_EQ(ok("merge_subjects", {{"fromId", BEN}, {"intoId", ANNA}}), 1);
  EXPECT_EQ(state(fid(4)), (FaceState{ANNA, true, false}));
}

TEST_F(SubjectMergeServe, RepropagationGivesSharedLookAlikesToTheFirstName) {
  EXPECT_EQ(invoke_raw("repropagate_all", "{}"), R"({"ok":0})");

  // Bea is stored first and has the later-sorting id, so only the names
  // decide the order.
  constexpr const char* BEA = "5000000000000001";
  constexpr const char* ANNA_ID = "5000000000000002";
  subject(BEA, "Bea");
  subject(ANNA_ID, "Anna");
  for (const char* i : {"p1", "p2", "p3", "p4", "p5", "p6"}) item(i);
  face({fid(1), "p1", ANNA_ID, {1, 0}});
  face({fid(2), "p2", BEA, {0, 1}});
  const float h = std::sqrt(0.5f);
  face({fid(3), "p3", std::nullopt, {h, h}});        // a tie: the first name wins
  face({fid(9), "p3", std::nullopt, {0.6f, 0.8f}});  // Anna 0.6, Bea 0.8: still the first name
  face({fid(4), "p4", std::nullopt, {0.6f, 0.8f}});  // the same, but rejected for Anna: Bea
  face({fid(5), "p5", std::nullopt, {1, 0}, 99});    // too narrow
  face({fid(6), "p5", std::nullopt, {1, 0}, 120, core::EmbedKind::Face, /*ignored=*/true});
  face({fid(7), "p6", std::nullopt, {0.3f, 0.954f}});                       // only Bea's
  face({fid(8), "p6", std::nullopt, {1, 0}, 30, core::EmbedKind::Region});  // a region: no face pool takes it
  sql("INSERT INTO face_rejections(face_id, subject_id) VALUES ('" + fid(4) + "', '" + ANNA_ID + "')");

  EXPECT_EQ(invoke_raw("repropagate_all", "{}"), R"({"ok":4})");
  EXPECT_EQ(state(fid(3)), (FaceState{ANNA_ID, true, false}));
  EXPECT_EQ(state(fid(9)), (FaceState{ANNA_ID, true, false}));
  EXPECT_EQ(state(fid(4)), (FaceState{BEA, true, false}));
  EXPECT_EQ(state(fid(7)), (FaceState{BEA, true, false}));
  EXPECT_EQ(state(fid(5)).subject, std::nullopt);
  EXPECT_EQ(state(fid(6)), (FaceState{std::nullopt, false, true}));
  EXPECT_EQ(state(fid(8)).subject, std::nullopt);
  // Every item of a subject that gained faces is refreshed, its own included.
  const std::pair<const char*, std::optional<std::string>> texts[] = {
      {"p1", "People: Anna"}, {"p2", "People: Bea"}, {"p3", "People: Anna"},
      {"p4", "People: Bea"},  {"p5", std::nullopt},  {"p6", "People: Bea"},
  };
  for (const auto& [i, want] : texts) {
    SCOPED_TRACE(i);
    EXPECT_EQ(people_text(i), want);
  }

  // Nothing left to find: 0, and no item is touched.
  named("p1", "People: stale");
  EXPECT_EQ(invoke_raw("repropagate_all", "{}"), R"({"ok":0})");
  EXPECT_EQ(people_text("p1"), "People: stale");
}

}  // namespace
}  // namespace tessiva
