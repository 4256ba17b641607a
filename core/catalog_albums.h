// The albums store (core/catalog_albums.cpp): albums and their memberships.
// Memberships may name items that left the library; every read joins them
// with media, so such items are neither counted nor listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tessiva::core {

// One album with its figures.
struct AlbumRow {
  std::string id;  // "alb_" + 16 hex digits
  std::string name;
  int64_t created_unix = 0;
  int64_t item_count = 0;                    // members still in the library
  std::optional<std::string> cover_item_id;  // stored cover, else the member added last
  std::optional<std::string> cover_path;     // absent when the cover has no media row
};

// A stored path and its size (a stored size of 0 or below reads as 0).
struct PathSize {
  std::string path;
  uint64_t bytes = 0;
};

// One member file of an album.
using AlbumFile = PathSize;

}  // namespace tessiva::core
