// The application's per-user temporary folder and the listing its sweep reads:
// entries are looked at with lstat, never through a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace tessiva::platform {

// ${TMPDIR:-/tmp}/trovenix-<uid>, created mode 0700 when missing. When that name
// is taken by something that is not our own private folder (a link, a file, a
// folder of another user or open to others), a fresh mkdtemp folder is used for
// this process instead. Any thread; the answer is fixed after the first call.
Result<std::filesystem::path> user_temp_dir();

// One entry of a folder as lstat sees it.
struct TempEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  bool owned = false;  // owner is the current user
  int64_t mtime_s = 0;
};

// The entries directly in `dir` (unreadable ones skipped). Fails when the
// folder cannot be listed.
Result<std::vector<TempEntry>> list_entries_nofollow(const std::filesystem::path& dir);

// Removes `dir/name`: a file or link itself, or a folder with everything in it
// (links inside are removed, never followed). False when anything stayed.
bool remove_entry_nofollow(const std::filesystem::path& dir, const std::string& name);

uint32_t current_uid();

}  // namespace tessiva::platform
