// Matching faces to subjects' reference pools, and the album and subject
// records as replies carry them.
#include "app/people/subjects.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/library/albums.h"

namespace tessiva::app {
namespace {

core::vector::Labelled lv(const char* id, std::vector<float> v) { return {id, std::move(v)}; }

SubjectPool pool(const char* id, const char* kind, std::vector<core::vector::Labelled> refs) {
  SubjectPool p;
  p.subject.id = id;
  p.subject.name = std::string("name of ") + id;
  p.refs = std::move(refs);
  p.embed_kind = kind;
  return p;
}

TEST(ClusterMatch, PoolsKindsRejectionsAndScores) {
  // Unit vectors at known cosines from (1, 0): cos = x.
  auto at = [](float c) { return std::vector<float>{c, std::sqrt(1 - c * c)}; };
  const std::vector<SubjectPool> pools = {
      pool("s_face", "face", {lv("r1", {1, 0})}),     pool("s_region", "region", {lv("r2", {1, 0})}),
      pool("s_rejected", "face", {lv("r3", {1, 0})}), pool("s_empty", "face", {}),
      pool("s_far", "face", {lv("r4", {-1, 0})}),
  };
  const std::vector<core::vector::Labelled> faces = {lv("f_a", at(0.5f)), lv("f_b", at(0.7f)), lv("f_c", at(0.2f))};
  const std::set<std::pair<std::string, std::string>> rejected = {
      {"f_a", "s_rejected"}, {"f_b", "s_rejected"}, {"f_c", "s_rejected"}};

  const auto out = match_faces_to_subjects(pools, faces, "face", rejected, 0.45f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].subject.id, "s_face");
  EXPECT_EQ(out[0].face_ids, (std::vector<std::string>{"f_a", "f_b"}));
  EXPECT_NEAR(out[0].score, 0.7f, 1e-6);

  // A region cluster never meets face pools.
  const auto regions = match_faces_to_subjects(pools, faces, "region", {}, 0.61f);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].subject.id, "s_region");
  EXPECT_EQ(regions[0].face_ids, (std::vector<std::string>{"f_b"}));
}

TEST(RecordJson, AlbumAndSubject) {
  core::AlbumRow a;
  a.id = "alb_0123456789abcdef";
  a.name = "Trip \"A\"";
  a.created_unix = 1700000000;
  JsonWriter w;
  serialize_album(a, w);
  EXPECT_EQ(w.text(), R"({"id":"alb_0123456789abcdef","name":"Trip \"A\"","created_unix":1700000000,"item_count":0,)"
                      R"("cover_item_id":null,"cover_path":null})");

  core::SubjectRow s;
  s.id = "00000000000000aa";
  s.kind = core::SubjectKind::Pet;
  s.name = "Rex";
  s.created_unix = 5;
  JsonWriter w2;
  w2.begin_array();
  serialize_subject(s, w2);
  s.cover_face_id = "00000000000000bb";
  s.face_count = 3;
  s.has_face_examples = true;
  serialize_subject(s, w2);
  w2.end_array();
  EXPECT_EQ(w2.text(), R"([{"id":"00000000000000aa","kind":"pet","name":"Rex","cover_face_id":null,"created_unix":5,)"
                       R"("face_count":0,"has_face_examples":false},)"
                       R"({"id":"00000000000000aa","kind":"pet","name":"Rex","cover_face_id":"00000000000000bb",)"
                       R"("created_unix":5,"face_count":3,"has_face_examples":true}])");
}

}  // namespace
}  // namespace tessiva::app
