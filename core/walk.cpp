// The folder walk: one record per media file under a root, links below the root
// never followed. Each folder is resolved once (the root with realpath, every
// folder below it by joining names, since only real folders are entered), so a
// file costs one name test and, when it is media, one metadata read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "core/identity.h"

namespace tessiva::core {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The extension of a last path component: the text after its last dot. A name
// without a dot, with its only dot first (".profile"), or ".." has none.
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// The kind of a file named `name`, when its extension is valid UTF-8 and media.
std::optional<MediaKind> kind_of_name(std::string_view name) {
  auto ext = extension_of(name);
  if (!ext || !valid_utf8(*ext)) return std::nullopt;
  return media_kind_for_extension(*ext);
}

// Whole Unix seconds; absent before 1970-01-01 00:00:00 UTC.
std::optional<int64_t> unix_seconds(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<int64_t>(t.tv_sec);
}

constexpr unsigned STATX_WANTED = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;

MediaFile make_record(MediaKind kind, const std::string& canonical, std::string_view filename, const struct statx& sx) {
  MediaFile f;
  f.path = canonical;
  f.id = item_id_for_path(f.path);
  f.source = MediaSource::Local;
  f.kind = kind;
  f.filename = std::string(filename);
  f.bytes = sx.stx_size;
  // Some file systems keep no creation time; the field is then absent.
  if (sx.stx_mask & STATX_BTIME) f.created_unix = unix_seconds(sx.stx_btime);
  if (sx.stx_mask & STATX_MTIME) f.modified_unix = unix_seconds(sx.stx_mtime);
  return f;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> real_path(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string s(r);
  std::free(r);
  return s;
}

struct Frame {
  DirHandle dir;
  std::string walked;
  std::string canonical;
};

}  // namespace

std::optional<MediaFile> media_file_for_path(const std::string& walked_path, const SkipFn& skip) {
  std::string_view name = last_component(walked_path);
  auto kind = kind_of_name(name);
  if (!kind) return std::nullopt;
  // A link named like a photo may point anywhere: it is never catalogued.
  struct statx sx {};
  if (statx(AT_FDCWD, walked_path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_WANTED, &sx) != 0)
    return std::nullopt;
  if (!S_ISREG(sx.stx_mode)) return std::nullopt;
  std::string canonical = real_path(walked_path).value_or(walked_path);
  if (!valid_utf8(canonical)) {
    if (skip) skip(utf8_lossy(canonical));
    return std::nullopt;
  }
  return make_record(*kind, canonical, name, sx);
}

void walk_media_files(const std::string& root, const std::function<void(MediaFile&&)>& visit, const SkipFn& skip) {
  std::string walked_root = root;
  while (walked_root.size() > 1 && walked_root.back() == '/') walked_root.pop_back();
  // The root itself is followed when it is a link.
  int fd = open(walked_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A root that is a file stands for itself; a missing one yields nothing.
    if (errno == ENOTDIR) {
      if (auto f = media_file_for_path(walked_root, skip)) visit(std::move(*f));
    }
    return;
  }
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  std::vector<Frame> stack;
  std::string canonical_root = real_path(walked_root).value_or(walked_root);
  stack.push_back(Frame{DirHandle(d), walked_root, std::move(canonical_root)});

  while (!stack.empty()) {
    Frame& top = stack.back();
    errno = 0;
    struct dirent* e = readdir(top.dir.get());
    if (!e) {
      // End of the folder, or a read error: either way this folder is done.
      stack.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    int dfd = dirfd(top.dir.get());
    unsigned char type = e->d_type;
    if (type == DT_LNK) continue;  // links to files or folders are never followed
    if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) continue;

    std::optional<MediaKind> kind;
    if (type == DT_REG) {
      // Non-media files cost one name test.
      kind = kind_of_name(name);
      if (!kind) continue;
    }
    struct statx sx {};
    if (type != DT_DIR) {
      if (statx(dfd, e->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_WANTED, &sx) != 0)
        continue;  // vanished or unreadable: skip the entry
      if (S_ISDIR(sx.stx_mode))
        type = DT_DIR;
      else if (!S_ISREG(sx.stx_mode))
        continue;
    }
    if (type == DT_DIR) {
      // O_NOFOLLOW: a folder swapped for a link meanwhile is not entered.
      int cfd = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) continue;  // unreadable folder: dropped, the walk goes on
      DIR* cd = fdopendir(cfd);
      if (!cd) {
        close(cfd);
        continue;
      }
      Frame child{DirHandle(cd), join(top.walked, name), join(top.canonical, name)};
      stack.push_back(std::move(child));  // `top` is invalid from here on
      continue;
    }
    if (!kind) kind = kind_of_name(name);
    if (!kind) continue;
    std::string canonical = join(top.canonical, name);
    if (!valid_utf8(canonical)) {
      if (skip) skip(utf8_lossy(canonical));
      continue;
    }
    visit(make_record(*kind, canonical, name, sx));
  }
}

Result<std::vector<MediaFile>> scan_folder(const std::string& root) {
  std::vector<MediaFile> out;
  walk_media_files(root, [&](MediaFile&& f) { out.push_back(std::move(f)); });
  return out;
}

}  // namespace tessiva::core
