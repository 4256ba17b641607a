// The subject record.
#include "app/people/subjects.h"

namespace tessiva::app {

// Writes one subject as a single JSON object into the caller's writer and takes no text from it,
// so subjects can be nested in larger replies.
void serialize_subject(const core::SubjectRow& s, JsonWriter& w) {
  w.begin_object();
  w.key("id").str(s.id);
  w.key("kind").str(core::to_text(s.kind));
  w.key("name").str(s.name);
  w.key("cover_face_id").opt_str(s.cover_face_id);
  w.key("created_unix").i64(s.created_unix);
  w.key("face_count").i64(s.face_count);
  w.key("has_face_examples").boolean(s.has_face_examples);
  w.end_object();
}

}  // namespace tessiva::app
