// Creating subjects and assigning faces. The writes of one command (the new
// subject, the chosen faces, the faces propagation tags) commit together or
// not at all; the item refresh follows the commit, since it writes through
// connections of its own and may wait for the local AI engine.
#include "app/people/face_assignment.h"

#include <optional>
#include <utility>

#include "app/base/clock.h"
#include "app/people/people_text.h"
#include "app/people/subject_match.h"
#include "app/people/subjects.h"

namespace tessiva::app {

// Carries out the commands that create a subject from faces, give faces to a subject or take one
// off. Each command opens its own catalog connection, makes its changes inside a write
// transaction, and copies out the item ids it will need before committing. Those ids then go to
// refresh_items. A refresh error is returned as the command's error although the commit stands, so
// a failed reply does not prove that nothing was written.
Result<void> require_subject(core::Catalog& cat, const std::string& subject_id) {
  TRY_ASSIGN(found, cat.subject_exists(subject_id));
  if (!*found) return Error::message("subject not found");
  return Ok();
}

Result<void> refresh_items(AppState& st, const std::vector<std::string>& item_ids) {
  for (const auto& id : item_ids) {
    // Items before the failing one are already refreshed, and the ones after it keep their old
    // text.
    if (auto r = resync_item_text(st, id); !r) return r.error();
  }
  return Ok();
}

Result<core::SubjectKind> parse_kind_argument(const std::string& text) {
  auto kind = core::parse_subject_kind(text);
  if (!kind) return Error::message("unknown subject kind: " + text);
  return *kind;
}

namespace {

// {"subject": ..., "tagged_count": n}
JsonText create_result(const core::SubjectRow& subject, uint64_t tagged) {
  JsonWriter w;
  w.begin_object().key("subject");
  serialize_subject(subject, w);
  w.key("tagged_count").u64(tagged).end_object();
  return w.take();
}

Result<JsonText> create_subject_from(AppState& st, const std::vector<std::string>& face_ids,
                                     const std::string& kind_text, const std::string& name) {
  TRY_ASSIGN(cat, open_catalog(st));
  // Parsed before the transaction opens, so an unknown kind returns without creating a subject.
  TRY_ASSIGN(kind, parse_kind_argument(kind_text));
  // These outlive the block below because the refresh and the reply need them once the transaction
  // object is gone.
  std::string subject_id;
  uint64_t tagged = 0;
  std::vector<std::string> items;
  {
    TRY_ASSIGN(tx, cat->begin_write());
    TRY_ASSIGN(id, cat->create_subject(*kind, name, now_unix()));
    subject_id = std::move(*id);
    // The chosen faces are assigned before propagation, since they are what its look-alikes are
    // sought for; the new subject has no others.
    if (auto r = cat->assign_faces(face_ids, subject_id, false); !r) return r.error();
    TRY_ASSIGN(count, propagate_subject(*cat, subject_id));
    tagged = *count;
    // Listed after propagation, so that items whose faces were only just tagged are refreshed too.
    TRY_ASSIGN(listed, cat->subject_item_ids(subject_id));
    items = std::move(*listed);
    if (auto c = tx->commit(); !c) return c.error();
  }
  if (auto r = refresh_items(st, items); !r) return r.error();
  // The row is read back after the refresh and found by id. If the subject has disappeared by
  // then, the command ends with the error below.
  TRY_ASSIGN(subjects, cat->list_subjects());
  for (const auto& s : *subjects)
    if (s.id == subject_id) return create_result(s, tagged);
  return Error::message("subject not found after creation");
}

Result<JsonText> create_subject_from_faces_command(AppState& st, const Args& args) {
  return create_subject_from(st, args.texts("faceIds"), args.text("kind"), args.text("name"));
}

Result<JsonText> create_subject_from_face_command(AppState& st, const Args& args) {
  // A one-element list takes the same route as the bulk form, so a single face also triggers
  // propagation.
  return create_subject_from(st, {args.text("faceId")}, args.text("kind"), args.text("name"));
}

Result<JsonText> assign_faces_bulk_command(AppState& st, const Args& args) {
  const std::string& subject_id = args.text("subjectId");
  TRY_ASSIGN(cat, open_catalog(st));
  uint64_t tagged = 0;
  std::vector<std::string> items;
  {
    TRY_ASSIGN(tx, cat->begin_write());
    if (auto r = require_subject(*cat, subject_id); !r) return r.error();
    if (auto r = cat->assign_faces(args.texts("faceIds"), subject_id, false); !r) return r.error();
    TRY_ASSIGN(count, propagate_subject(*cat, subject_id));
    tagged = *count;
    // Covers all the subject's items, not just those of the chosen faces, because propagation may
    // have tagged faces elsewhere.
    TRY_ASSIGN(listed, cat->subject_item_ids(subject_id));
    items = std::move(*listed);
    if (auto c = tx->commit(); !c) return c.error();
  }
  if (auto r = refresh_items(st, items); !r) return r.error();
  // The reply is the count propagate_subject returned; the chosen faces are not added to it here.
  return json_count(tagged);
}

// Gives one face to `subject_id`, or takes it off (none); then refreshes the
// face's item. "face not found" / "subject not found" before any write.
Result<JsonText> set_face_subject(AppState& st, const std::string& face_id,
                                  const std::optional<std::string>& subject_id) {
  TRY_ASSIGN(cat, open_catalog(st));
  std::string item_id;
  {
    TRY_ASSIGN(tx, cat->begin_write());
    TRY_ASSIGN(face, cat->get_face(face_id));
    if (!*face) return Error::message("face not found");
    // Copied out of the row because the refresh runs after the block, where the face is no longer
    // in scope.
    item_id = (*face)->item_id;
    // Taking a face off has no subject to look up, so the check applies to assignment alone.
    if (subject_id) {
      if (auto r = require_subject(*cat, *subject_id); !r) return r.error();
    }
    if (auto r = cat->assign_faces({face_id}, subject_id, false); !r) return r.error();
    if (auto c = tx->commit(); !c) return c.error();
  }
  // There is no propagation on this route, so the face's own item is the only one to refresh.
  if (auto r = refresh_items(st, {item_id}); !r) return r.error();
  return json_null();
}

Result<JsonText> assign_face_to_subject_command(AppState& st, const Args& args) {
  return set_face_subject(st, args.text("faceId"), args.text("subjectId"));
}

// Passing none clears the subject; the item is still refreshed, so its text stops reflecting the
// old assignment.
Result<JsonText> unassign_face_command(AppState& st, const Args& args) {
  return set_face_subject(st, args.text("faceId"), std::nullopt);
}

}  // namespace

void register_face_assignment_commands(CommandRegistry& r) {
  r.add("create_subject_from_faces", &create_subject_from_faces_command);
  r.add("create_subject_from_face", &create_subject_from_face_command);
  r.add("assign_faces_bulk", &assign_faces_bulk_command);
  r.add("assign_face_to_subject", &assign_face_to_subject_command);
  r.add("unassign_face", &unassign_face_command);
}

}  // namespace tessiva::app
