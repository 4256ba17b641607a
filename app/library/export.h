// Export of a selection: copies catalogued media files into a folder the user
// picked, one after another, never replacing or writing through anything that
// is already there, with one "export:progress" event per copied file. Choosing
// the files (share sets) and the folder (the picker) is left to the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr const char* EVENT_EXPORT_PROGRESS = "export:progress";

// ---- Registration: export_bundle (a synchronous command).
void register_export_commands(CommandRegistry& r);

// ---- Names
// The last component of `path`, trailing separators and "." components
// disregarded; none for a root, an empty path or one ending in "..". Pure.
std::optional<std::string> export_file_name(std::string_view path);

// The full path inside `folder` at which a file named `name` can be written
// without replacing anything: the name itself when free, else "stem (n).ext"
// for n = 2, 3, … ("archive.tar (2).gz", "README (2)", ".profile (2)"). A name
// is taken when anything stands there, a folder or a symbolic link (even a
// dangling one) included. A stem that is not valid UTF-8 becomes "file"; an
// extension that is not is left off. Reserves nothing. Any thread.
std::filesystem::path unique_destination(const std::filesystem::path& folder, std::string_view name);

// ---- The export
// Refuses, before anything is created, any path that is not a catalogued
// item's path ("not in the library: " + path). Then creates `dest_dir` with its
// parents and copies each file in order to its unique destination, created
// exclusively and without following a link at the final name; the copy keeps
// the source's modification time. Emits {"copied","total"} after each file. The
// first failure ends the export with its text (files copied before it stay; a
// half-written copy is removed). Returns the number copied. Runs on the calling
// thread (the synchronous lane).
Result<uint64_t> export_bundle(AppState& st, const std::vector<std::string>& paths, const std::string& dest_dir);

}  // namespace tessiva::app
