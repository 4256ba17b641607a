// The shares store (core/catalog_shares.cpp): one record per link the user
// made or pasted. Only plain web addresses are stored; the upload itself
// belongs to the sharing module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tessiva::core {

// One remembered share link.
struct ShareRow {
  std::string short_code;
  std::string url;
  int64_t created_unix = 0;
  int64_t file_count = 0;  // 0 for a link remembered by hand
  int64_t bytes = 0;       // 0 for a link remembered by hand
  std::optional<std::string> expires_at;
  std::optional<std::string> note;
  std::optional<std::string> manage_url;
  std::optional<std::string> album_id;
};

// True when `url` parses as an http or https URL with a non-empty host: the
// only links stored or opened.
bool is_web_link(std::string_view url);

}  // namespace tessiva::core
