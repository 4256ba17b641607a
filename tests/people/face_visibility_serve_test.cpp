// Hiding, showing and deleting faces through the loopback host, with the local
// AI engine unable to start: the counts, which marks change, the people text
// and full-text index of the items afterwards, the crop files a deletion
// removes (and those it must never reach), and a deletion that fails part-way.
#include <algorithm>

#include "support/people_serve.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
using testing::PeopleServeTest;
namespace fs = std::filesystem;

constexpr const char* ANNA = "5000000000000001";
constexpr const char* UNKNOWN = "00000000000000ff";

class FaceVisibilityServe : public PeopleServeTest {
 protected:
  void SetUp() override {
    PeopleServeTest::SetUp();
    subject(ANNA, "Anna");
    for (const char* i : {"p1", "p2", "p3"}) item(i);
    face({fid(1), "p1", ANNA});
    face({fid(2), "p1", ANNA, {1, 0}, 120, core::EmbedKind::Face, false, /*auto_tagged=*/true});
    face({fid(3), "p2", ANNA});
    face({fid(4), "p3", ANNA, {1, 0}, 30, core::EmbedKind::Region});
    face({fid(5), "p3", std::nullopt, {0, 1}});  // no look-alike of Anna
    // The items' texts as the naming left them.
    ok("assign_faces_bulk", {{"faceIds", json::array()}, {"subjectId", ANNA}});
    ASSERT_EQ(people_text("p1"), "People: Anna");
  }
  std::vector<std::string> sorted_found(const std::string& query) {
    auto ids = found(query);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(FaceVisibilityServe, HidingAndShowingCountEveryListedRow) {
  struct Case {
    const char* command;
    json ids;
    int want;
  };
  const Case cases[] = {
      {"ignore_faces", json::array(), 0},
      // Listed twice counts twice; an unknown id counts nothing and is no error.
      {"ignore_faces", {fid(2), fid(2), UNKNOWN, fid(3)}, 3},
      // A region is hidden like a face.
      {"ignore_faces", {fid(4)}, 1},
      // Showing counts visible rows too.
      {"restore_faces", {fid(2), fid(2), fid(5), UNKNOWN}, 3},
      {"restore_faces", json::array(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.ids.dump());
    EXPECT_EQ(invoke_raw(c.command, json{{"faceIds", c.ids}}.dump()), "{\"ok\":" + std::to_string(c.want) + "}");
  }
  // A hidden face lost its subject for good, kept its auto-tagged mark, and
  // comes back without a subject; a face never hidden is unchanged.
  EXPECT_EQ(state(fid(2)), (FaceState{std::nullopt, true, false}));
  EXPECT_EQ(state(fid(3)), (FaceState{std::nullopt, false, true}));
  EXPECT_EQ(state(fid(4)), (FaceState{std::nullopt, false, true}));
  EXPECT_EQ(state(fid(5)), (FaceState{std::nullopt, false, false}));
  EXPECT_EQ(state(fid(1)), (FaceState{ANNA, false, false}));
  // p1 still shows Anna through its other face; p2 and p3 no longer name her.
  EXPECT_EQ(people_text("p1"), "People: Anna");
  EXPECT_EQ(people_text("p2"), std::nullopt);
  EXPECT_EQ(people_text("p3"), std::nullopt);
  EXPECT_EQ(found("Anna"), (std::vector<std::string>{"p1"}));
  // The hidden rows are what the hidden listing shows, newest first.
  const json hidden = ok("ignored_faces", json::object());
  ASSERT_EQ(hidden.size(), 2u);
  EXPECT_EQ(hidden[0]["id"], fid(4));
  EXPECT_EQ(hidden[1]["id"], fid(3));

  EXPECT_EQ(error("ignore_faces", json::object()),
            "invalid args `faceIds` for command `ignore_faces`: command ignore_faces missing required key faceIds");
  EXPECT_EQ(error("restore_faces", {{"faceIds", "abc"}}),
            "invalid args `faceIds` for command `restore_faces`: invalid type: string \"abc\", expected a sequence");
}

TEST_F(FaceVisibilityServe, DeletingRemovesRowsAndTheirCropsOnly) {
  sql("INSERT INTO face_rejections(face_id, subject_id) VALUES ('" + fid(3) + "', 'someone')");
  sql("UPDATE subjects SET cover_face_id = '" + fid(3) + "'");
  // Crops of listed faces go, also of an id without a row; text that is no
  // face id never names a file, wherever it would point.
  fs::create_directories(thumbs_dir() / "face-..");
  const std::vector<fs::path> removed = {thumbs_dir() / ("face-" + fid(1) + ".jpg"),
                                         thumbs_dir() / ("face-" + std::string(UNKNOWN) + ".jpg")};
  const std::vector<fs::path> kept = {thumbs_dir() / ("face-" + fid(5) + ".jpg"),
                                      thumbs_dir() / "face-00000000000000AB.jpg", thumbs_dir() / "face-../x.jpg",
                                      thumbs_dir() / "x.jpg"};
  for (const auto& p : removed) testing::make_file(p);
  for (const auto& p : kept) testing::make_file(p);

  const json ids = {fid(1), fid(3), fid(3), UNKNOWN, "00000000000000AB", "../x", "../../x", fid(2) + "/.."};
  EXPECT_EQ(invoke_raw("delete_faces", json{{"faceIds", ids}}.dump()), R"({"ok":2})");
  for (const auto& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE id IN ('" + fid(1) + "', '" + fid(3) + "')"), 0);
  // p1 keeps Anna through its other face; p2 lost its only one.
  EXPECT_EQ(people_text("p1"), "People: Anna");
  EXPECT_EQ(people_text("p2"), std::nullopt);
  EXPECT_EQ(sorted_found("Anna"), (std::vector<std::string>{"p1", "p3"}));
  // Nothing else is touched: the rejection and the stored cover stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_rejections"), 1);
  EXPECT_EQ(ok("list_subjects", json::object())[0]["cover_face_id"], fid(3));

  // Deleting every face of a subject leaves the subject; an empty list is 0.
  EXPECT_EQ(ok("delete_faces", {{"faceIds", {fid(2), fid(4)}}}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 1);
  EXPECT_EQ(people_text("p1"), std::nullopt);
  EXPECT_EQ(people_text("p3"), std::nullopt);
  EXPECT_TRUE(found("Anna").empty());
  EXPECT_EQ(ok("delete_faces", {{"faceIds", json::array()}}), 0);
}

TEST_F(FaceVisibilityServe, ADeletionThatFailsPartWayDeletesNothing) {
  const fs::path crop = thumbs_dir() / ("face-" + fid(1) + ".jpg");
  testing::make_file(crop);
  sql("CREATE TRIGGER refuse BEFORE DELETE ON faces WHEN OLD.id = '" + fid(3) +
      "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_EQ(error("delete_faces", {{"faceIds", {fid(1), fid(3)}}}), "sqlite: refused by test");
  EXPECT_EQ(state(fid(1)), (FaceState{ANNA, false, false}));
  EXPECT_TRUE(fs::exists(crop));
  EXPECT_EQ(people_text("p1"), "People: Anna");
}

}  // namespace
}  // namespace tessiva
