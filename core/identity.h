// Item identity and the folder walk: the id every catalogued file is known by,
// the media classifier by extension, and the walk that turns a folder tree into
// MediaFile records. Nothing here touches the database.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::core {

// ---- Identity
// SipHash-1-3 with an all-zero key over "local", 0xFF, the path's bytes, 0xFF,
// as 16 lower-case hex digits with leading zeros. Pure; any thread.
std::string item_id_for_path(std::string_view path);

// ---- Classification
// Image, video or audio by extension, ignoring leading dots and ASCII case
// ("JPG", ".jpg", "..jpg" alike); absent when the extension is not media.
std::optional<MediaKind> media_kind_for_extension(std::string_view ext);

// ---- Walk
// Told the path (invalid bytes shown as U+FFFD) of a media file left out
// because its path is not valid UTF-8: stored, such a path would name no file.
using SkipFn = std::function<void(const std::string& lossy_path)>;

// The record of one file: its canonical path (folder links resolved), id, kind,
// size and times. Absent when the name has no media extension, the path names
// a symbolic link (never followed: a link named like a photo may point
// anywhere) or anything but a regular file, it cannot be read, or its path is
// not valid UTF-8 (then told to `skip`). Any thread.
std::optional<MediaFile> media_file_for_path(const std::string& walked_path, const SkipFn& skip = {});

// Walks `root` depth-first (a root folder link is followed, links below it are
// not, and a root that is a link to a file is not catalogued; entries in the
// order the file system lists them) and hands every media file's record to
// `visit`. Unreadable folders, vanished entries and unreadable files are
// skipped; files whose path is not valid UTF-8 are skipped and told to `skip`;
// the walk never fails. Any thread.
void walk_media_files(const std::string& root, const std::function<void(MediaFile&&)>& visit, const SkipFn& skip = {});

// Every media file under `root`, in walk order. A missing or unreadable root
// gives an empty list; no error is ever returned.
Result<std::vector<MediaFile>> scan_folder(const std::string& root);

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace tessiva::core
