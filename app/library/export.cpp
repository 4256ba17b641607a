// export_bundle: catalogued sources only, the destination folder made on
// demand, each copy created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW) so an
// export never replaces a file or writes through a link that appears at the
// chosen name, and progress after every file.
#include "app/library/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/runtime/events.h"
#include "app/base/json_writer.h"
#include "core/catalog.h"
#include "core/identity.h"

namespace tessiva::app {

namespace fs = std::filesystem;

namespace {

// An exclusive create that keeps meeting a taken name (other programs racing
// us) gives up after this many fresh names.
constexpr int MAX_NAME_ATTEMPTS = 64;
constexpr size_t COPY_CHUNK_BYTES = 1 << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Only files the library knows may be read on the page's behalf. The item id
// derives from the stored path, so one key lookup and a byte comparison decide.
Result<bool> is_catalogued_path(core::Catalog& cat, const std::string& path) {
  TRY_ASSIGN(row, cat.get_media(core::item_id_for_path(path)));
  return row->has_value() && (*row)->path == path;
}

// True when nothing at all stands at `p` (a failing query counts as free; the
// exclusive create catches what it missed).
bool name_is_free(const fs::path& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) != 0;
}

Error os_error(int err) { return Error::message(os_error_text(err)); }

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

// Copies `src` to a fresh file under `folder` named after `name`. The final name
// is created exclusively and never through a symbolic link; when another
// program takes the chosen name first, the next free one is chosen.
Result<void> copy_to_unique(const std::string& src, const fs::path& folder, std::string_view name) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return os_error(errno);
  struct stat sb;
  if (::fstat(in.fd, &sb) != 0) return os_error(errno);
  if (S_ISDIR(sb.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(sb.st_mode)) return os_error(EINVAL);

  for (int attempt = 0;; ++attempt) {
    const fs::path target = unique_destination(folder, name);
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, sb.st_mode & 0777));
    if (out.fd < 0) {
      const int err = errno;
      if (err == EEXIST && attempt + 1 < MAX_NAME_ATTEMPTS) continue;
      return os_error(err);
    }
    auto copied = copy_bytes(in.fd, out.fd);
    if (copied) {
      // The copy keeps the source's times, as a system copy does.
      const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
      (void)::futimens(out.fd, times);
      if (::close(out.fd) != 0) copied = os_error(errno);
      out.fd = -1;
    }
    if (!copied) {
      // The half-written file is ours (created exclusively above); it goes.
      ::unlink(target.c_str());
      return copied.error();
    }
    return Ok();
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

std::string os_error_text(int err) {
  std::string out = std::error_code(err, std::generic_category()).message();
  out.append(" (os error ").append(std::to_string(err)).append(")");
  return out;
}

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
    TRY_ASSIGN(cat, core::Catalog::open(st.db_path.string()));
    for (const auto& p : paths) {
      TRY_ASSIGN(known, is_catalogued_path(*cat, p));
      if (!*known) return Error::message("not in the library: " + p);
    }
  }

  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) return Error::message(os_error_text(ec.value()));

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
