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

// How long the reset waits for a running enrichment run to stop.
inline constexpr std::chrono::milliseconds PEOPLE_RESET_STOP_WAIT{30'000};

// Asks a running enrichment run to stop and waits up to `stop_wait` for it to
// let go ("enrichment is still running; nothing was reset" when it does not;
// with no run the cancel flag is left alone). Then, in one transaction:
// deletes the text embeddings of the items whose people text names someone
// (the next back-fill rebuilds them without the names), empties
// face_rejections, faces and subjects, clears every people text, rebuilds
// every full-text row and marks every photo as not scanned for faces, so the
// next face scan finds its faces again. Errors: the catalog's text (nothing
// changed). No run starts writing while the reset works. Command threads.
Result<void> reset_people(AppState& st, std::chrono::milliseconds stop_wait = PEOPLE_RESET_STOP_WAIT);

// reset_people. Command pool.
void register_people_reset_commands(CommandRegistry& r);

}  // namespace tessiva::app
