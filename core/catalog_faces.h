// The faces store (core/catalog_faces.cpp): one row per face or region found
// in an item, with its box, its vector and the user's decisions about it
// (subject, hidden, verified, rejections). Face ids become crop file names, so
// only 16 lower-case hex digits are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tessiva::core {

enum class EmbedKind { Face, Region };
const char* to_text(EmbedKind k);
Result<EmbedKind> parse_embed_kind(std::string_view s);  // "unknown embed_kind tag: {}"

inline constexpr const char* FACE_COLUMNS =
    "id, item_id, subject_id, x, y, w, h, det_score, embed_kind, vec, auto_tagged, ignored, verified, "
    "ts_secs, created_unix";

// One stored face or region: the 15 columns of FACE_COLUMNS in order.
struct FaceRow {
  std::string id;
  std::string item_id;
  std::optional<std::string> subject_id;
  float x = 0, y = 0, w = 0, h = 0;
  float det_score = 0;
  EmbedKind embed_kind = EmbedKind::Face;
  std::vector<float> vec;
  bool auto_tagged = false;
  bool ignored = false;
  bool verified = false;
  std::optional<double> ts_secs;
  int64_t created_unix = 0;
};

// The columns of an assigned row that choose a subject's references, read in
// one pass over every assigned row. Views are valid during the call only.
struct AssignedFace {
  std::string_view subject_id;
  float w = 0;  // fraction of the item's width
  EmbedKind embed_kind = EmbedKind::Face;
  bool auto_tagged = false;
  std::string_view vec_bytes;  // little-endian 32-bit floats
};

// The columns of an unassigned, visible row that matching reads, in one pass
// over a kind's candidates, so no row object is made per face. Views are
// valid during the call only.
struct CandidateFace {
  std::string_view id;
  float w = 0;
  EmbedKind embed_kind = EmbedKind::Face;
  std::string_view vec_bytes;  // little-endian 32-bit floats
};

// Reads the current row of a statement selecting FACE_COLUMNS starting at
// column `first`.
Result<FaceRow> read_face_row(const Stmt& st, int first = 0);

}  // namespace tessiva::core
