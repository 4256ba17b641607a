// Forgetting everything the people views know: every face, region, subject and
// rejection, the people text of every item and the names in the full-text
// index and in the items' text embeddings. A running enrichment run is stopped
// first so it cannot write faces of the old state back. Cached crop files
// stay; the library itself is reset in app/library/upkeep.h.
#pragma once

#include <chrono>

#include "app/runtime/dispatch.h"
#include "core/result.h"

namespace tessiva::app {

// Stops a running enrichment run and keeps any run from working until the
// reset is over (AppState::stop_enrichment_for_reset, waiting up to
// `stop_wait`; "enrichment is still running; nothing was reset" when the run
// does not stop; with no run the cancel flag is left alone). Then, in one
// transaction:
// deletes the text embeddings of the items whose people text names someone
// (the next back-fill rebuilds them without the names), empties
// face_rejections, faces and subjects, clears every people text, rebuilds
// every full-text row and marks every photo as not scanned for faces, so the
// next face scan finds its faces again. Errors: the catalog's text (nothing
// changed). No run starts writing while the reset works. Command threads.
Result<void> reset_people(AppState& st, std::chrono::milliseconds stop_wait = RESET_STOP_WAIT);

// reset_people. Command pool.
void register_people_reset_commands(CommandRegistry& r);

}  // namespace tessiva::app
