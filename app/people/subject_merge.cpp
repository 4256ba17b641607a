// Merging subjects and propagating all of them again.
#include "app/people/subject_merge.h"

#include <utility>
#include <vector>

#include "app/people/face_assignment.h"
#include "app/people/subject_match.h"

namespace tessiva::app {

Result<uint64_t> merge_subjects(AppState& st, const std::string& from_id, const std::string& into_id) {
  if (from_id == into_id) return Error::message("cannot merge a subject into itself");
  TRY_ASSIGN(cat, open_catalog(st));
  uint64_t tagged = 0;
  std::vector<std::string> items;
  {
    // The move, the deletion and the propagation commit together: another
    // command never sees faces half moved, and a failure leaves both subjects
    // as they were.
    TRY_ASSIGN(tx, cat->begin_write());
    // Faces moved to an id no subject has would lose their name for good.
    if (auto r = require_subject(*cat, into_id); !r) return r.error();
    TRY_ASSIGN(faces, cat->faces_of_subject(from_id));
    std::vector<std::string> moved;
    moved.reserve(faces->size());
    for (const auto& f : *faces) moved.push_back(f.id);
    if (auto r = cat->assign_faces(moved, into_id, false); !r) return r.error();
    // A face that still names the old subject is taken off, not moved.
    if (auto r = cat->unassign_and_delete_subject(from_id); !r) return r.error();
    TRY_ASSIGN(count, propagate_subject(*cat, into_id));
    tagged = *count;
    // Every item that showed either subject, and those propagation just tagged.
    TRY_ASSIGN(listed, cat->subject_item_ids(into_id));
    items = std::move(*listed);
    // Marked with the move: a crash before the refresh ends leaves the marks
    // for start-up, never the old name searchable for good.
    if (auto r = cat->mark_people_text_stale(items); !r) return r.error();
    if (auto c = tx->commit(); !c) return c.error();
  }
  if (auto r = refresh_items(st, items); !r) return r.error();
  return tagged;
}

Result<uint64_t> repropagate_all(AppState& st) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(subjects, cat->list_subjects());
  uint64_t total = 0;
  for (const auto& s : *subjects) {
    // Faces taken by the subjects before this one are assigned by now and so
    // never candidates here: the name that sorts first wins a shared face.
    TRY_ASSIGN(count, propagate_subject(*cat, s.id));
    if (*count == 0) continue;
    total += *count;
    TRY_ASSIGN(items, cat->subject_item_ids(s.id));
    if (auto r = refresh_items(st, *items); !r) return r.error();
  }
  return total;
}

namespace {

Result<JsonText> merge_subjects_command(AppState& st, const Args& args) {
  TRY_ASSIGN(tagged, merge_subjects(st, args.text("fromId"), args.text("intoId")));
  return json_count(*tagged);
}

Result<JsonText> repropagate_all_command(AppState& st, const Args&) {
  TRY_ASSIGN(tagged, repropagate_all(st));
  return json_count(*tagged);
}

}  // namespace

void register_subject_merge_commands(CommandRegistry& r) {
  r.add("merge_subjects", &merge_subjects_command);
  r.add("repropagate_all", &repropagate_all_command);
}

}  // namespace tessiva::app
