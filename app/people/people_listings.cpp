// Subject and face listings. Each opens its own catalog, loads the rows, then
// builds the subject-name map once, so a name costs one lookup per row.
#include "app/people/people_listings.h"

#include <utility>

#include "app/people/subjects.h"

namespace tessiva::app {

std::vector<FaceRecord> face_records_for_item(std::vector<core::FaceRow> rows, const SubjectNames& names) {
  std::vector<FaceRecord> out;
  out.reserve(rows.size());
  for (auto& row : rows)
    if (!row.ignored) out.push_back(FaceRecord::from_row(std::move(row), names));
  return out;
}

namespace {

// Rows, then names, then records.
Result<JsonText> face_list_reply(core::Catalog& cat, Result<std::vector<core::FaceRow>> rows) {
  if (!rows) return rows.error();
  TRY_ASSIGN(names, subjects_by_id(cat));
  return json_response_face_list(face_records(std::move(*rows), *names));
}

Result<JsonText> list_subjects_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(subjects, cat->list_subjects());
  JsonWriter w;
  w.begin_array();
  for (const auto& s : *subjects) serialize_subject(s, w);
  w.end_array();
  return w.take();
}

Result<JsonText> faces_of_subject_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  return face_list_reply(*cat, cat->faces_of_subject(args.text("subjectId")));
}

Result<JsonText> ignored_faces_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  return face_list_reply(*cat, cat->ignored_faces());
}

Result<JsonText> faces_for_item_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(rows, cat->faces_of_item(args.text("itemId")));
  TRY_ASSIGN(names, subjects_by_id(*cat));
  return json_response_face_list(face_records_for_item(std::move(*rows), *names));
}

Result<JsonText> list_unassigned_faces_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // Newest first and cut to the limit by the query itself: the pool may hold
  // a hundred thousand faces, and only `limit` of them are sent.
  return face_list_reply(*cat, cat->newest_unassigned_faces_of_kind("face", args.count("limit")));
}

}  // namespace

void register_people_listing_commands(CommandRegistry& r) {
  r.add("list_subjects", &list_subjects_command);
  r.add("faces_of_subject", &faces_of_subject_command);
  r.add("ignored_faces", &ignored_faces_command);
  r.add("faces_for_item", &faces_for_item_command);
  r.add("list_unassigned_faces", &list_unassigned_faces_command);
}

}  // namespace tessiva::app
