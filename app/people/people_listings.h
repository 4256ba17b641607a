// The read-only people commands: the subjects, and the faces and regions of a
// subject, of an item, of the hidden set and of the unnamed pool, each as face
// records. None writes, starts an engine or takes a permit. Crops of faces are
// served by the media cache (face_thumb).
#pragma once

#include <vector>

#include "app/people/face_record.h"
#include "app/runtime/dispatch.h"

namespace tessiva::app {

// The item's rows as records, hidden rows (faces and regions) left out. Pure.
std::vector<FaceRecord> face_records_for_item(std::vector<core::FaceRow> rows, const SubjectNames& names);

// list_subjects, faces_of_subject, ignored_faces, faces_for_item,
// list_unassigned_faces. Command pool.
void register_people_listing_commands(CommandRegistry& r);

}  // namespace tessiva::app
