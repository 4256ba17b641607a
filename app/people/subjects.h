// The JSON form of a subject as replies carry it. Matching subjects by
// appearance belongs to subject_match.h.
#pragma once

#include "app/base/json_writer.h"
#include "core/catalog.h"

namespace tessiva::app {

// {"id","kind","name","cover_face_id","created_unix","face_count","has_face_examples"}
void serialize_subject(const core::SubjectRow& s, JsonWriter& w);

}  // namespace tessiva::app
