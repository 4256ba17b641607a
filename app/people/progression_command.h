// The command that replies with a subject's progression. The build (days,
// frames, progress events) belongs to progression.h; this only runs it and
// writes the frames as JSON.
#pragma once

#include "app/runtime/dispatch.h"

namespace tessiva::app {

// subject_progression {subjectId} -> [{"face_id","item_id","unix","path"}, …],
// oldest first, at most 240 frames ("[]" for an unknown subject or one without
// dated faces), with "progression:progress" {"done","total"} after each day.
// Errors: build_progression's texts, verbatim. Command pool.
void register_progression_commands(CommandRegistry& r);

}  // namespace tessiva::app
