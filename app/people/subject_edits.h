// Edits of one subject: its cover face, its name, its deletion, and the faces
// the user says are not it (rejections, which automatic matching respects).
// Each refuses a subject id that names no subject ("subject not found") before
// it writes; a change of several statements lands in one transaction, and the
// items whose people text names the subject are refreshed afterwards.
// Creating subjects and moving faces live in face_assignment.h.
#pragma once

#include "app/runtime/dispatch.h"

namespace tessiva::app {

// set_subject_cover, rename_subject, delete_subject, reject_subject_for_faces.
// Command pool.
void register_subject_edit_commands(CommandRegistry& r);

}  // namespace tessiva::app
