// Albums: named, user-made sets of items. Memberships outlive the items they
// name; every read joins them with media. Renames and stored covers are single
// updates; the commands decide what a name may be.
#include <cstring>

#include "core/catalog.h"
#include "core/text.h"
#include "core/ids.h"

namespace tessiva::core {

namespace {

// Runs one statement per item id with ?1 the album id and ?2 the item id (and
// ?3 `now` when given), inside one transaction of the given mode; a `check`
// statement (binding ?1, the album id) must find a row first, else `missing`
// is the error. The rows changed in total.
Result<uint64_t> for_each_member(const Db& db, const char* sql, std::string_view album_id,
                                 const std::vector<std::string>& item_ids, const int64_t* now,
                                 const char* mode = "DEFERRED", const char* check = nullptr,
                                 const char* missing = nullptr) {
  TRY_ASSIGN(tx, Transaction::begin(db, mode));
  if (check) {
    TRY_ASSIGN(probe, db.cached(check));
    if (auto b = probe->bind(1, album_id); !b) return b.error();
    TRY_ASSIGN(found, probe->step());
    if (!*found) return Error::message(missing);
  }
  TRY_ASSIGN(st, db.cached(sql));
  uint64_t changed = 0;
  for (const auto& item : item_ids) {
    st->reset();
    if (auto b = st->bind(1, album_id); !b) return b.error();
    if (auto b = st->bind(2, std::string_view(item)); !b) return b.error();
    if (now) {
      if (auto b = st->bind(3, *now); !b) return b.error();
    }
    if (auto r = st->run(); !r) return r.error();
    changed += static_cast<uint64_t>(db.changes());
  }
  if (auto c = tx->commit(); !c) return c.error();
  return changed;
}

constexpr const char* NEWEST_FIRST =
    " ORDER BY COALESCE(m.captured_unix, m.modified_unix, m.created_unix) DESC, m.rowid DESC";
constexpr const char* OLDEST_FIRST =
    " ORDER BY COALESCE(m.captured_unix, m.modified_unix, m.created_unix) ASC, m.rowid ASC";

}  // namespace

Result<AlbumRow> Catalog::create_album(std::string_view name, int64_t now_unix) {
  const std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty()) return Error::message("an album needs a name");
  const std::string id = album_id_for(trimmed, now_unix, process_id_counter().take());
  if (auto r = db_.run("INSERT INTO albums(id, name, created_unix, cover_item_id) VALUES (?1, ?2, ?3, NULL)",
                       std::string_view(id), trimmed, now_unix);
      !r)
    return r.error();
  return AlbumRow{id, std::string(trimmed), now_unix, 0, std::nullopt, std::nullopt};
}

Result<std::vector<AlbumRow>> Catalog::list_albums() {
  // The fallback cover is the member still in the library added last; members
  // added in the same second fall back to the later-inserted membership.
  TRY_ASSIGN(st, db_.cached("SELECT id, name, created_unix, item_count, cover, "
                            "(SELECT cm.path FROM media cm WHERE cm.id = cover) FROM ("
                            "SELECT a.id AS id, a.name AS name, a.created_unix AS created_unix, a.rowid AS rid, "
                            "(SELECT COUNT(*) FROM album_items ai JOIN media m ON m.id = ai.item_id "
                            " WHERE ai.album_id = a.id) AS item_count, "
                            "COALESCE(a.cover_item_id, (SELECT ai.item_id FROM album_items ai JOIN media m "
                            " ON m.id = ai.item_id WHERE ai.album_id = a.id "
                            " ORDER BY ai.added_unix DESC, ai.rowid DESC LIMIT 1)) AS cover "
                            "FROM albums a) ORDER BY created_unix DESC, rid DESC"));
  std::vector<AlbumRow> out;
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    AlbumRow row;
    TRY_ASSIGN(id, st->text(0));
    TRY_ASSIGN(name, st->text(1));
    TRY_ASSIGN(created, st->int64(2));
    TRY_ASSIGN(count, st->int64(3));
    TRY_ASSIGN(cover, st->opt_text(4));
    TRY_ASSIGN(cover_path, st->opt_text(5));
    out.push_back(
        AlbumRow{std::move(*id), std::move(*name), *created, *count, std::move(*cover), std::move(*cover_path)});
  }
  return out;
}

Result<uint64_t> Catalog::add_to_album(std::string_view album_id, const std::vector<std::string>& item_ids,
                                       int64_t now_unix) {
  return for_each_member(db_, "INSERT OR IGNORE INTO album_items(album_id, item_id, added_unix) VALUES (?1, ?2, ?3)",
                         album_id, item_ids, &now_unix);
}

Result<uint64_t> Catalog::add_library_items_to_album(std::string_view album_id,
                                                     const std::vector<std::string>& item_ids, int64_t now_unix) {
  // The album check and the inserts share one write transaction, so an album
  // deleted meanwhile cannot gain members.
  return for_each_member(db_,
                         "INSERT OR IGNORE INTO album_items(album_id, item_id, added_unix) "
                         "SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM media WHERE id = ?2)",
                         album_id, item_ids, &now_unix, "IMMEDIATE", "SELECT 1 FROM albums WHERE id = ?1",
                         "album not found");
}

Result<uint64_t> Catalog::remove_from_album(std::string_view album_id, const std::vector<std::string>& item_ids) {
  return for_each_member(db_, "DELETE FROM album_items WHERE album_id = ?1 AND item_id = ?2", album_id, item_ids,
                         nullptr);
}

Result<void> Catalog::delete_album(std::string_view album_id) {
  TRY_ASSIGN(tx, Transaction::begin(db_));
  if (auto r = db_.run("DELETE FROM album_items WHERE album_id = ?1", album_id); !r) return r.error();
  if (auto r = db_.run("DELETE FROM albums WHERE id = ?1", album_id); !r) return r.error();
  return tx->commit();
}

Result<std::unordered_set<std::string>> Catalog::album_item_ids(std::string_view album_id) {
  // This set filters what the user sees; a failed read must not look like a
  // smaller album.
  TRY_ASSIGN(st, db_.cached("SELECT ai.item_id FROM album_items ai JOIN media m ON m.id = ai.item_id "
                            "WHERE ai.album_id = ?1"));
  if (auto b = st->bind(1, album_id); !b) return b.error();
  return st->column_texts<std::unordered_set<std::string>>();
}

Result<std::vector<AlbumFile>> Catalog::album_files(std::string_view album_id) {
  TRY_ASSIGN(st, db_.cached(std::string("SELECT m.path, m.bytes FROM media m JOIN album_items ai "
                                        "ON ai.item_id = m.id WHERE ai.album_id = ?1") +
                            NEWEST_FIRST));
  if (auto b = st->bind(1, album_id); !b) return b.error();
  return read_rows(*st, [](const Stmt& row) -> Result<AlbumFile> {
    TRY_ASSIGN(path, row.text(0));
    TRY_ASSIGN(bytes, row.int64(1));
    return AlbumFile{std::move(*path), *bytes > 0 ? static_cast<uint64_t>(*bytes) : 0};
  });
}

Result<std::vector<MediaRow>> Catalog::list_album_media(std::string_view album_id, bool oldest_first, int64_t offset,
                                                        int64_t limit) {
  const std::string sql = "SELECT " + media_column_list_aliased() +
                          " FROM media m JOIN album_items ai ON ai.item_id = m.id WHERE ai.album_id = ?1" +
                          (oldest_first ? OLDEST_FIRST : NEWEST_FIRST) + " LIMIT ?2 OFFSET ?3";
  TRY_ASSIGN(st, db_.cached(sql));
  if (auto b = st->bind_all(album_id, limit, offset); !b) return b.error();
  std::vector<MediaRow> out;
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    TRY_ASSIGN(row, read_media_row(*st));
    out.push_back(std::move(*row));
  }
  return out;
}

Result<void> Catalog::rename_album(std::string_view album_id, std::string_view name) {
  return db_.run("UPDATE albums SET name = ?2 WHERE id = ?1", album_id, name);
}

Result<void> Catalog::set_album_cover(std::string_view album_id, const std::optional<std::string>& item_id) {
  return db_.run("UPDATE albums SET cover_item_id = ?2 WHERE id = ?1", album_id, item_id);
}

}  // namespace tessiva::core
