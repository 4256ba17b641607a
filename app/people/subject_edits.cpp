// Subject edits: covers, names, deletion and rejections.
#include "app/people/subject_edits.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/people/face_assignment.h"

namespace tessiva::app {

namespace {

// "subject not found" when an edit matched no subject, so nothing was written.
Result<void> found_or_error(const Result<bool>& changed) {
  if (!changed) return changed.error();
  if (!*changed) return Error::message("subject not found");
  return Ok();
}

Result<JsonText> set_subject_cover_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // The cover is part of no item's text: nothing to refresh.
  if (auto r = found_or_error(cat->set_subject_cover(args.text("subjectId"), args.opt_text("faceId"))); !r)
    return r.error();
  return json_null();
}

Result<JsonText> rename_subject_command(AppState& st, const Args& args) {
  const std::string& subject_id = args.text("subjectId");
  TRY_ASSIGN(cat, open_catalog(st));
  std::vector<std::string> items;
  {
    // The new name and the marks of the items still showing the old one commit
    // together, so a crash before the refresh ends is finished at start-up.
    TRY_ASSIGN(tx, cat->begin_write());
    if (auto r = found_or_error(cat->rename_subject(subject_id, args.text("name"))); !r) return r.error();
    TRY_ASSIGN(listed, cat->subject_item_ids(subject_id));
    items = std::move(*listed);
    if (auto r = cat->mark_people_text_stale(items); !r) return r.error();
    if (auto c = tx->commit(); !c) return c.error();
  }
  if (auto r = refresh_items(st, items); !r) return r.error();
  return json_null();
}

Result<JsonText> delete_subject_command(AppState& st, const Args& args) {
  const std::string& subject_id = args.text("subjectId");
  TRY_ASSIGN(cat, open_catalog(st));
  std::vector<std::string> items;
  {
    // The faces leave the subject and the subject row goes together: never a
    // subject left without its faces by a failure half-way.
    TRY_ASSIGN(tx, cat->begin_write());
    if (auto r = require_subject(*cat, subject_id); !r) return r.error();
    // Listed before the faces leave: these items' people text still names it.
    TRY_ASSIGN(listed, cat->subject_item_ids(subject_id));
    items = std::move(*listed);
    if (auto r = cat->unassign_and_delete_subject(subject_id); !r) return r.error();
    if (auto r = cat->mark_people_text_stale(items); !r) return r.error();
    if (auto c = tx->commit(); !c) return c.error();
  }
  if (auto r = refresh_items(st, items); !r) return r.error();
  return json_null();
}

Result<JsonText> reject_subject_for_faces_command(AppState& st, const Args& args) {
  const std::string& subject_id = args.text("subjectId");
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(tx, cat->begin_write());
  if (auto r = require_subject(*cat, subject_id); !r) return r.error();
  if (auto r = cat->reject_faces_for_subject(args.texts("faceIds"), subject_id); !r) return r.error();
  if (auto c = tx->commit(); !c) return c.error();
  return json_null();
}

}  // namespace

void register_subject_edit_commands(CommandRegistry& r) {
  r.add("set_subject_cover", &set_subject_cover_command);
  r.add("rename_subject", &rename_subject_command);
  r.add("delete_subject", &delete_subject_command);
  r.add("reject_subject_for_faces", &reject_subject_for_faces_command);
}

}  // namespace tessiva::app
