// Damage (core/catalog_health.cpp): the start-up check of the catalog file and
// the process-wide refusal of a catalog found damaged, so it is never read,
// written, replaced or deleted.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/result.h"

namespace tessiva::core {

// ---- Damage
// SQLite's quick check of the catalog file at `path` on a connection of its
// own, stopped once `budget` has passed (then counted as passed). The
// findings (at most three, joined by "; ") or, for a file SQLite cannot read
// as a database at all, its error; none when sound. Errors: other failures to
// open or read (a locked file, say). Any thread.
Result<std::optional<std::string>> check_catalog(const std::string& path, std::chrono::milliseconds budget);
// From now on every Catalog::open of `path` in this process fails with
// `reason` (a Message error) and touches nothing. Any thread.
void refuse_catalog(const std::string& path, std::string reason);
// The reason given to refuse_catalog for `path`, if any. Any thread.
std::optional<std::string> catalog_refusal(const std::string& path);

}  // namespace tessiva::core
