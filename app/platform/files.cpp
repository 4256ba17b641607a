// Link-safe opens and unnamed files, through the kernel's O_NOFOLLOW and
// O_TMPFILE.
#include "app/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessiva::platform {

std::string os_error_text(int err) {
  std::string out = std::error_code(err, std::generic_category()).message();
  out.append(" (os error ").append(std::to_string(err)).append(")");
  return out;
}

Result<UniqueFd> open_regular_file(const std::string& path) {
  UniqueFd fd = make_fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (raw_fd(fd) < 0) return Error::message(os_error_text(errno));
  struct stat sb;
  if (::fstat(raw_fd(fd), &sb) != 0) return Error::message(os_error_text(errno));
  if (!S_ISREG(sb.st_mode)) return Error::message("not a regular file: " + path);
  return fd;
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

}  // namespace tessiva::platform
