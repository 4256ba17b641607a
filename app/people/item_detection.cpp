// Detection on one photo and hand-drawn regions. Each command reads the item on
// its own connection; the engine is made ready before the photo is decoded
// (for the passes), so a missing model is reported without reading the file.
#include "app/people/item_detection.h"

#include <exception>
#include <optional>
#include <utility>

#include "app/base/clock.h"
#include "app/people/engine_slots.h"
#include "app/people/face_assignment.h"
#include "app/people/face_pass.h"
#include "app/people/people_text.h"
#include "app/people/region_pass.h"

namespace tessiva::app {

Result<DecodedImage> decode_item_photo(AppState& st, const std::string& path) {
  TRY_ASSIGN(decoded, decode_image_waited(st, path));
  if (!*decoded) return Error::message("decode " + path + ": " + decoded->error().text());
  return std::move(**decoded);
}

namespace {

// The item named by a command; "item not found" when no row has the id.
Result<core::MediaRow> read_item(core::Catalog& cat, const std::string& item_id) {
  TRY_ASSIGN(row, cat.get_media(item_id));
  if (!*row) return Error::message("item not found");
  return std::move(**row);
}

// The stored path of a photo item; videos and audio are refused with `refusal`.
Result<std::string> photo_path(AppState& st, const std::string& item_id, const char* refusal) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(item, read_item(*cat, item_id));
  if (item->kind != core::MediaKind::Image) return Error::message(refusal);
  return std::move(item->path);
}

Result<JsonText> detect_faces_now_command(AppState& st, const Args& args) {
  const std::string& item_id = args.text("itemId");
  TRY_ASSIGN(path, photo_path(st, item_id, "face detection only supports images"));
  // A missing model is the answer before the photo is read at all.
  if (auto ready = ensure_face_engine(st); !ready) return ready.error();
  TRY_ASSIGN(image, decode_item_photo(st, *path));
  const auto created = static_cast<uint64_t>(now_unix());
  TRY_ASSIGN(found,
             scan_item_faces(st, st.db_path.string(), st.thumbs_dir.string(), item_id, std::move(*image), created));
  if (auto r = resync_item_text(st, item_id); !r) return r.error();
  return json_count(found->size());
}

Result<JsonText> detect_pets_now_command(AppState& st, const Args& args) {
  const std::string& item_id = args.text("itemId");
  TRY_ASSIGN(path, photo_path(st, item_id, "pet detection only supports images"));
  if (auto ready = ensure_region_engine(st); !ready) return ready.error();
  TRY_ASSIGN(image, decode_item_photo(st, *path));
  const auto created = static_cast<uint64_t>(now_unix());
  TRY_ASSIGN(stored, scan_item_regions(st, st.db_path.string(), item_id, std::move(*image), created));
  if (auto r = resync_item_text(st, item_id); !r) return r.error();
  return json_count(*stored);
}

Result<JsonText> add_manual_region_command(AppState& st, const Args& args) {
  // The kind is only checked: a region row has no kind of its own.
  if (auto kind = parse_kind_argument(args.text("kind")); !kind) return kind.error();
  const std::string& item_id = args.text("itemId");
  const float x = args.coord("x"), y = args.coord("y"), w = args.coord("w"), h = args.coord("h");
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(item, read_item(*cat, item_id));
  // Any kind of item is tried: a video or audio file fails to decode.
  TRY_ASSIGN(image, decode_item_photo(st, item->path));
  if (auto ready = ensure_region_engine(st); !ready) return ready.error();
  // The embedder grows the box and clamps it to the photo (never an empty
  // crop); the row keeps the box exactly as drawn.
  TRY_ASSIGN(embedding, embed_region_with_engine(st, std::move(*image), x, y, w, h));
  const auto created = static_cast<uint64_t>(now_unix());
  TRY_ASSIGN(row, insert_manual_region(*cat, item_id, x, y, w, h, std::move(*embedding), created));
  return json_string(row->id);
}

}  // namespace

void register_item_detection_commands(CommandRegistry& r) {
  r.add("detect_faces_now", &detect_faces_now_command);
  r.add("detect_pets_now", &detect_pets_now_command);
  r.add("add_manual_region", &add_manual_region_command);
}

}  // namespace tessiva::app
