// Face records and their JSON.
#include "app/people/face_record.h"

#include <utility>

namespace tessiva::app {

FaceRecord FaceRecord::from_row(core::FaceRow row, const SubjectNames& names) {
  FaceRecord r;
  r.id = std::move(row.id);
  r.item_id = std::move(row.item_id);
  r.x = row.x;
  r.y = row.y;
  r.w = row.w;
  r.h = row.h;
  r.det_score = row.det_score;
  r.embed_kind = core::to_text(row.embed_kind);
  // This lookup has to come before the move of `subject_id` below, which would leave an
  // unspecified string to search for. An id missing from `names` still reaches the record, only
  // without a name.
  if (row.subject_id) {
    if (auto it = names.find(*row.subject_id); it != names.end()) r.subject_name = it->second;
  }
  r.subject_id = std::move(row.subject_id);
  r.auto_tagged = row.auto_tagged;
  r.ts_secs = row.ts_secs;
  return r;
}

Result<SubjectNames> subjects_by_id(core::Catalog& cat) {
  // Names only: the subjects' counts and covers (list_subjects) would cost a
  // pass over every assigned face for nothing.
  return cat.subject_names();
}

// Writes one complete value, so a caller can put it straight into an open array, as the list reply
// does, or after a key, as the review queue does with "face".
void write_face_record(const FaceRecord& r, JsonWriter& w) {
  w.begin_object();
  w.key("id").str(r.id);
  w.key("item_id").str(r.item_id);
  w.key("x").f32(r.x);
  w.key("y").f32(r.y);
  w.key("w").f32(r.w);
  w.key("h").f32(r.h);
  w.key("det_score").f32(r.det_score);
  w.key("embed_kind").str(r.embed_kind);
  w.key("subject_id").opt_str(r.subject_id);
  w.key("subject_name").opt_str(r.subject_name);
  w.key("auto_tagged").boolean(r.auto_tagged);
  w.key("ts_secs").opt_f64(r.ts_secs);
  w.end_object();
}

std::vector<FaceRecord> face_records(std::vector<core::FaceRow> rows, const SubjectNames& names) {
  std::vector<FaceRecord> out;
  out.reserve(rows.size());
  // Each row is given up to from_row, so its strings move into the record instead of being copied.
  for (auto& row : rows) out.push_back(FaceRecord::from_row(std::move(row), names));
  return out;
}

JsonText json_response_face_list(const std::vector<FaceRecord>& records) {
  JsonWriter w;
  w.begin_array();
  // Order is kept, so a ranking made by the caller survives into the reply.
  for (const auto& r : records) write_face_record(r, w);
  w.end_array();
  return w.take();
}

}  // namespace tessiva::app
