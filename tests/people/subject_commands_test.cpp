// The people commands on faces: the recheck of auto-tagged faces and the names
// of the subjects that faces belong to.
#include "app/people/subject_commands.h"

#include <gtest/gtest.h>

#include "app/runtime/dispatch.h"
#include "support/library.h"

namespace tessiva::app {
namespace {

using tessiva::testing::Library;
using tessiva::testing::reply;

core::FaceRow face(const std::string& id, std::vector<float> vec, bool auto_tagged,
                   core::EmbedKind kind = core::EmbedKind::Face) {
  core::FaceRow f;
  f.id = id;
  f.item_id = "item";
  f.subject_id = "subj";
  f.w = 100;
  f.h = 100;
  f.embed_kind = kind;
  f.vec = std::move(vec);
  f.auto_tagged = auto_tagged;
  return f;
}

TEST(RecheckFaces, ReportsWeakAutoTagsLowestFirst) {
  // References A = (1,0,0) and B = (0,0,1); candidates measured against both.
  const std::vector<float> A = {1, 0, 0}, B = {0, 0, 1};
  std::vector<core::FaceRow> faces = {
      face("a", A, false),
      face("c", {0.62f, 0.7846f, 0}, true),  // 0.62 with A: kept
      face("b", B, false),
      face("d", {0.30f, 0.8613f, 0.41f}, true),             // best 0.41 (with B)
      face("e", {0.10f, 0.8920f, 0.44f}, true),             // best 0.44
      face("r", {0, 1, 0}, true, core::EmbedKind::Region),  // regions take no part
      face("x", {1, 0}, true),                              // other length: best 0
  };
  const auto got = recheck_faces(faces);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "x");
  EXPECT_EQ(got[0].second, 0.0f);
  EXPECT_EQ(got[1].first, "d");
  EXPECT_EQ(got[2].first, "e");
  EXPECT_LT(got[1].second, got[2].second);
  // Fewer than two hand-assigned faces: nothing to judge by.
  EXPECT_TRUE(recheck_faces({face("a", A, false), face("d", {0, 1, 0}, true)}).empty());
}

TEST(FaceSubjectNames, ObjectOfNamedFaces) {
  Library lib;
  EXPECT_EQ(reply(*lib.st, "face_subject_names", R"({"faceIds":[]})"), "{}");
  auto cat = lib.cat();
  auto subj = cat.create_subject(core::SubjectKind::Human, "Ada \"A\"", 1);
  ASSERT_TRUE(subj.ok());
  auto f = face("0123456789abcdef", {1, 0}, false);
  f.subject_id = *subj;
  ASSERT_TRUE(cat.put_face(f).ok());
  EXPECT_EQ(
      reply(*lib.st, "face_subject_names", R"({"faceIds":["0123456789abcdef","0123456789abcdef","ffffffffffffffff"]})"),
      R"({"0123456789abcdef":"Ada \"A\""})");
}

}  // namespace
}  // namespace tessiva::app
