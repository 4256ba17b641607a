// Subject edits: covers, names, deletion and rejections.
#include "app/people/subject_edits.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/people/face_assignment.h"

namespace tessiva::app {

namespace {

// Runs a one-row update of `subjects` (?1 the value, ?2 the subject id);
// "subject not found" when it matched no row, so nothing was written.
Result<void> update_subject(core::Catalog& cat, const char* sql, const std::optional<std::string>& value,
                            const std::string& subject_id) {
  if (auto r = cat.db().run(sql, value, subject_id); !r) return r.error();
  if (cat.db().changes() == 0) return Error::message("subject not found");
  return Ok();
}

Result<JsonText> set_subject_cover_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // The cover is part of no item's text: nothing to refresh.
  if (auto r = update_subject(*cat, "UPDATE subjects SET cover_face_id = ?1 WHERE id = ?2", args.opt_text("faceId"),
                              args.text("subjectId"));
      !r)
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
    TRY_ASSIGN(tx, core::Transaction::begin(cat->db(), "IMMEDIATE"));
    if (auto r = update_subject(*cat, "UPDATE subjects SET name = ?1 WHERE id = ?2", args.text("name"), subject_id);
        !r)
      return r.error();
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
    TRY_ASSIGN(tx, core::Transaction::begin(cat->db(), "IMMEDIATE"));
    if (auto r = require_subject(*cat, subject_id); !r) return r.error();
    // Listed before the faces leave: these items' people text still names it.
    TRY_ASSIGN(listed, cat->subject_item_ids(subject_id));
    items = std::move(*listed);
    if (auto r = cat->db().run("UPDATE faces SET subject_id = NULL WHERE subject_id = ?1", subject_id); !r)
      return r.error();
    if (auto r = cat->db().run("DELETE FROM subjects WHERE id = ?1", subject_id); !r) return r.error();
    if (auto r = cat->mark_people_text_stale(items); !r) return r.error();
    if (auto c = tx->commit(); !c) return c.error();
  }
  if (auto r = refresh_items(st, items); !r) return r.error();
  return json_null();
}

Result<JsonText> reject_subject_for_faces_command(AppState& st, const Args& args) {
  const std::string& subject_id = args.text("subjectId");
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(tx, core::Transaction::begin(cat->db(), "IMMEDIATE"));
  if (auto r = require_subject(*cat, subject_id); !r) return r.error();
  TRY_ASSIGN(insert, cat->db().prepare("INSERT OR IGNORE INTO face_rejections (face_id, subject_id) VALUES (?1, ?2)"));
  for (const auto& face_id : args.texts("faceIds")) {
    insert->reset();
    if (auto b = insert->bind_all(face_id, subject_id); !b) return b.error();
    if (auto r = insert->run(); !r) return r.error();
  }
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
