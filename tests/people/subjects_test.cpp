// The album and subject records as replies carry them.
#include "app/people/subjects.h"

#include <gtest/gtest.h>

#include "app/library/albums.h"

namespace tessiva::app {
namespace {

// Each record is compared as its whole JSON text, so the member order, the escaped quotes in the
// album name and the null written for an unset optional are all part of what is checked.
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
  // The same subject goes into one array twice, first with its optional and counters unset, then
  // filled in, so the expected text also fixes the comma between two records.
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
