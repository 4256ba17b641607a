// Naming and correcting faces: creating a subject from chosen faces or
// regions, giving faces to a subject (with or without propagation to their
// look-alikes) and taking a face off its subject. Every command's catalog
// changes land in one transaction; then each affected item's people text and
// search vector are refreshed, one item after another. Subject edits live in
// subject_edits.h, matching and propagation in subject_match.h.
#pragma once

#include <string>
#include <vector>

#include "app/runtime/dispatch.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

// ---- Helpers shared by the commands that write (caller's connection)

// Error "subject not found" when no subject has the id, so nothing is ever
// written for a subject that does not exist. Errors: also the catalog's text.
Result<void> require_subject(core::Catalog& cat, const std::string& subject_id);

// resync_item_text for each item in order, one after another; the first error
// ends the run. Command threads.
Result<void> refresh_items(AppState& st, const std::vector<std::string>& item_ids);

// The subject kind of its exact text; "unknown subject kind: " + text otherwise.
Result<core::SubjectKind> parse_kind_argument(const std::string& text);

// create_subject_from_faces, create_subject_from_face, assign_faces_bulk,
// assign_face_to_subject, unassign_face. Command pool.
void register_face_assignment_commands(CommandRegistry& r);

}  // namespace tessiva::app
