// The face record: how one face or region reaches the page (its box, score,
// kind, subject and name, but never its vector), the list reply that carries
// many, and the subject-name map that names them. Loading the rows belongs to
// the catalog; the commands that send records to people_listings.h and others.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/base/json_writer.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

// Subject id -> subject name, for every subject of the catalog.
using SubjectNames = std::unordered_map<std::string, std::string>;

struct FaceRecord {
  std::string id;
  std::string item_id;
  float x = 0, y = 0, w = 0, h = 0;  // box, in pixels of the image it was found in
  float det_score = 0;
  std::string embed_kind;                   // "face" or "region"
  std::optional<std::string> subject_id;    // kept even when no subject has it
  std::optional<std::string> subject_name;  // none without a subject or a known one
  bool auto_tagged = false;
  std::optional<double> ts_secs;  // seconds into a video; none for photos

  // Takes the row (its vector is dropped) and looks its subject up in `names`.
  static FaceRecord from_row(core::FaceRow row, const SubjectNames& names);
};

// Every subject's name, from one query of the subjects table. Errors: the
// catalog's text.
// Caller's connection.
Result<SubjectNames> subjects_by_id(core::Catalog& cat);

// One record as a compact object with the keys in declaration order; floats in
// their shortest form (120.0), a float that is not finite as null.
void write_face_record(const FaceRecord& r, JsonWriter& w);

// The rows as records, in order; the rows are consumed.
std::vector<FaceRecord> face_records(std::vector<core::FaceRow> rows, const SubjectNames& names);

// The list reply: a JSON array of records, "[]" when empty.
JsonText json_response_face_list(const std::vector<FaceRecord>& records);

}  // namespace tessiva::app
