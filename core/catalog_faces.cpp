// Faces and regions: storing the rows the detectors and the user make, listing
// them in the cuts the people features need, assignments in one transaction,
// rejections, subject names, and the two bulk deletions of unassigned faces.
// Detection, embedding and matching belong to the people engine.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/catalog.h"
#include "core/ids.h"

namespace tessiva::core {

namespace {

// The stored vector: each float as 4 little-endian bytes, nothing else.
std::string face_vector_blob(const std::vector<float>& v) {
  std::string out;
  out.reserve(v.size() * 4);
  for (float f : v) {
    const auto bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  return out;
}

// Every remaining row of a statement that selects FACE_COLUMNS.
Result<std::vector<FaceRow>> read_face_rows(Stmt& st) {
  std::vector<FaceRow> out;
  for (;;) {
    TRY_ASSIGN(has, st.step());
    if (!*has) break;
    TRY_ASSIGN(row, read_face_row(st));
    out.push_back(std::move(*row));
  }
  return out;
}

Result<std::vector<FaceRow>> list_faces(const Db& db, const std::string& where_and_order,
                                        const std::optional<std::string_view>& param) {
  TRY_ASSIGN(st, db.prepare(std::string("SELECT ") + FACE_COLUMNS + " FROM faces " + where_and_order));
  if (param) {
    if (auto b = st->bind(1, *param); !b) return b.error();
  }
  return read_face_rows(*st);
}

// Runs a DELETE … RETURNING id and collects the ids, so the result lists
// exactly the rows this statement removed.
Result<std::vector<std::string>> delete_returning_ids(Stmt& st) {
  std::vector<std::string> ids;
  for (;;) {
    TRY_ASSIGN(has, st.step());
    if (!*has) break;
    // An id that is not text cannot name a crop file; the row is gone either way.
    if (auto id = st.text(0)) ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

Result<void> Catalog::put_face(const FaceRow& row) {
  // Face ids become crop file names ("face-" + id + ".jpg"): only the 16-hex form.
  if (!is_face_id(row.id)) return Error::message("invalid face id: " + row.id);
  const std::string blob = face_vector_blob(row.vec);
  TRY_ASSIGN(
      st, db_.prepare("INSERT OR REPLACE INTO faces (id, item_id, subject_id, x, y, w, h, det_score, embed_kind, dim, "
                      "vec, auto_tagged, ignored, verified, ts_secs, created_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"));
  if (auto b = st->bind_all(std::string_view(row.id), std::string_view(row.item_id), row.subject_id,
                            static_cast<double>(row.x), static_cast<double>(row.y), static_cast<double>(row.w),
                            static_cast<double>(row.h), static_cast<double>(row.det_score), to_text(row.embed_kind),
                            static_cast<int64_t>(row.vec.size()));
      !b)
    return b.error();
  if (auto b = st->bind_blob(11, blob.data(), blob.size()); !b) return b.error();
  if (auto b = st->bind(12, int64_t{row.auto_tagged}); !b) return b.error();
  if (auto b = st->bind(13, int64_t{row.ignored}); !b) return b.error();
  if (auto b = st->bind(14, int64_t{row.verified}); !b) return b.error();
  if (auto b = st->bind(15, row.ts_secs); !b) return b.error();
  if (auto b = st->bind(16, row.created_unix); !b) return b.error();
  return st->run();
}

Result<void> Catalog::assign_faces(const std::vector<std::string>& face_ids,
                                   const std::optional<std::string>& subject_id, bool auto_tagged) {
  TRY_ASSIGN(tx, Transaction::begin(db_));
  TRY_ASSIGN(st, db_.prepare("UPDATE faces SET subject_id = ?1, auto_tagged = ?2, "
                             "ignored = CASE WHEN ?1 IS NULL THEN ignored ELSE 0 END WHERE id = ?3"));
  for (const auto& id : face_ids) {
    st->reset();
    if (auto b = st->bind_all(subject_id, int64_t{auto_tagged}, std::string_view(id)); !b) return b.error();
    if (auto r = st->run(); !r) return r.error();
  }
  return tx->commit();
}

Result<std::vector<std::string>> Catalog::delete_tiny_unassigned_faces(double min_video_width, double min_photo_width) {
  // One statement: a face assigned or hidden meanwhile by another connection is
  // never deleted on the strength of an older selection.
  TRY_ASSIGN(st, db_.prepare("DELETE FROM faces WHERE subject_id IS NULL AND ignored = 0 AND embed_kind = 'face' "
                             "AND ((ts_secs IS NOT NULL AND w < ?1) OR (ts_secs IS NULL AND w < ?2)) RETURNING id"));
  if (auto b = st->bind_all(min_video_width, min_photo_width); !b) return b.error();
  return delete_returning_ids(*st);
}

Result<std::vector<std::string>> Catalog::delete_unassigned_faces_of_item(std::string_view item_id) {
  TRY_ASSIGN(st, db_.prepare("DELETE FROM faces WHERE item_id = ?1 AND subject_id IS NULL AND ignored = 0 "
                             "RETURNING id"));
  if (auto b = st->bind(1, item_id); !b) return b.error();
  return delete_returning_ids(*st);
}

Result<std::vector<FaceRow>> Catalog::faces_of_item(std::string_view item_id) {
  return list_faces(db_, "WHERE item_id = ?1 ORDER BY rowid", item_id);
}

Result<std::vector<FaceRow>> Catalog::faces_of_subject(std::string_view subject_id) {
  return list_faces(db_, "WHERE subject_id = ?1 ORDER BY rowid", subject_id);
}

Result<std::vector<FaceRow>> Catalog::unassigned_faces() {
  return list_faces(db_, "WHERE subject_id IS NULL AND ignored = 0 ORDER BY rowid", std::nullopt);
}

Result<std::vector<FaceRow>> Catalog::unassigned_faces_of_kind(std::string_view embed_kind_text) {
  return list_faces(db_, "WHERE subject_id IS NULL AND ignored = 0 AND embed_kind = ?1 ORDER BY rowid",
                    embed_kind_text);
}

Result<std::vector<FaceRow>> Catalog::newest_unassigned_faces_of_kind(std::string_view embed_kind_text,
                                                                      uint64_t limit) {
  TRY_ASSIGN(st, db_.prepare(std::string("SELECT ") + FACE_COLUMNS +
                             " FROM faces WHERE subject_id IS NULL AND ignored = 0 AND embed_kind = ?1 "
                             "ORDER BY rowid DESC LIMIT ?2"));
  // SQLite's limit is signed; anything larger is "all rows".
  const auto bound = static_cast<int64_t>(std::min<uint64_t>(limit, uint64_t(INT64_MAX)));
  if (auto b = st->bind_all(embed_kind_text, bound); !b) return b.error();
  return read_face_rows(*st);
}

Result<std::vector<FaceRow>> Catalog::faces_to_verify() {
  return list_faces(db_,
                    "WHERE subject_id IS NULL AND ignored = 0 AND verified = 0 AND embed_kind = 'face' ORDER BY rowid",
                    std::nullopt);
}

Result<std::vector<FaceRow>> Catalog::ignored_faces() {
  return list_faces(db_, "WHERE ignored = 1 ORDER BY rowid DESC", std::nullopt);
}

Result<std::vector<FaceRow>> Catalog::faces_by_ids(const std::vector<std::string>& face_ids) {
  // One statement serves every id, in the order asked; an unknown id is skipped.
  TRY_ASSIGN(st, db_.prepare(std::string("SELECT ") + FACE_COLUMNS + " FROM faces WHERE id = ?1"));
  std::vector<FaceRow> out;
  out.reserve(face_ids.size());
  for (const auto& id : face_ids) {
    st->reset();
    if (auto b = st->bind(1, std::string_view(id)); !b) return b.error();
    TRY_ASSIGN(rows, read_face_rows(*st));
    for (auto& r : *rows) out.push_back(std::move(r));
  }
  return out;
}

Result<std::unordered_set<std::string>> Catalog::face_ids() {
  // The orphan-crop sweep deletes every crop not named here: a failed read must
  // be an error, never a shorter list.
  TRY_ASSIGN(st, db_.prepare("SELECT id FROM faces"));
  return st->column_texts<std::unordered_set<std::string>>();
}

Result<int64_t> Catalog::face_count() {
  TRY_ASSIGN(st, db_.prepare("SELECT COUNT(*) FROM faces"));
  TRY_ASSIGN(has, st->step());
  if (!*has) return Error::sqlite("no row from face count");
  return st->int64(0);
}

Result<std::set<std::pair<std::string, std::string>>> Catalog::face_rejections() {
  TRY_ASSIGN(st, db_.prepare("SELECT face_id, subject_id FROM face_rejections"));
  std::set<std::pair<std::string, std::string>> out;
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    TRY_ASSIGN(face, st->text(0));
    TRY_ASSIGN(subject, st->text(1));
    out.emplace(std::move(*face), std::move(*subject));
  }
  return out;
}

Result<std::unordered_map<std::string, std::string>> Catalog::face_subject_names(
    const std::vector<std::string>& face_ids) {
  TRY_ASSIGN(st, db_.prepare("SELECT s.name FROM faces f JOIN subjects s ON s.id = f.subject_id WHERE f.id = ?1"));
  std::unordered_map<std::string, std::string> out;
  for (const auto& id : face_ids) {
    st->reset();
    if (!st->bind(1, std::string_view(id))) continue;
    auto has = st->step();
    if (!has || !*has) continue;
    auto name = st->text(0);
    if (!name) continue;
    out[id] = std::move(*name);
  }
  return out;
}

}  // namespace tessiva::core
