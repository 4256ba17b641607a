// Internal to the catalog: the search text built from field values, and the
// batch rewrite of full-text rows, shared by the full-text index and ingest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tessiva::core {

// The fields an item's search text is made of. `local_month` is SQLite's
// strftime('%Y %m', effective time, 'unixepoch', 'localtime').
struct SearchFields {
  std::optional<std::string_view> local_month;
  std::string_view filename;
  std::string_view path;
  std::optional<std::string_view> description;
  std::optional<std::string_view> transcript;
  std::optional<double> gps_lat;
  std::optional<double> gps_lon;
  std::optional<std::string_view> people_text;
};

std::string compose_search_text(const SearchFields& f);

// Replaces the full-text rows of each (id, text) pair, in order, with one scan
// of the table to find the old rows. Runs in the caller's transaction.
Result<void> replace_fts_rows(const Db& db, const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace tessiva::core
