// Subjects: the people, pets and objects the user named. Listing with per-subject
// figures, creation with its id, the items showing a subject, renames, covers,
// deletion, rejections, each item's people text and its rebuild marks, and the
// reset that forgets every face, subject and rejection. Which faces a command
// touches, and in which transaction, is the people commands' choice.
#include "core/catalog.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "core/ids.h"

namespace tessiva::core {

// Reads and changes the subjects table and what hangs on it: faces linked by subject_id, face
// rejections, the people_text of media items and the people_text_dirty marks. Kinds are stored as
// text tags, written through to_text and read back through parse_subject_kind. Changing a subject
// does not refresh its items' people_text, so a caller collects the items with subject_item_ids,
// marks them stale, and later works through the marks. Multi-step deletions and rejections run in
// one transaction, while the single-statement methods leave grouping to their caller.
const char* to_text(SubjectKind k) {
  switch (k) {
    case SubjectKind::Human: return "human";
    case SubjectKind::Pet: return "pet";
    case SubjectKind::Object: return "object";
  }
  return "human";
}

// The match is exact and case-sensitive, and an unknown tag is an error rather than a default
// kind.
Result<SubjectKind> parse_subject_kind(std::string_view s) {
  if (s == "human") return SubjectKind::Human;
  if (s == "pet") return SubjectKind::Pet;
  if (s == "object") return SubjectKind::Object;
  return Error::message("unknown subject kind tag: " + std::string(s));
}

// The left join keeps subjects without faces: COUNT(f.id) skips the NULL and gives 0, and their
// cover stays empty unless one is stored. A subject with faces of width 40, 90 and 90 and no
// stored cover counts 3 and shows the 90-wide face with the lower rowid.
Result<std::vector<SubjectRow>> Catalog::list_subjects() {
  // The widest row is the default cover; among equally wide rows the first
  // stored one.
  TRY_ASSIGN(st, db_.cached("SELECT s.id, s.kind, s.name, s.created_unix, COUNT(f.id), "
                            "COALESCE(s.cover_face_id, (SELECT b.id FROM faces b WHERE b.subject_id = s.id "
                            "ORDER BY b.w DESC, b.rowid LIMIT 1)), "
                            "EXISTS(SELECT 1 FROM faces e WHERE e.subject_id = s.id AND e.embed_kind = 'face') "
                            "FROM subjects s LEFT JOIN faces f ON f.subject_id = s.id GROUP BY s.id ORDER BY s.name"));
  // Read every row first, then convert the kind tags: a storage failure anywhere
  // is reported before a tag failure.
  struct Raw {
    std::string kind;
    SubjectRow row;
  };
  std::vector<Raw> raws;
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    TRY_ASSIGN(id, st->text(0));
    TRY_ASSIGN(kind, st->text(1));
    TRY_ASSIGN(name, st->text(2));
    TRY_ASSIGN(created, st->int64(3));
    TRY_ASSIGN(count, st->int64(4));
    TRY_ASSIGN(cover, st->opt_text(5));
    TRY_ASSIGN(has_faces, st->int64(6));
    Raw raw{std::move(*kind), SubjectRow{}};
    raw.row.id = std::move(*id);
    raw.row.name = std::move(*name);
    raw.row.created_unix = *created;
    raw.row.face_count = *count;
    raw.row.cover_face_id = std::move(*cover);
    raw.row.has_face_examples = *has_faces != 0;
    raws.push_back(std::move(raw));
  }
  std::vector<SubjectRow> out;
  out.reserve(raws.size());
  for (auto& raw : raws) {
    // One unknown tag fails the whole listing; no subject is silently left out.
    TRY_ASSIGN(kind, parse_subject_kind(raw.kind));
    raw.row.kind = *kind;
    out.push_back(std::move(raw.row));
  }
  return out;
}

Result<std::string> Catalog::create_subject(SubjectKind kind, std::string_view name, int64_t now_unix) {
  // The id is derived from the kind, name, time and a value taken from the process-wide counter.
  // The plain INSERT reports a clash as an error and never overwrites an existing subject.
  const std::string id = subject_id_for(to_text(kind), name, now_unix, process_id_counter().take());
  if (auto r = db_.run("INSERT INTO subjects (id, kind, name, created_unix) VALUES (?1, ?2, ?3, ?4)",
                       std::string_view(id), to_text(kind), name, now_unix);
      !r)
    return r.error();
  return id;
}

Result<std::vector<std::string>> Catalog::subject_item_ids(std::string_view subject_id) {
  // An item showing the subject in several faces is listed once.
  TRY_ASSIGN(st, db_.cached("SELECT DISTINCT item_id FROM faces WHERE subject_id = ?1"));
  if (auto b = st->bind(1, subject_id); !b) return b.error();
  return st->column_texts();
}

Result<void> Catalog::reset_people() {
  // One transaction: a failure part-way leaves every face, subject and
  // full-text row as it was, never faces gone with names still searchable.
  TRY_ASSIGN(tx, Transaction::begin(db_));
  if (auto r = delete_people_rows(); !r) return r.error();
  // The marks go too, since no names are left to rebuild. The people_text_dirty table must already
  // exist, or this statement fails and the reset with it.
  if (auto r = db_.exec("UPDATE media SET people_text = NULL; DELETE FROM people_text_dirty;"); !r) return r.error();
  std::vector<std::string> ids;
  {
    // All ids are copied out and the statement leaves scope before the loop, so reindex_item does
    // not write while a read over media is still in progress.
    TRY_ASSIGN(st, db_.cached("SELECT id FROM media"));
    TRY_ASSIGN(all, st->column_texts());
    ids = std::move(*all);
  }
  // Runs after people_text is cleared, so that each item is indexed again without its old names.
  for (const auto& id : ids) {
    if (auto r = reindex_item(id); !r) return r.error();
  }
  return tx->commit();
}

// Repeating the call is harmless: an existing table keeps its marks. It has to run before the
// methods that read or write marks.
Result<void> Catalog::ensure_people_text_marks() {
  return db_.exec("CREATE TABLE IF NOT EXISTS people_text_dirty(item_id TEXT PRIMARY KEY) WITHOUT ROWID;");
}

// Marking an item twice leaves one mark. There is no transaction here, so outside a caller's
// transaction a failure part-way keeps the marks already written.
Result<void> Catalog::mark_people_text_stale(const std::vector<std::string>& item_ids) {
  TRY_ASSIGN(st, db_.cached("INSERT OR IGNORE INTO people_text_dirty(item_id) VALUES (?1)"));
  for (const auto& id : item_ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // second id would fail without this.
    st->reset();
    if (auto b = st->bind(1, id); !b) return b.error();
    if (auto r = st->run(); !r) return r.error();
  }
  return Ok();
}

Result<void> Catalog::clear_people_text_stale(std::string_view item_id) {
  return db_.run("DELETE FROM people_text_dirty WHERE item_id = ?1", item_id);
}

Result<std::vector<std::string>> Catalog::stale_people_text_items() {
  TRY_ASSIGN(st, db_.cached("SELECT item_id FROM people_text_dirty ORDER BY item_id"));
  return st->column_texts();
}

Result<void> Catalog::delete_embedding(std::string_view item_id) {
  return db_.run("DELETE FROM embeddings WHERE item_id = ?1", item_id);
}

Result<bool> Catalog::subject_exists(std::string_view subject_id) {
  TRY_ASSIGN(st, db_.cached("SELECT 1 FROM subjects WHERE id = ?1"));
  if (auto b = st->bind(1, subject_id); !b) return b.error();
  // A step that yields a row means the subject exists; no row gives false, not an error.
  return st->step();
}

Result<std::unordered_map<std::string, std::string>> Catalog::subject_names() {
  TRY_ASSIGN(st, db_.cached("SELECT id, name FROM subjects"));
  std::unordered_map<std::string, std::string> names;
  if (auto r = for_each_row(*st,
                            [&](const Stmt& row) -> Result<void> {
                              TRY_ASSIGN(id, row.text(0));
                              TRY_ASSIGN(name, row.text(1));
                              names.emplace(std::move(*id), std::move(*name));
                              return Ok();
                            });
      !r)
    return r.error();
  return names;
}

// Fills only id and name. The other fields keep their defaults, so kind reads Human even for a pet
// and face_count is 0.
Result<std::vector<SubjectRow>> Catalog::subjects_on_item(std::string_view item_id) {
  TRY_ASSIGN(st, db_.cached("SELECT id, name FROM subjects WHERE id IN "
                            "(SELECT subject_id FROM faces WHERE item_id = ?1)"));
  if (auto b = st->bind(1, item_id); !b) return b.error();
  return read_rows(*st, [](const Stmt& row) -> Result<SubjectRow> {
    SubjectRow s;
    TRY_ASSIGN(id, row.text(0));
    TRY_ASSIGN(name, row.text(1));
    s.id = std::move(*id);
    s.name = std::move(*name);
    return s;
  });
}

Result<bool> Catalog::set_people_text(std::string_view item_id, const std::optional<std::string>& text) {
  if (auto r = db_.run("UPDATE media SET people_text = ?1 WHERE id = ?2", text, item_id); !r) return r.error();
  // SQLite counts matched rows even when the value stays the same, so false means that no item has
  // this id. The count belongs to the latest change, so it must be read before another write.
  return db_.changes() > 0;
}

// An empty face_id clears the stored cover, and list_subjects falls back to the widest face.
Result<bool> Catalog::set_subject_cover(std::string_view subject_id, const std::optional<std::string>& face_id) {
  if (auto r = db_.run("UPDATE subjects SET cover_face_id = ?1 WHERE id = ?2", face_id, subject_id); !r)
    return r.error();
  return db_.changes() > 0;
}

Result<bool> Catalog::rename_subject(std::string_view subject_id, std::string_view name) {
  if (auto r = db_.run("UPDATE subjects SET name = ?1 WHERE id = ?2", name, subject_id); !r) return r.error();
  return db_.changes() > 0;
}

// The links are gone afterwards and subject_item_ids finds nothing, so a caller that must mark the
// affected items has to collect them first.
Result<void> Catalog::unassign_and_delete_subject(std::string_view subject_id) {
  // A face that still names the subject is taken off, then the subject goes:
  // never a subject left without its faces by a failure half-way.
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  if (auto r = db_.run("UPDATE faces SET subject_id = NULL WHERE subject_id = ?1", subject_id); !r) return r.error();
  if (auto r = db_.run("DELETE FROM subjects WHERE id = ?1", subject_id); !r) return r.error();
  return tx->commit();
}

// All pairs are stored or none, and a pair already present is skipped. The faces rows are not
// touched, so a rejected face keeps its subject until it is unassigned elsewhere.
Result<void> Catalog::reject_faces_for_subject(const std::vector<std::string>& face_ids, std::string_view subject_id) {
  TRY_ASSIGN(tx, Transaction::begin(db_, "IMMEDIATE"));
  for (const auto& face_id : face_ids) {
    if (auto r = db_.run("INSERT OR IGNORE INTO face_rejections (face_id, subject_id) VALUES (?1, ?2)",
                         std::string_view(face_id), subject_id);
        !r)
      return r.error();
  }
  return tx->commit();
}

// Picks items by their people_text, so it must run before that column is cleared: after
// reset_people it would match nothing.
Result<void> Catalog::drop_named_embeddings() {
  return db_.run("DELETE FROM embeddings WHERE item_id IN (SELECT id FROM media WHERE people_text IS NOT NULL)");
}

// Rejections refer to faces and subjects, and faces refer to subjects, so referring rows go first.
// It opens no transaction; reset_people calls it inside its own.
Result<void> Catalog::delete_people_rows() {
  return db_.exec("DELETE FROM face_rejections; DELETE FROM faces; DELETE FROM subjects;");
}

}  // namespace tessiva::core
