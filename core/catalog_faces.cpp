// Faces and regions: storing the rows the detectors and the user make, listing
// them in the cuts the people features need, assignments (plain and guarded),
// hiding, verdicts, deletions, rejections and subject names.
// Detection, embedding and matching belong to the people engine.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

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
  TRY_ASSIGN(st, db.cached(std::string("SELECT ") + FACE_COLUMNS + " FROM faces " + where_and_order));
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
      st, db_.cached("INSERT OR REPLACE INTO faces (id, item_id, subject_id, x, y, w, h, det_score, embed_kind, dim, "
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
  TRY_ASSIGN(st, db_.cached("UPDATE faces SET subject_id = ?1, auto_tagged = ?2, "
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
  TRY_ASSIGN(st, db_.cached("DELETE FROM faces WHERE subject_id IS NULL AND ignored = 0 AND embed_kind = 'face' "
                            "AND ((ts_secs IS NOT NULL AND w < ?1) OR (ts_secs IS NULL AND w < ?2)) RETURNING id"));
  if (auto b = st->bind_all(min_video_width, min_photo_width); !b) return b.error();
  return delete_returning_ids(*st);
}

Result<std::vector<std::string>> Catalog::delete_unassigned_faces_of_item(std::string_view item_id) {
  TRY_ASSIGN(st, db_.cached("DELETE FROM faces WHERE item_id = ?1 AND subject_id IS NULL AND ignored = 0 "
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
  TRY_ASSIGN(st, db_.cached(std::string("SELECT ") + FACE_COLUMNS +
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
  TRY_ASSIGN(st, db_.cached(std::string("SELECT ") + FACE_COLUMNS + " FROM faces WHERE id = ?1"));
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
  TRY_ASSIGN(st, db_.cached("SELECT id FROM faces"));
  return st->column_texts<std::unordered_set<std::string>>();
}

Result<int64_t> Catalog::face_count() {
  TRY_ASSIGN(st, db_.cached("SELECT COUNT(*) FROM faces"));
  TRY_ASSIGN(has, st->step());
  if (!*has) return Error::sqlite("no row from face count");
  return st->int64(0);
}

Result<std::set<std::pair<std::string, std::string>>> Catalog::face_rejections() {
  TRY_ASSIGN(st, db_.cached("SELECT face_id, subject_id FROM face_rejections"));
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
  TRY_ASSIGN(st, db_.cached("SELECT s.name FROM faces f JOIN subjects s ON s.id = f.subject_id WHERE f.id = ?1"));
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

Result<uint64_t> Catalog::set_faces_ignored(const std::vector<std::string>& face_ids, bool hidden) {
  // Hiding also takes the face off its subject; showing leaves the subject as
  // it is. The auto-tagged and verified marks are not touched.
  uint64_t changed = 0;
  for (const auto& id : face_ids) {
    if (auto r = db_.run("UPDATE faces SET ignored = ?1, subject_id = CASE WHEN ?1 = 1 THEN NULL ELSE subject_id END "
                         "WHERE id = ?2",
                         int64_t{hidden ? 1 : 0}, std::string_view(id));
        !r)
      return r.error();
    changed += static_cast<uint64_t>(db_.changes());
  }
  return changed;
}

Result<uint64_t> Catalog::delete_faces(const std::vector<std::string>& face_ids) {
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  uint64_t deleted = 0;
  for (const auto& id : face_ids) {
    if (auto r = db_.run("DELETE FROM faces WHERE id = ?1", std::string_view(id)); !r) return r.error();
    deleted += static_cast<uint64_t>(db_.changes());
  }
  if (auto c = tx->commit(); !c) return c.error();
  return deleted;
}

Result<std::vector<std::string>> Catalog::delete_replaceable_faces_of_item(std::string_view item_id) {
  // One statement, so a row the user touches meanwhile is never removed.
  TRY_ASSIGN(st, db_.cached("DELETE FROM faces WHERE item_id = ?1 AND subject_id IS NULL AND ignored = 0 "
                            "AND embed_kind = 'face' AND NOT EXISTS "
                            "(SELECT 1 FROM face_rejections r WHERE r.face_id = faces.id) RETURNING id"));
  if (auto b = st->bind(1, item_id); !b) return b.error();
  return delete_returning_ids(*st);
}

Result<bool> Catalog::assign_face_guarded(std::string_view face_id, std::string_view subject_id,
                                          const std::optional<std::string>& expected_subject_id) {
  if (auto r = db_.run("UPDATE faces SET subject_id = ?1, auto_tagged = 1, ignored = 0 WHERE id = ?2 "
                       "AND subject_id IS ?3 AND ignored = 0 AND NOT EXISTS "
                       "(SELECT 1 FROM face_rejections r WHERE r.face_id = ?2 AND r.subject_id = ?1)",
                       subject_id, face_id, expected_subject_id);
      !r)
    return r.error();
  return db_.changes() > 0;
}

Result<std::vector<std::string>> Catalog::assign_faces_guarded(std::string_view subject_id,
                                                               const std::vector<std::string>& face_ids) {
  std::vector<std::string> done;
  for (const auto& id : face_ids) {
    TRY_ASSIGN(changed, assign_face_guarded(id, subject_id, std::nullopt));
    if (*changed) done.push_back(id);
  }
  return done;
}

Result<bool> Catalog::set_face_verdict(std::string_view face_id, bool is_face) {
  // The guards repeat the queue's own condition: a face the user named, hid
  // or that another pass settled after the queue was read is left as it is.
  const char* sql = is_face ? "UPDATE faces SET verified = 1 "
                              "WHERE id = ?1 AND subject_id IS NULL AND ignored = 0 AND verified = 0"
                            : "UPDATE faces SET verified = 1, subject_id = NULL, auto_tagged = 1, ignored = 1 "
                              "WHERE id = ?1 AND subject_id IS NULL AND ignored = 0 AND verified = 0";
  if (auto r = db_.run(sql, face_id); !r) return r.error();
  return db_.changes() == 1;
}

Result<bool> Catalog::any_face_waiting() {
  TRY_ASSIGN(st, db_.cached("SELECT 1 FROM faces WHERE subject_id IS NULL AND ignored = 0 LIMIT 1"));
  return st->step();
}

Result<void> Catalog::for_each_assigned_face(const std::function<void(const AssignedFace&)>& each) {
  // The whole row is selected, so a faces table that lacks any column of the
  // layout fails here as every other face read does. The assigned rows are
  // found in the subject index and fetched by rowid, in rowid order: asked
  // directly, the planner walks the whole table for its order, reading every
  // unassigned face's vector too, which in a large library is most of the file.
  TRY_ASSIGN(st, db_.cached(std::string("SELECT ") + FACE_COLUMNS +
                            " FROM faces WHERE rowid IN (SELECT rowid FROM faces WHERE subject_id IS NOT NULL) "
                            "ORDER BY rowid"));
  constexpr int SUBJECT = 2, WIDTH = 5, KIND = 8, VEC = 9, AUTO_TAGGED = 10;
  return for_each_row(*st, [&](const Stmt& row) -> Result<void> {
    TRY_ASSIGN(subject_id, row.text(SUBJECT));
    TRY_ASSIGN(w, row.real(WIDTH));
    TRY_ASSIGN(kind_text, row.text(KIND));
    TRY_ASSIGN(kind, parse_embed_kind(*kind_text));
    TRY_ASSIGN(automatic, row.int64(AUTO_TAGGED));
    each(AssignedFace{*subject_id, static_cast<float>(*w), *kind, *automatic != 0, row.blob_view(VEC)});
    return Ok();
  });
}

Result<void> Catalog::for_each_candidate_face(std::string_view embed_kind_text,
                                              const std::function<void(const CandidateFace&)>& each) {
  // The whole row is selected, as unassigned_faces_of_kind does, so a damaged
  // layout fails here the same way.
  TRY_ASSIGN(st, db_.cached(std::string("SELECT ") + FACE_COLUMNS +
                            " FROM faces WHERE subject_id IS NULL AND ignored = 0 AND embed_kind = ?1 ORDER BY rowid"));
  if (auto b = st->bind(1, embed_kind_text); !b) return b.error();
  constexpr int ID = 0, WIDTH = 5, KIND = 8, VEC = 9;
  return for_each_row(*st, [&](const Stmt& row) -> Result<void> {
    TRY_ASSIGN(id, row.text(ID));
    TRY_ASSIGN(kind_text, row.text(KIND));
    TRY_ASSIGN(kind, parse_embed_kind(*kind_text));
    TRY_ASSIGN(w, row.real(WIDTH));
    each(CandidateFace{*id, static_cast<float>(*w), *kind, row.blob_view(VEC)});
    return Ok();
  });
}

}  // namespace tessiva::core
