// Hiding, showing and deleting faces. Hiding and deleting change which names
// an item shows, so their items are refreshed once each after the catalog
// work; showing a face again changes no item, since hiding took its subject.
#include "app/people/face_visibility.h"

#include <utility>

#include "app/media/face_crops.h"
#include "app/people/face_assignment.h"
#include "app/people/subject_match.h"

namespace tessiva::app {

namespace {

// The items of the listed faces that exist, in list order, repeats kept.
Result<std::vector<std::string>> items_of_faces(core::Catalog& cat, const std::vector<std::string>& face_ids) {
  TRY_ASSIGN(rows, cat.faces_by_ids(face_ids));
  std::vector<std::string> items;
  items.reserve(rows->size());
  for (auto& r : *rows) items.push_back(std::move(r.item_id));
  return items;
}

Result<JsonText> ignore_faces_command(AppState& st, const Args& args) {
  const auto& face_ids = args.texts("faceIds");
  std::vector<std::string> items;
  uint64_t hidden = 0;
  {
    TRY_ASSIGN(cat, open_catalog(st));
    // Read before the faces leave their subjects: these items may name them.
    TRY_ASSIGN(listed, items_of_faces(*cat, face_ids));
    items = std::move(*listed);
    TRY_ASSIGN(n, cat->set_faces_ignored(face_ids, true));
    hidden = *n;
  }  // closed before the refresh, which opens a connection per item
  if (auto r = refresh_items(st, dedup_strings(items)); !r) return r.error();
  return json_count(hidden);
}

Result<JsonText> restore_faces_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(shown, cat->set_faces_ignored(args.texts("faceIds"), false));
  return json_count(*shown);
}

Result<JsonText> delete_faces_command(AppState& st, const Args& args) {
  const auto& face_ids = args.texts("faceIds");
  std::vector<std::string> items;
  uint64_t deleted = 0;
  {
    TRY_ASSIGN(cat, open_catalog(st));
    // Every listed face goes, or none: a failure part-way deletes nothing.
    TRY_ASSIGN(tx, cat->begin_write());
    TRY_ASSIGN(listed, items_of_faces(*cat, face_ids));
    items = std::move(*listed);
    TRY_ASSIGN(n, cat->delete_faces(face_ids));
    deleted = *n;
    if (auto c = tx->commit(); !c) return c.error();
  }
  // Crops only once the rows are gone for good. Only ids of 16 lower-case hex
  // digits name a crop file; any other text is passed over, so no listed id
  // can reach a file outside the crop folder.
  remove_face_crops(st.thumbs_dir.string(), face_ids);
  if (auto r = refresh_items(st, dedup_strings(items)); !r) return r.error();
  return json_count(deleted);
}

}  // namespace

void register_face_visibility_commands(CommandRegistry& r) {
  r.add("ignore_faces", &ignore_faces_command);
  r.add("restore_faces", &restore_faces_command);
  r.add("delete_faces", &delete_faces_command);
}

}  // namespace tessiva::app
