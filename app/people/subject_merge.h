// Work on the subjects as a whole: merging one subject into another (its faces
// move, it goes, the other is extended to look-alikes) and propagating every
// subject again in name order. The catalog work of a merge lands in one
// transaction; the items are refreshed afterwards. Matching itself lives in
// subject_match.h, the people reset in people_reset.h.
#pragma once

#include <cstdint>
#include <string>

#include "app/runtime/dispatch.h"
#include "core/result.h"

namespace tessiva::app {

// Moves every face and region of `from_id` to `into_id` as the user's choice
// (not auto-tagged, shown), deletes `from_id`, propagates `into_id` and
// refreshes every item of `into_id`. The number propagation tagged (the moved
// faces are not counted). Refused before anything is written: equal ids
// ("cannot merge a subject into itself", the catalog not even opened) and an
// `into_id` that names no subject ("subject not found"). Errors: the catalog's
// text (nothing changed), then the refresh's. Command threads.
Result<uint64_t> merge_subjects(AppState& st, const std::string& from_id, const std::string& into_id);

// Propagates each subject in name order (an earlier name claims a shared
// look-alike first) and refreshes all items of each subject that gained faces.
// The total tagged. Errors: the first failure (earlier subjects' tags stay).
// Command threads.
Result<uint64_t> repropagate_all(AppState& st);

// merge_subjects, repropagate_all. Command pool.
void register_subject_merge_commands(CommandRegistry& r);

}  // namespace tessiva::app
