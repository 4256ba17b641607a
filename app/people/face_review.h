// Faces offered to the user for confirmation: the review queue of unnamed
// faces with the known subject each most resembles, the look-alikes of one
// subject just below the automatic-tagging threshold, and the return of
// hidden faces that resemble a known subject. Scores come from the stored
// vectors only (subject_match.h); naming, rejecting and hiding the offered
// faces belong to face_assignment.h and subject_edits.h.
#pragma once

#include "app/people/subject_match.h"
#include "app/runtime/dispatch.h"

namespace tessiva::app {

// The lowest score at which a face of the review queue gets a guess, and at
// which a hidden face is shown again.
inline constexpr float REVIEW_MATCH_MIN = 0.45f;

// Scores from `low` (included) to `high` (excluded).
struct ScoreWindow {
  float low = 0;
  float high = 0;
};
// The suggestions of a subject: likely look-alikes that propagation would not
// tag by itself (the upper ends are its thresholds).
inline constexpr ScoreWindow SUGGEST_FACE_WINDOW{0.45f, FACE_MATCH_MIN};
inline constexpr ScoreWindow SUGGEST_REGION_WINDOW{0.61f, REGION_MATCH_MIN};

// face_review_queue {limit}: {"total": unnamed visible faces, "items": the
// first `limit` of [{"face", "subject" (or null), "score"}]}, guessed faces
// best first, then the rest; ties in catalog order.
// suggestions_for_subject {subjectId, limit}: face records, best first.
// restore_dismissed_lookalikes: the number of hidden faces shown again.
// Command pool.
void register_face_review_commands(CommandRegistry& r);

}  // namespace tessiva::app
