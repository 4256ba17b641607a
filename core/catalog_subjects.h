// The subjects store (core/catalog_subjects.cpp): the people, pets and
// objects the user named, and the marks of the items whose people text must
// be rebuilt after a subject change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tessiva::core {

enum class SubjectKind { Human, Pet, Object };
const char* to_text(SubjectKind k);
Result<SubjectKind> parse_subject_kind(std::string_view s);  // "unknown subject kind tag: {}"

// One subject with its statistics.
struct SubjectRow {
  std::string id;  // 16 hex digits
  SubjectKind kind = SubjectKind::Human;
  std::string name;
  int64_t created_unix = 0;
  int64_t face_count = 0;                    // rows of any kind carrying the subject
  std::optional<std::string> cover_face_id;  // stored cover, else its widest row
  bool has_face_examples = false;            // at least one row of kind face
};

}  // namespace tessiva::core
