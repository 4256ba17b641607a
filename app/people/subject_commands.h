// Commands over the faces of subjects: the subject names of given faces and the
// recheck of faces that were tagged automatically.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/runtime/dispatch.h"
#include "core/catalog.h"

namespace tessiva::app {

inline constexpr float RECHECK_MIN_SIMILARITY = 0.45f;

// The faces auto-tagged to a subject whose best similarity to its hand-assigned
// faces is below RECHECK_MIN_SIMILARITY, lowest first.
std::vector<std::pair<std::string, float>> recheck_faces(const std::vector<core::FaceRow>& faces);

// face_subject_names, recheck_subject_faces.
void register_subject_face_commands(CommandRegistry& r);

}  // namespace tessiva::app
