// Whether the catalog can be trusted at start: a file that once held the
// library and is now empty, or one whose pages SQLite finds damaged, is
// reported and refused (never replaced or deleted), and the page learns of it
// through catalog_health. The check itself lives in core/catalog.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/runtime/dispatch.h"

namespace tessiva::app {

// Written into the data root after the first successful open: from then on an
// empty catalog file is damage, not a new library.
inline constexpr const char* CATALOG_MARKER_FILE = "catalog.opened";
// How long the start-up check may read a large catalog.
inline constexpr std::chrono::milliseconds CATALOG_CHECK_BUDGET{1500};

inline constexpr const char* EMPTY_CATALOG_TEXT = "the catalog file is empty (0 bytes), though it held your library before";
inline constexpr const char* CHECK_FAILED_PREFIX = "the catalog failed its integrity check: ";
inline constexpr const char* REFUSAL_PREFIX = "the catalog is damaged and is left untouched: ";

// What is wrong with the catalog at `db_path`, before anything opens it: none
// for a missing file (a new library), an empty file without the marker, a
// sound file and a check that could not run (said on standard error).
// Main thread, at start.
std::optional<std::string> examine_catalog(const std::filesystem::path& data_root,
                                           const std::filesystem::path& db_path, std::chrono::milliseconds budget);

// Writes the marker when missing; a failure is said on standard error.
void mark_catalog_opened(const std::filesystem::path& data_root);

// catalog_health: null for a sound catalog, else {"problem", "path"}.
void register_catalog_health_commands(CommandRegistry& r);

}  // namespace tessiva::app
