// Per-user temporary folder and no-follow listing and removal.
#include "app/platform/user_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace tessiva::platform {

namespace fs = std::filesystem;

namespace {

// Chooses one private temporary folder per process, and lists or removes folder entries without
// following symbolic links. A folder is accepted only when lstat shows a real directory, owned by
// this user, with no group or other permission bits: mode 0700 passes, 0750 does not. Listing and
// removal resolve entry names against an open directory descriptor, so a rename of the folder's
// path midway does not redirect them.
bool private_folder_of_ours(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Result<fs::path> make_user_temp_dir() {
  const char* env = std::getenv("TMPDIR");
  const fs::path base = (env && *env && env[0] == '/') ? fs::path(env) : fs::path("/tmp");
  const fs::path stable = base / ("trovenix-" + std::to_string(::getuid()));
  // EEXIST is the normal result once an earlier run has made the folder. Any other mkdir failure,
  // or a folder that fails the check, falls through to mkdtemp.
  if (::mkdir(stable.c_str(), 0700) == 0 || errno == EEXIST) {
    if (private_folder_of_ours(stable)) return stable;
  }
  // mkdtemp overwrites the X's in place, so it needs this writable string, which then holds the
  // final path.
  std::string tmpl = (base / ("trovenix-" + std::to_string(::getuid()) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const int e = errno;
    return Error::io("create temporary folder in \"" + base.string() + "\": " + std::strerror(e));
  }
  return fs::path(tmpl);
}

bool remove_at(int dirfd, const char* name) {
  struct stat st {};
  // An entry that is already gone counts as removed.
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0;
  // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the fstatat above.
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns fd and closedir closes it, so fd is closed by hand only on failure.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // One failure does not stop the loop: the siblings are still removed, but this folder is then
    // kept and false is returned.
    if (!remove_at(fd, e->d_name)) ok = false;
  }
  ::closedir(d);
  if (!ok) return false;
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

uint32_t current_uid() { return static_cast<uint32_t>(::getuid()); }

Result<fs::path> user_temp_dir() {
  static std::mutex mu;
  static std::optional<fs::path> cached;
  std::lock_guard lock(mu);
  if (cached) return *cached;
  TRY_ASSIGN(dir, make_user_temp_dir());
  // Stored only on success, so a failed attempt is repeated by the next call.
  cached = *dir;
  return *dir;
}

Result<std::vector<TempEntry>> list_entries_nofollow(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Error::io("list \"" + dir.string() + "\": " + std::strerror(e));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return Error::io("list \"" + dir.string() + "\": " + std::strerror(e));
  }
  std::vector<TempEntry> out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // An entry can vanish between readdir and this call; it is left out instead of failing the
    // listing.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    TempEntry t;
    t.name = e->d_name;
    t.is_dir = S_ISDIR(st.st_mode);
    t.is_symlink = S_ISLNK(st.st_mode);
    t.owned = st.st_uid == ::getuid();
    t.mtime_s = static_cast<int64_t>(st.st_mtim.tv_sec);
    out.push_back(std::move(t));
  }
  ::closedir(d);
  return out;
}

bool remove_entry_nofollow(const fs::path& dir, const std::string& name) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = remove_at(fd, name.c_str());
  ::close(fd);
  return ok;
}

}  // namespace tessiva::platform
