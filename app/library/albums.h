// Albums and share sets: the seven album commands (create, list, rename, delete,
// add and remove members, choose the cover) and the two commands that tell the
// page which stored files a selection or an album stands for. Storage and the
// album figures (count, cover fallback) belong to the catalog; album work never
// touches media files or media rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "app/base/json_writer.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

// {"id","name","created_unix","item_count","cover_item_id","cover_path"}
void serialize_album(const core::AlbumRow& a, JsonWriter& w);

// ---- Registration: the album and share-set commands.
void register_album_commands(CommandRegistry& r);

// ---- Share sets
// The stored files of a selection: sizes summed (a negative stored size counts
// 0), paths in the order of the set. Nothing is read from disk.
struct ShareSet {
  uint64_t bytes = 0;
  std::vector<std::string> paths;
};

// {"bytes":…, "paths":[…]} in that order.
JsonText json_share_set(const ShareSet& s);

// The album's members still in the library, newest item date first. An unknown
// album gives an empty set. Command threads; opens nothing itself.
Result<ShareSet> album_share_set(core::Catalog& cat, const std::string& album_id);
// The items of `ids` in the order given; ids not in the library are passed
// over, a repeated id is listed (and counted) again. Any lookup failure fails
// the whole set.
Result<ShareSet> share_set_for_ids(core::Catalog& cat, const std::vector<std::string>& ids);

}  // namespace tessiva::app
