// Link-safe opens and unnamed files, through the kernel's O_NOFOLLOW and
// O_TMPFILE.
#include "app/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace tessiva::platform {

std::string os_error_text(int err) {
  std::string out = std::error_code(err, std::generic_category()).message();
  out.append(" (os error ").append(std::to_string(err)).append(")");
  return out;
}

Result<uint64_t> free_disk_bytes(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return Error::message(os_error_text(errno));
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

Result<CataloguedFile> open_catalogued_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer before fstat
  // could refuse it; regular files ignore the flag.
  UniqueFd fd = make_fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (raw_fd(fd) < 0) return Error::message(os_error_text(errno));
  struct stat sb;
  if (::fstat(raw_fd(fd), &sb) != 0) return Error::message(os_error_text(errno));
  if (!S_ISREG(sb.st_mode)) return Error::message("not a regular file: " + path);
  return CataloguedFile{std::move(fd), static_cast<uint64_t>(sb.st_size < 0 ? 0 : sb.st_size)};
}

Result<void> refuse_non_regular(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) return Error::message("not a regular file: " + path);
  return Ok();
}

Result<UniqueFd> open_unnamed_file(const std::filesystem::path& folder, mode_t mode) {
  UniqueFd fd = make_fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (raw_fd(fd) < 0) return Error::message(os_error_text(errno));
  return fd;
}

int link_unnamed_file(int fd, const std::filesystem::path& target) {
  // Linking by descriptor needs a privilege; the /proc path of the descriptor
  // does the same for anyone.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

namespace {

std::atomic<int> saved_umask{-1};

}  // namespace

void make_new_files_private() {
  const mode_t before = ::umask(077);
  int expected = -1;
  saved_umask.compare_exchange_strong(expected, static_cast<int>(before));
}

mode_t user_umask() {
  const int saved = saved_umask.load();
  if (saved >= 0) return static_cast<mode_t>(saved);
  // Read, not set and reset: changing the mask even briefly would reach files
  // that other threads create meanwhile.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat sb;
  return ::lstat(folder.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && (sb.st_mode & 077) == 0;
}

size_t make_tree_private(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  size_t repaired = 0;
  const uid_t me = ::geteuid();
  const auto fix = [&](const fs::path& p) {
    struct stat sb;
    if (::lstat(p.c_str(), &sb) != 0 || sb.st_uid != me) return;
    mode_t want;
    if (S_ISDIR(sb.st_mode)) {
      want = (sb.st_mode & 07777) & ~static_cast<mode_t>(077);
      want |= 0700;
    } else if (S_ISREG(sb.st_mode)) {
      want = (sb.st_mode & 07777) & ~static_cast<mode_t>(077);
    } else {
      return;  // links and anything else are left alone
    }
    if ((sb.st_mode & 07777) != want && ::chmod(p.c_str(), want) == 0) ++repaired;
  };
  fix(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    fix(it->path());
  }
  return repaired;
}

}  // namespace tessiva::platform
