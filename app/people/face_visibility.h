// Whether a face or region stays in the people views: hiding chosen faces
// (they leave their subject), showing hidden ones again, and deleting face rows
// for good together with their cached crops. Hidden faces are never offered to
// name, review or propagate to; bringing look-alikes back is matching's work.
#pragma once

#include <string>
#include <vector>

#include "app/runtime/dispatch.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

// The one statement that hides (?1 = 1: the face also leaves its subject) or
// shows (?1 = 0: the subject is left as it is) the face ?2. The auto-tagged and
// verified marks are not touched.
inline constexpr const char* SET_FACE_IGNORED_SQL =
    "UPDATE faces SET ignored = ?1, subject_id = CASE WHEN ?1 = 1 THEN NULL ELSE subject_id END WHERE id = ?2";

inline constexpr const char* DELETE_FACE_SQL = "DELETE FROM faces WHERE id = ?1";

// Runs SET_FACE_IGNORED_SQL for each id in order on the caller's connection;
// the sum of the rows each run matched (an id listed twice counts twice, an id
// that names no row 0). Errors: the catalog's text at the first failing run
// (the runs before it stay, unless the caller's transaction undoes them).
Result<uint64_t> set_faces_ignored(core::Catalog& cat, const std::vector<std::string>& face_ids, bool hidden);

// ignore_faces, restore_faces, delete_faces. Command pool.
void register_face_visibility_commands(CommandRegistry& r);

}  // namespace tessiva::app
