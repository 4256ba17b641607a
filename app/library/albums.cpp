// The album commands and share sets. Each command opens its own catalog on
// AppState::db_path, does its work in one go and drops the connection before
// replying; multi-row writes are the catalog's single transactions.
#include "app/library/albums.h"
#include "core/text.h"

#include "app/base/clock.h"
#include "app/library/library.h"

namespace tessiva::app {

void serialize_album(const core::AlbumRow& a, JsonWriter& w) {
  w.begin_object();
  w.key("id").str(a.id);
  w.key("name").str(a.name);
  w.key("created_unix").i64(a.created_unix);
  w.key("item_count").i64(a.item_count);
  w.key("cover_item_id").opt_str(a.cover_item_id);
  w.key("cover_path").opt_str(a.cover_path);
  w.end_object();
}

namespace {

constexpr const char* EMPTY_ALBUM_NAME = "an album needs a name";

JsonText json_album(const core::AlbumRow& a) {
  JsonWriter w;
  serialize_album(a, w);
  return w.take();
}

Result<JsonText> create_album_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // The catalog trims the name and refuses an empty one before storing anything.
  TRY_ASSIGN(album, cat->create_album(args.text("name"), now_unix()));
  return json_album(*album);
}

Result<JsonText> list_albums_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(albums, cat->list_albums());
  JsonWriter w;
  w.begin_array();
  for (const auto& a : *albums) serialize_album(a, w);
  w.end_array();
  return w.take();
}

Result<JsonText> rename_album_command(AppState& st, const Args& args) {
  // An open failure is answered before the name is looked at.
  TRY_ASSIGN(cat, open_catalog(st));
  const std::string name = std::string(trim_unicode(args.text("name")));
  if (name.empty()) return Error::message(EMPTY_ALBUM_NAME);
  // An unknown album changes no row and is no failure.
  if (auto r = cat->rename_album(args.text("albumId"), name); !r) return r.error();
  return json_null();
}

Result<JsonText> delete_album_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // Memberships and the album go together; items and share records stay.
  if (auto r = cat->delete_album(args.text("albumId")); !r) return r.error();
  return json_null();
}

Result<JsonText> add_to_album_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // One time for every pair of the call; existing pairs keep theirs.
  TRY_ASSIGN(added, cat->add_library_items_to_album(args.text("albumId"), args.texts("itemIds"), now_unix()));
  return json_count(*added);
}

Result<JsonText> remove_from_album_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // The stored cover is left as it is, even when its item leaves the album.
  TRY_ASSIGN(removed, cat->remove_from_album(args.text("albumId"), args.texts("itemIds")));
  return json_count(*removed);
}

Result<JsonText> set_album_cover_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // Nothing is checked: the cover may name any item; NULL clears the choice.
  if (auto r = cat->set_album_cover(args.text("albumId"), args.opt_text("itemId")); !r) return r.error();
  return json_null();
}

Result<JsonText> album_share_set_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(set, album_share_set(*cat, args.text("albumId")));
  return json_share_set(*set);
}

Result<JsonText> share_set_for_ids_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(set, share_set_for_ids(*cat, args.texts("itemIds")));
  return json_share_set(*set);
}

}  // namespace

JsonText json_share_set(const ShareSet& s) {
  JsonWriter w;
  w.begin_object();
  w.key("bytes").u64(s.bytes);
  w.key("paths").str_list(s.paths);
  w.end_object();
  return w.take();
}

namespace {

// The paths of the files in order and the sum of their sizes.
ShareSet share_set_of(std::vector<core::PathSize> files) {
  ShareSet set;
  set.paths.reserve(files.size());
  for (auto& f : files) {
    set.bytes += f.bytes;
    set.paths.push_back(std::move(f.path));
  }
  return set;
}

}  // namespace

Result<ShareSet> album_share_set(core::Catalog& cat, const std::string& album_id) {
  TRY_ASSIGN(files, cat.album_files(album_id));
  return share_set_of(std::move(*files));
}

Result<ShareSet> share_set_for_ids(core::Catalog& cat, const std::vector<std::string>& ids) {
  TRY_ASSIGN(files, cat.files_of_items(ids));
  return share_set_of(std::move(*files));
}

void register_album_commands(CommandRegistry& r) {
  r.add("create_album", &create_album_command);
  r.add("list_albums", &list_albums_command);
  r.add("rename_album", &rename_album_command);
  r.add("delete_album", &delete_album_command);
  r.add("add_to_album", &add_to_album_command);
  r.add("remove_from_album", &remove_from_album_command);
  r.add("set_album_cover", &set_album_cover_command);
  r.add("album_share_set", &album_share_set_command);
  r.add("share_set_for_ids", &share_set_for_ids_command);
}

}  // namespace tessiva::app
