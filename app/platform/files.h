// File opens that keep the library's promises about links: a catalogued file is
// read only when it is a regular file reached without a symbolic link, and a
// new file appears under its final name only when it is whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/platform/process.h"
#include "core/result.h"

namespace tessiva::platform {

// The system's text for an errno value with its number, e.g. "No such file or
// directory (os error 2)". Any thread.
std::string os_error_text(int err);

// A library file open for reading, and its size as that descriptor reports it.
struct CataloguedFile {
  UniqueFd fd;
  uint64_t size_bytes = 0;
};

// The one way a catalogued file (or a cache file) is opened for reading: never
// through a symbolic link standing at `path` (O_NOFOLLOW), only a regular file
// (checked with fstat on the opened descriptor), and the size read from that
// same descriptor, so the bytes read are those of the file that was checked.
// A FIFO or device put at the path is refused without waiting on it. Fails
// with the system's text (a link: "Too many levels of symbolic links (os error
// 40)") or "not a regular file: <path>". Any thread.
Result<CataloguedFile> open_catalogued_file(const std::string& path);

// Refuses "not a regular file: <path>" when something other than a regular
// file stands at `path` itself, a symbolic link included (never followed). A
// missing path passes: the reader that follows reports it in its own words.
Result<void> refuse_non_regular(const std::string& path);

// An unnamed file open for writing inside `folder`, with `mode`; it vanishes
// with the process unless linked in with link_unnamed_file. Fails with the
// system's text, EOPNOTSUPP-like texts included where the file system has no
// unnamed files (callers then fall back to a named temporary).
Result<UniqueFd> open_unnamed_file(const std::filesystem::path& folder, mode_t mode);
// Gives the unnamed file open on `fd` the name `target`, never replacing what
// is there: 0, or the errno (EEXIST when the name is taken).
int link_unnamed_file(int fd, const std::filesystem::path& target);

// Bytes free for an unprivileged user on the file system holding `path`
// (statvfs). Fails with the system's text. Any thread.
Result<uint64_t> free_disk_bytes(const std::filesystem::path& path);

// ---- Private data
// Makes every file and folder this process creates from now on private to its
// user (umask 077) and remembers the user's own mask for the few files made
// for the user outside the data root (exports). Main thread, once, at start.
void make_new_files_private();
// The user's mask from before make_new_files_private (the current mask when it
// was never called). Any thread.
mode_t user_umask();
// Folders under `root` (and `root` itself) become 0700 and files 0600 where
// they allow more; symbolic links are never followed and only entries of our
// own user are touched. Returns how many modes were repaired. Any thread.
size_t make_tree_private(const std::filesystem::path& root);
// True when `folder` is a folder that only its owner may enter or list.
bool is_private_folder(const std::filesystem::path& folder);

}  // namespace tessiva::platform
