// The people commands through the loopback host, as the page drives them, with
// the local AI engine unable to start: the face records and listings byte for
// byte, naming faces and the propagation it starts, assigning and unassigning,
// subject edits and rejections, each item's people text after every change,
// and face crops requested in parallel.
#include <algorithm>
#include <cmath>
#include <future>

#include "support/media.h"
#include "support/people_serve.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
using testing::PeopleServeTest;
namespace fs = std::filesystem;

constexpr const char* ANNA = "5000000000000001";
constexpr const char* BEN = "5000000000000002";

// A unit vector at `cos` from (1, 0).
std::vector<float> at_cosine(float cos) { return {cos, std::sqrt(1 - cos * cos)}; }

class PeopleCommandsServe : public PeopleServeTest {};

TEST_F(PeopleCommandsServe, FaceRecordsAndListingsByteForByte) {
  subject(BEN, "bob");
  subject(ANNA, "Alice", "pet");
  item("item_a");
  item("item_b");
  face({fid(1), "item_a", ANNA});
  face({fid(2), "item_a", std::nullopt, {1, 0}, 120, core::EmbedKind::Face, /*ignored=*/true});
  face({fid(3), "item_a", "5000000000000099", {0, 1}, 64, core::EmbedKind::Region, false, /*auto_tagged=*/true});
  face({fid(4), "item_b", std::nullopt});
  face({fid(5), "item_b", std::nullopt, {1, 0}, 30, core::EmbedKind::Region});
  face({fid(6), "item_b", std::nullopt, {0, 1}, 90});
  face({fid(7), "item_b", BEN, {1, 0}, 120, core::EmbedKind::Region, true});
  // A sighting 12.5 s into a video, a score that needs its decimals, and a
  // height that is not finite.
  sql("UPDATE faces SET ts_secs = 12.5, det_score = 0.1, x = 40, h = 9e999 WHERE id = '" + fid(4) + "'");

  const std::string rec1 =
      R"({"id":"0000000000000001","item_id":"item_a","x":10.0,"y":20.0,"w":120.0,"h":120.0,"det_score":0.75,)"
      R"("embed_kind":"face","subject_id":"5000000000000001","subject_name":"Alice","auto_tagged":false,"ts_secs":null})";
  const std::string rec2 =
      R"({"id":"0000000000000002","item_id":"item_a","x":10.0,"y":20.0,"w":120.0,"h":120.0,"det_score":0.75,)"
      R"("embed_kind":"face","subject_id":null,"subject_name":null,"auto_tagged":false,"ts_secs":null})";
  const std::string rec3 =
      R"({"id":"0000000000000003","item_id":"item_a","x":10.0,"y":20.0,"w":64.0,"h":64.0,"det_score":0.75,)"
      R"("embed_kind":"region","subject_id":"5000000000000099","subject_name":null,"auto_tagged":true,"ts_secs":null})";
  const std::string rec4 =
      R"({"id":"0000000000000004","item_id":"item_b","x":40.0,"y":20.0,"w":120.0,"h":null,"det_score":0.1,)"
      R"("embed_kind":"face","subject_id":null,"subject_name":null,"auto_tagged":false,"ts_secs":12.5})";
  const std::string rec6 =
      R"({"id":"0000000000000006","item_id":"item_b","x":10.0,"y":20.0,"w":90.0,"h":90.0,"det_score":0.75,)"
      R"("embed_kind":"face","subject_id":null,"subject_name":null,"auto_tagged":false,"ts_secs":null})";
  const std::string rec7 =
      R"({"id":"0000000000000007","item_id":"item_b","x":10.0,"y":20.0,"w":120.0,"h":120.0,"det_score":0.75,)"
      R"("embed_kind":"region","subject_id":"5000000000000002","subject_name":"bob","auto_tagged":false,"ts_secs":null})";

  struct Case {
    const char* command;
    std::string args;
    std::string want;  // the whole reply body
  };
  const Case cases[] = {
      // Byte order of names: upper case first. A subject without faces has no cover.
      {"list_subjects", "{}",
       R"({"ok":[{"id":"5000000000000001","kind":"pet","name":"Alice","cover_face_id":"0000000000000001",)"
       R"("created_unix":7,"face_count":1,"has_face_examples":true},)"
       R"({"id":"5000000000000002","kind":"human","name":"bob","cover_face_id":"0000000000000007",)"
       R"("created_unix":7,"face_count":1,"has_face_examples":false}]})"},
      // Hidden rows of the item never reach the page.
      {"faces_for_item", R"({"itemId":"item_a"})", R"({"ok":[)" + rec1 + "," + rec3 + "]}"},
      {"faces_for_item", R"({"itemId":"nothing"})", R"({"ok":[]})"},
      {"faces_of_subject", R"({"subjectId":"5000000000000001"})", R"({"ok":[)" + rec1 + "]}"},
      {"faces_of_subject", R"({"subjectId":"5000000000000002"})", R"({"ok":[)" + rec7 + "]}"},
      {"faces_of_subject", R"({"subjectId":"nobody"})", R"({"ok":[]})"},
      // Newest first, regions included.
      {"ignored_faces", "{}", R"({"ok":[)" + rec7 + "," + rec2 + "]}"},
      // Faces only, newest first, cut to the limit.
      {"list_unassigned_faces", R"({"limit":2})", R"({"ok":[)" + rec6 + "," + rec4 + "]}"},
      {"list_unassigned_faces", R"({"limit":50})", R"({"ok":[)" + rec6 + "," + rec4 + "]}"},
      {"list_unassigned_faces", R"({"limit":0})", R"({"ok":[]})"},
      {"list_unassigned_faces", R"({"limit":2.5})",
       R"({"error":"invalid args `limit` for command `list_unassigned_faces`: invalid type: floating point `2.5`, expected u64"})"},
      {"list_unassigned_faces", R"({"limit":-1})",
       R"({"error":"invalid args `limit` for command `list_unassigned_faces`: invalid value: integer `-1`, expected u64"})"},
      {"faces_for_item", "{}",
       R"({"error":"invalid args `itemId` for command `faces_for_item`: command faces_for_item missing required key itemId"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(invoke_raw(c.command, c.args), c.want);
  }

  // More unassigned faces than the limit: the newest ones.
  for (int i = 10; i < 15; ++i) face({fid(i), "item_b", std::nullopt});
  const json newest = ok("list_unassigned_faces", {{"limit", 3}});
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0]["id"], fid(14));
  EXPECT_EQ(newest[2]["id"], fid(12));

  // An empty catalog of subjects: every name is null, and the list is "[]".
  sql("DELETE FROM subjects");
  EXPECT_EQ(invoke_raw("list_subjects", "{}"), R"({"ok":[]})");
  EXPECT_EQ(ok("faces_of_subject", {{"subjectId", ANNA}})[0]["subject_name"], nullptr);
}

TEST_F(PeopleCommandsServe, NamingFacesPropagatesAndRefreshesEveryItem) {
  // Chosen: two faces of Anna on two photos, one of them hidden so far and one
  // taken from Ben. Candidates on other photos at both sides of the face
  // threshold, a narrow look-alike, one of Ben's, a region and a hidden face.
  subject(BEN, "Ben");
  for (const char* i : {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}) item(i);
  face({fid(1), "p1", std::nullopt, {1, 0}, 120, core::EmbedKind::Face, /*ignored=*/true});
  face({fid(2), "p2", BEN, {1, 0}, 80});
  face({fid(3), "p2", BEN, {0, 1}});
  face({fid(4), "p3", std::nullopt, at_cosine(0.56f)});
  face({fid(5), "p4", std::nullopt, at_cosine(0.54f)});
  face({fid(6), "p5", std::nullopt, {1, 0}, 99});
  face({fid(7), "p6", BEN, {1, 0}});
  face({fid(8), "p7", std::nullopt, {1, 0}, 120, core::EmbedKind::Region});
  face({fid(9), "p8", std::nullopt, {1, 0}, 120, core::EmbedKind::Face, /*ignored=*/true});
  ASSERT_EQ(people_text("p2"), std::nullopt);
  sql("UPDATE media SET people_text = 'People: Ben' WHERE id = 'p2'");

  const std::string raw =
      invoke_raw("create_subject_from_faces",
                 json{{"faceIds", {fid(1), fid(2), "00000000000000ff"}}, {"kind", "human"}, {"name", " Anna "}}.dump());
  const json r = json::parse(raw, nullptr, false).value("ok", json());
  ASSERT_TRUE(r.is_object()) << raw;
  // Keys in the record's order.
  EXPECT_EQ(raw.find(R"({"ok":{"subject":{"id":")"), 0u) << raw;
  EXPECT_NE(raw.find(R"(","kind":"human","name":" Anna ","cover_face_id":")"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"(,"face_count":3,"has_face_examples":true},"tagged_count":1}})"), std::string::npos) << raw;
  const std::string id = r["subject"]["id"];
  // Propagation took the one look-alike at or above the face threshold that is
  // wide enough; the chosen faces are not counted.
  EXPECT_EQ(r["tagged_count"], 1);
  const json want_subject = {{"id", id},
                             {"kind", "human"},
                             {"name", " Anna "},
                             {"cover_face_id", fid(1)},
                             {"created_unix", r["subject"]["created_unix"]},
                             {"face_count", 3},
                             {"has_face_examples", true}};
  EXPECT_EQ(r["subject"], want_subject);

  EXPECT_EQ(state(fid(1)), (FaceState{id, false, false}));  // shown again
  EXPECT_EQ(state(fid(2)), (FaceState{id, false, false}));  // taken from Ben
  EXPECT_EQ(state(fid(4)), (FaceState{id, true, false}));
  for (int n : {5, 6, 8, 9}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(state(fid(n)).subject, std::nullopt);
  }
  EXPECT_EQ(state(fid(7)).subject, BEN);
  // Every item that shows the subject now names it, Ben stays where a face of
  // his remains; the names are searchable although the engine is down.
  EXPECT_EQ(people_text("p1"), "People:  Anna ");
  EXPECT_EQ(people_text("p2"), "People:  Anna , Ben");
  EXPECT_EQ(people_text("p3"), "People:  Anna ");
  EXPECT_EQ(people_text("p4"), std::nullopt);
  auto hits = found("Anna");
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_NE(err.text().find("resync_item_text: engine unavailable, vector left stale for "), std::string::npos);

  // A subject named from a region propagates to regions only, at the region
  // threshold.
  item("q1");
  item("q2");
  item("q3");
  face({fid(20), "q1", std::nullopt, {0, 1}, 10, core::EmbedKind::Region});
  face({fid(21), "q2", std::nullopt, {at_cosine(0.73f)[1], at_cosine(0.73f)[0]}, 10, core::EmbedKind::Region});
  face({fid(22), "q3", std::nullopt, {at_cosine(0.71f)[1], at_cosine(0.71f)[0]}, 10, core::EmbedKind::Region});
  face({fid(23), "q3", std::nullopt, {0, 1}, 300});
  const json rex = ok("create_subject_from_face", {{"faceId", fid(20)}, {"kind", "pet"}, {"name", "Rex"}});
  EXPECT_EQ(rex["tagged_count"], 1);
  EXPECT_EQ(state(fid(21)).subject, rex["subject"]["id"].get<std::string>());
  EXPECT_EQ(state(fid(22)).subject, std::nullopt);
  EXPECT_EQ(state(fid(23)).subject, std::nullopt);
  EXPECT_EQ(rex["subject"]["has_face_examples"], false);
  EXPECT_EQ(people_text("q2"), "People: Rex");
}

TEST_F(PeopleCommandsServe, CreateEdgeCasesAndRefusals) {
  item("p1");
  face({fid(1), "p1", std::nullopt});
  const int64_t before = count("SELECT COUNT(*) FROM subjects");
  // The kind is compared exactly; nothing is created for a wrong one.
  for (const char* kind : {"Human", " human", "human ", "", "dog"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(error("create_subject_from_faces", {{"faceIds", json::array({fid(1)})}, {"kind", kind}, {"name", "x"}}),
              std::string("unknown subject kind: ") + kind);
    EXPECT_EQ(error("create_subject_from_face", {{"faceId", fid(1)}, {"kind", kind}, {"name", "x"}}),
              std::string("unknown subject kind: ") + kind);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), before);
  EXPECT_EQ(state(fid(1)).subject, std::nullopt);
  EXPECT_EQ(error("create_subject_from_faces", {{"kind", "pet"}, {"name", "x"}}),
            "invalid args `faceIds` for command `create_subject_from_faces`: command create_subject_from_faces "
            "missing required key faceIds");

  // No faces, or a face that does not exist: a subject without faces.
  for (const auto& [command, args] :
       {std::pair<const char*, json>{"create_subject_from_faces", {{"faceIds", json::array()}}},
        std::pair<const char*, json>{"create_subject_from_face", {{"faceId", "00000000000000ff"}}}}) {
    SCOPED_TRACE(command);
    json a = args;
    a["kind"] = "object";
    a["name"] = "";
    const json r = ok(command, a);
    EXPECT_EQ(r["tagged_count"], 0);
    EXPECT_EQ(r["subject"]["name"], "");
    EXPECT_EQ(r["subject"]["kind"], "object");
    EXPECT_EQ(r["subject"]["face_count"], 0);
    EXPECT_EQ(r["subject"]["cover_face_id"], nullptr);
    EXPECT_EQ(r["subject"]["has_face_examples"], false);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), before + 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects WHERE name = ''"), 2);

  // A face update that fails leaves nothing behind: no subject, no face moved.
  face({fid(2), "p1", std::nullopt});
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON faces WHEN NEW.id = '" + fid(2) +
      "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_EQ(error("create_subject_from_faces", {{"faceIds", {fid(1), fid(2)}}, {"kind", "human"}, {"name", "Zed"}}),
            "sqlite: refused by test");
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects WHERE name = 'Zed'"), 0);
  EXPECT_EQ(state(fid(1)).subject, std::nullopt);
}

TEST_F(PeopleCommandsServe, AssigningAndUnassigningFaces) {
  subject(ANNA, "Anna");
  subject(BEN, "Ben");
  for (const char* i : {"p1", "p2", "p3", "p4"}) item(i);
  face({fid(1), "p1", ANNA});         // Anna's reference
  face({fid(2), "p2", BEN, {0, 1}});  // Ben's reference
  face({fid(3), "p2", BEN, {0, 1}, 120, core::EmbedKind::Face, false, /*auto_tagged=*/true});
  face({fid(4), "p3", std::nullopt, {0, 1}, 120, core::EmbedKind::Face, /*ignored=*/true});  // hidden
  face({fid(5), "p4", std::nullopt, at_cosine(0.9f)});                                       // Anna's look-alike
  sql("UPDATE media SET people_text = 'People: Ben' WHERE id = 'p2'");

  // An unknown subject is refused before anything is written.
  EXPECT_EQ(error("assign_faces_bulk", {{"faceIds", json::array({fid(4)})}, {"subjectId", "nobody"}}),
            "subject not found");
  EXPECT_EQ(error("assign_face_to_subject", {{"faceId", fid(4)}, {"subjectId", "nobody"}}), "subject not found");
  EXPECT_EQ(state(fid(4)), (FaceState{std::nullopt, false, true}));
  EXPECT_EQ(state(fid(5)).subject, std::nullopt);
  // Unknown faces: the one-face commands say so; the bulk command skips them.
  EXPECT_EQ(error("assign_face_to_subject", {{"faceId", "00000000000000ff"}, {"subjectId", ANNA}}), "face not found");
  EXPECT_EQ(error("unassign_face", {{"faceId", "00000000000000ff"}}), "face not found");

  // One face moved from Ben to Anna by hand: no propagation, so the
  // look-alike stays free; p2 still shows Ben through his other face.
  EXPECT_EQ(invoke_raw("assign_face_to_subject", R"({"faceId":"0000000000000003","subjectId":"5000000000000001"})"),
            R"({"ok":null})");
  EXPECT_EQ(state(fid(3)), (FaceState{ANNA, false, false}));
  EXPECT_EQ(state(fid(5)).subject, std::nullopt);
  EXPECT_EQ(people_text("p2"), "People: Ben, Anna");

  // A bulk assignment that fails part-way assigns none of the given faces.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON faces WHEN NEW.id = '" + fid(2) +
      "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_EQ(error("assign_faces_bulk", {{"faceIds", {fid(4), fid(2)}}, {"subjectId", ANNA}}),
            "sqlite: refused by test");
  EXPECT_EQ(state(fid(4)), (FaceState{std::nullopt, false, true}));
  EXPECT_EQ(state(fid(5)).subject, std::nullopt);
  sql("DROP TRIGGER refuse");

  // The bulk command: the hidden face is shown again, Ben loses his last face
  // on p2, and propagation tags the look-alike; the reply counts only that.
  EXPECT_EQ(invoke_raw("assign_faces_bulk",
                       json{{"faceIds", {fid(4), fid(2), "00000000000000ff"}}, {"subjectId", ANNA}}.dump()),
            R"({"ok":1})");
  EXPECT_EQ(state(fid(4)), (FaceState{ANNA, false, false}));
  EXPECT_EQ(state(fid(5)), (FaceState{ANNA, true, false}));
  EXPECT_EQ(people_text("p2"), "People: Anna");
  EXPECT_EQ(people_text("p3"), "People: Anna");
  EXPECT_EQ(people_text("p4"), "People: Anna");
  // Nothing left to find: 0, and an empty list is accepted.
  EXPECT_EQ(invoke_raw("assign_faces_bulk", json{{"faceIds", json::array()}, {"subjectId", ANNA}}.dump()),
            R"({"ok":0})");
  // An auto-tagged face given again by hand becomes the user's choice.
  EXPECT_EQ(ok("assign_faces_bulk", {{"faceIds", json::array({fid(5)})}, {"subjectId", ANNA}}), 0);
  EXPECT_EQ(state(fid(5)), (FaceState{ANNA, false, false}));

  // Unassigning: the name leaves the item, a hidden face stays hidden, and a
  // face without a subject is no error.
  EXPECT_EQ(invoke_raw("unassign_face", R"({"faceId":"0000000000000005"})"), R"({"ok":null})");
  EXPECT_EQ(state(fid(5)), (FaceState{std::nullopt, false, false}));
  EXPECT_EQ(people_text("p4"), std::nullopt);
  sql("UPDATE faces SET ignored = 1, auto_tagged = 1 WHERE id = '" + fid(4) + "'");
  EXPECT_EQ(ok("unassign_face", {{"faceId", fid(4)}}), nullptr);
  EXPECT_EQ(state(fid(4)), (FaceState{std::nullopt, false, true}));
  EXPECT_EQ(ok("unassign_face", {{"faceId", fid(4)}}), nullptr);
}

TEST_F(PeopleCommandsServe, CoversNamesDeletionsAndRejections) {
  subject(ANNA, "Anna");
  subject(BEN, "Ben");
  for (const char* i : {"p1", "p2", "p3"}) item(i);
  face({fid(1), "p1", ANNA, {1, 0}, 100});
  face({fid(2), "p2", ANNA, {1, 0}, 150, core::EmbedKind::Face, false, /*auto_tagged=*/true});
  face({fid(3), "p2", BEN, {0, 1}});
  face({fid(4), "p3", BEN, {0, 1}});
  ok("assign_faces_bulk", {{"faceIds", json::array()}, {"subjectId", ANNA}});  // brings p1, p2 up to date
  ok("assign_faces_bulk", {{"faceIds", json::array()}, {"subjectId", BEN}});
  ASSERT_EQ(people_text("p2"), "People: Anna, Ben");

  auto cover_of = [&](const std::string& id) {
    for (const auto& s : ok("list_subjects", json::object()))
      if (s["id"] == id) return s["cover_face_id"];
    return json("no such subject");
  };
  // The stored cover is reported as it is; clearing it brings back the widest face.
  struct CoverCase {
    json args;
    json want;
  } covers[] = {
      {{{"subjectId", ANNA}, {"faceId", fid(3)}}, fid(3)},
      {{{"subjectId", ANNA}, {"faceId", nullptr}}, fid(2)},
      {{{"subjectId", ANNA}, {"faceId", "00000000000000ff"}}, "00000000000000ff"},
      {{{"subjectId", ANNA}}, fid(2)},
  };
  for (const auto& c : covers) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(invoke_raw("set_subject_cover", c.args.dump()), R"({"ok":null})");
    EXPECT_EQ(cover_of(ANNA), c.want);
  }

  // Unknown subjects are refused, and nothing changes.
  struct Refusal {
    const char* command;
    json args;
  } refusals[] = {
      {"set_subject_cover", {{"subjectId", "nobody"}, {"faceId", fid(1)}}},
      {"rename_subject", {{"subjectId", "nobody"}, {"name", "x"}}},
      {"delete_subject", {{"subjectId", "nobody"}}},
      {"reject_subject_for_faces", {{"faceIds", json::array({fid(1)})}, {"subjectId", "nobody"}}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error(c.command, c.args), "subject not found");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_rejections"), 0);
  EXPECT_EQ(error("set_subject_cover", {{"subjectId", ANNA}, {"faceId", 3}}),
            "invalid args `faceId` for command `set_subject_cover`: invalid type: integer `3`, expected a string");

  // A rename is stored as typed and reaches every item of the subject.
  EXPECT_EQ(invoke_raw("rename_subject", json{{"subjectId", ANNA}, {"name", "Annie "}}.dump()), R"({"ok":null})");
  EXPECT_EQ(people_text("p1"), "People: Annie ");
  EXPECT_EQ(people_text("p2"), "People: Annie , Ben");
  EXPECT_TRUE(found("Anna").empty());
  EXPECT_EQ(found("Annie").size(), 2u);

  // Rejections: kept once per pair, the face keeps its subject, and once it
  // is taken off, propagation never gives it back.
  const json rejection = {{"faceIds", {fid(2), fid(2)}}, {"subjectId", ANNA}};
  EXPECT_EQ(invoke_raw("reject_subject_for_faces", rejection.dump()), R"({"ok":null})");
  EXPECT_EQ(invoke_raw("reject_subject_for_faces", rejection.dump()), R"({"ok":null})");
  EXPECT_EQ(ok("reject_subject_for_faces", {{"faceIds", json::array()}, {"subjectId", ANNA}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_rejections"), 1);
  EXPECT_EQ(state(fid(2)).subject, ANNA);
  ok("unassign_face", {{"faceId", fid(2)}});
  EXPECT_EQ(ok("assign_faces_bulk", {{"faceIds", json::array()}, {"subjectId", ANNA}}), 0);
  EXPECT_EQ(state(fid(2)).subject, std::nullopt);
  sql("UPDATE faces SET subject_id = '" + std::string(ANNA) + "', auto_tagged = 1 WHERE id = '" + fid(2) + "'");

  // Deleting Ben: his faces become unassigned (auto-tagged marks kept), his
  // name leaves every item, Anna's stays.
  sql("UPDATE faces SET auto_tagged = 1 WHERE id = '" + fid(4) + "'");
  EXPECT_EQ(invoke_raw("delete_subject", json{{"subjectId", BEN}}.dump()), R"({"ok":null})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects WHERE id = '" + std::string(BEN) + "'"), 0);
  EXPECT_EQ(state(fid(3)), (FaceState{std::nullopt, false, false}));
  EXPECT_EQ(state(fid(4)), (FaceState{std::nullopt, true, false}));
  EXPECT_EQ(people_text("p2"), "People: Annie ");
  EXPECT_EQ(people_text("p3"), std::nullopt);
  EXPECT_TRUE(found("Ben").empty());
  // A subject without faces goes as well; the rejection rows stay.
  subject("5000000000000003", "Cleo");
  EXPECT_EQ(ok("delete_subject", {{"subjectId", "5000000000000003"}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_rejections"), 1);
}

TEST_F(PeopleCommandsServe, FaceCropsInParallel) {
  // Five photos with one face each, no crop on disk yet.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    const fs::path ppm = media.path() / ("p" + std::to_string(i) + ".ppm");
    const fs::path png = media.path() / ("p" + std::to_string(i) + ".png");
    testing::write_ppm(ppm, 400, 300, std::vector<testing::Rgb>(400 * 300, {20 * i, 160, 90}));
    testing::run_tool({"convert", ppm.string(), "PNG24:" + png.string()});
    item("photo" + std::to_string(i), png.string());
    face({fid(30 + i), "photo" + std::to_string(i), std::nullopt});
    ids.push_back(fid(30 + i));
  }
  std::vector<std::future<json>> calls;
  for (const auto& id : ids)
    calls.push_back(std::async(std::launch::async, [this, id] { return invoke("face_thumb", {{"faceId", id}}); }));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const json r = calls[i].get();
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"], (thumbs_dir() / ("face-" + ids[i] + ".jpg")).string());
    const auto px = testing::read_pixels(r["ok"].get<std::string>());
    EXPECT_EQ(px.width, 256);
    EXPECT_EQ(px.height, 256);
  }
  // Ids that are no plain file-name part are never looked up.
  for (const char* id : {"../x", "..", "a/b", "0000000000000030/..", "C:x"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error("face_thumb", {{"faceId", id}}), "face not found");
  }
}

}  // namespace
}  // namespace tessiva
