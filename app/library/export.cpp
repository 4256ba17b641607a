// export_bundle: catalogued sources only (read without following a link), the
// destination folder made on demand, each copy written unnamed and given its
// final name only when whole, never replacing a file or writing through a link
// that appears at the chosen name, and progress after every file.
#include "app/library/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/base/json_writer.h"
#include "app/platform/files.h"
#include "app/runtime/events.h"
#include "core/catalog.h"

namespace tessiva::app {

namespace fs = std::filesystem;

namespace {

// An exclusive create that keeps meeting a taken name (other programs racing
// us) gives up after this many fresh names.
constexpr int MAX_NAME_ATTEMPTS = 64;
constexpr size_t COPY_CHUNK_BYTES = 1 << 20;

// True when nothing at all stands at `p` (a failing query counts as free; the
// exclusive create catches what it missed).
bool name_is_free(const fs::path& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) != 0;
}

Error os_error(int err) { return Error::message(platform::os_error_text(err)); }

// Copies every byte of `src` into `dst`: the kernel copy first, plain reads and
// writes where the file systems do not allow it.
Result<void> copy_bytes(int src, int dst) {
  bool kernel_copy = true;
  std::vector<char> buf;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, COPY_CHUNK_BYTES, 0);
      if (n > 0) continue;
      if (n == 0) return Ok();
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EXDEV && err != ENOSYS && err != EINVAL && err != EOPNOTSUPP) return os_error(err);
      kernel_copy = false;
      buf.resize(COPY_CHUNK_BYTES);
    }
    const ssize_t n = ::read(src, buf.data(), buf.size());
    if (n == 0) return Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(dst, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      off += w;
    }
  }
}

// Gives the whole copy its final name without replacing anything there: 0, or
// the errno (EEXIST when the name is taken). A named temporary is moved with
// RENAME_NOREPLACE, or linked and unlinked where the file system lacks that.
int publish_copy(int fd, const std::string& temp_name, const fs::path& target) {
  if (temp_name.empty()) return platform::link_unnamed_file(fd, target);
  if (::renameat2(AT_FDCWD, temp_name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(temp_name.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temp_name.c_str());
  return 0;
}

// The file a copy is written into: unnamed inside `folder` where the file
// system allows it, so a crash leaves nothing behind; otherwise a hidden,
// exclusively created temporary whose name is set in `temp_name`.
Result<platform::UniqueFd> open_copy_file(const fs::path& folder, std::string_view name, mode_t mode,
                                          std::string& temp_name) {
  temp_name.clear();
  if (auto unnamed = platform::open_unnamed_file(folder, mode)) return std::move(*unnamed);
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    temp_name =
        (folder / ("." + std::string(name) + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(attempt)))
            .string();
    auto fd = platform::make_fd(::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (platform::raw_fd(fd) >= 0) return fd;
    if (errno != EEXIST) break;
  }
  const int err = errno;
  temp_name.clear();
  return os_error(err);
}

// Copies `src` to a fresh file under `folder` named after `name`. The source is
// read only when it is a regular file reached without a symbolic link. The
// copy gets its final name only once whole, and never replaces a file or
// writes through a link there; when another program takes the chosen name
// first, the next free one is chosen.
Result<void> copy_to_unique(const std::string& src, const fs::path& folder, std::string_view name) {
  TRY_ASSIGN(in, platform::open_catalogued_file(src));
  // Mode and times of the copy come from the descriptor that was checked.
  struct stat sb;
  if (::fstat(platform::raw_fd(in->fd), &sb) != 0) return os_error(errno);

  std::string temp_name;
  TRY_ASSIGN(out, open_copy_file(folder, name, sb.st_mode & 0777, temp_name));
  const int out_fd = platform::raw_fd(*out);
  // The temporary is ours (created exclusively); it never outlives a failure.
  const auto fail = [&](Error e) -> Result<void> {
    if (!temp_name.empty()) ::unlink(temp_name.c_str());
    return e;
  };
  if (auto copied = copy_bytes(platform::raw_fd(in->fd), out_fd); !copied) return fail(copied.error());
  // The copy keeps the source's times and gets the mode a copy made by the
  // user would have (the application's own files are private; exports are not).
  const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
  (void)::futimens(out_fd, times);
  (void)::fchmod(out_fd, (sb.st_mode & 0777) & ~platform::user_umask());
  if (::fsync(out_fd) != 0) return fail(os_error(errno));
  for (int attempt = 0;; ++attempt) {
    const int err = publish_copy(out_fd, temp_name, unique_destination(folder, name));
    if (err == 0) return Ok();
    if (err != EEXIST || attempt + 1 >= MAX_NAME_ATTEMPTS) return fail(os_error(err));
  }
}

void emit_export_progress(AppState& st, uint64_t copied, uint64_t total) {
  if (!st.app.events) return;
  JsonWriter w;
  w.begin_object().key("copied").u64(copied).key("total").u64(total).end_object();
  // Progress is a courtesy to the page: a failed delivery does not stop the export.
  (void)emit_event(*st.app.events, EVENT_EXPORT_PROGRESS, w.take().text);
}

Result<JsonText> export_bundle_command(AppState& st, const Args& args) {
  TRY_ASSIGN(n, export_bundle(st, args.texts("paths"), args.text("destDir")));
  return json_count(*n);
}

}  // namespace

std::optional<std::string> export_file_name(std::string_view path) {
  // Walk back over trailing separators and "." components to the last real one.
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      path.remove_suffix(1);
      continue;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return std::string(last);
  }
  return std::nullopt;
}

fs::path unique_destination(const fs::path& folder, std::string_view name) {
  fs::path first = folder / std::string(name);
  if (name_is_free(first)) return first;

  // Stem and extension at the last "."; a leading dot alone starts no extension.
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  std::string_view stem_raw = has_ext ? name.substr(0, dot) : name;
  std::string_view ext_raw = has_ext ? name.substr(dot + 1) : std::string_view();
  const std::string stem = core::valid_utf8(stem_raw) ? std::string(stem_raw) : std::string("file");
  const bool write_ext = has_ext && core::valid_utf8(ext_raw);

  for (uint64_t n = 2;; ++n) {
    std::string candidate = stem;
    candidate.append(" (").append(std::to_string(n)).append(")");
    if (write_ext) candidate.append(".").append(ext_raw);
    fs::path p = folder / candidate;
    if (name_is_free(p)) return p;
  }
}

Result<uint64_t> export_bundle(AppState& st, const std::vector<std::string>& paths, const std::string& dest_dir) {
  // Only catalogued items' files are read on the page's behalf; the whole
  // request is refused before anything is created.
  {
    TRY_ASSIGN(cat, open_catalog(st));
    for (const auto& p : paths) {
      TRY_ASSIGN(known, cat->is_catalogued_path(p));
      if (!*known) return Error::message("not in the library: " + p);
    }
  }

  // A relative folder would land wherever the program happens to run.
  if (!fs::path(dest_dir).is_absolute()) return Error::message("the export folder must be a full path: " + dest_dir);

  // Folders made for the export get the user's usual mode.
  std::vector<fs::path> made;
  for (fs::path p = fs::path(dest_dir).lexically_normal(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code probe;
    if (fs::exists(fs::symlink_status(p, probe))) break;
    made.push_back(p);
  }
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) return Error::message(platform::os_error_text(ec.value()));
  for (const auto& p : made) (void)::chmod(p.c_str(), 0777 & ~platform::user_umask());

  const uint64_t total = paths.size();
  uint64_t copied = 0;
  for (const auto& p : paths) {
    auto name = export_file_name(p);
    if (!name) return Error::message("no filename in path: " + p);
    if (auto r = copy_to_unique(p, dest_dir, *name); !r) return r.error();
    ++copied;
    emit_export_progress(st, copied, total);
  }
  return copied;
}

void register_export_commands(CommandRegistry& r) { r.add("export_bundle", &export_bundle_command); }

}  // namespace tessiva::app
