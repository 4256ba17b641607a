// The full-text store (core/catalog_fts.cpp, catalog_search.cpp): one FTS5
// row per item, rebuilt from its media row, and the building of the match
// expression for what the user typed. The building is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tessiva::core {

// ---- Full-text query building (pure; used by Catalog::fts_search)

// Appends one prefix term ("beach*") per maximal run of Unicode letters and
// digits in `text`, lower-cased with the full Unicode mapping. Every other
// character only separates runs.
void push_prefix_terms(std::string_view text, std::vector<std::string>& terms);
// The FTS5 match expression for what the user typed: prefix terms, and phrase
// terms ("\"red car\"") for double-quoted parts, in the order of the text, joined
// by spaces. Empty when the trimmed query is shorter than three characters or
// holds no letter or digit; such a query is never run.
std::string fts_match_expression(std::string_view query);

}  // namespace tessiva::core
