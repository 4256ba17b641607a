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

// ignore_faces, restore_faces, delete_faces. Command pool.
void register_face_visibility_commands(CommandRegistry& r);

}  // namespace tessiva::app
