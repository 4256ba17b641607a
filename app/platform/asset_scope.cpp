// Scope checks of the asset scheme and Range header reading.
#include "app/platform/asset_scope.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "core/text.h"

namespace tessiva::platform {

namespace {

// Decides which local paths may be served or revealed, and works out the media type and byte range
// for serving them. Both path checks resolve links and ".." through canonical before comparing
// with a folder, so a name cannot pass for a place it does not lead to. Paths outside the
// library's own folders pass only if the caller's catalogue check knows them. The media type and
// range functions work on text alone and touch no file.
std::optional<std::string> canonical(const std::string& p) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> r(realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// A missing check admits nothing.
bool catalogued(const IsCataloguedFn& is_catalogued, const std::string& path) {
  return is_catalogued && is_catalogued(path);
}

bool parse_u64(std::string_view s, uint64_t& out) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop needs no
  // overflow check.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}


}  // namespace

AssetDecision check_asset_path(const std::string& data_root, const IsCataloguedFn& is_catalogued,
                               std::string_view requested) {
  std::string req(requested);
  // A NUL inside the text would cut the path short at c_str(), and the file looked up would differ
  // from the text checked.
  if (req.empty() || req.front() != '/' || req.find('\0') != std::string::npos) return {};
  auto real = canonical(req);
  if (!real) {
    // Gone (or unreadable): say so only for a path the library knows.
    return {catalogued(is_catalogued, req) ? AssetAccess::NotFound : AssetAccess::Forbidden, {}};
  }
  struct stat st {};
  if (stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (auto thumbs = canonical(data_root + "/thumbs")) {
    // The closing slash limits the match to files inside the folder: "/d/thumbs-old/a.jpg" does
    // not start with "/d/thumbs/".
    std::string prefix = *thumbs + "/";
    if (real->compare(0, prefix.size(), prefix) == 0) return {AssetAccess::Allowed, *real};
  }
  // Catalogued paths are canonical; the link must not lead elsewhere.
  if (*real == req && catalogued(is_catalogued, *real)) return {AssetAccess::Allowed, *real};
  return {};
}

Result<void> check_reveal_paths(const std::string& data_root, const IsCataloguedFn& is_catalogued,
                                const std::vector<std::string>& paths) {
  const auto root = data_root.empty() ? std::nullopt : canonical(data_root);
  // One refused path fails the whole list.
  for (const auto& p : paths) {
    bool allowed = false;
    if (!p.empty() && p.front() == '/' && p.find('\0') == std::string::npos) {
      if (catalogued(is_catalogued, p)) {
        allowed = true;
      } else if (root) {
        // A folder of the data root, wherever its name leads after links and "..".
        auto real = canonical(p);
        struct stat st {};
        // real is tested first because the later terms dereference it. Comparing one character
        // past the root includes the slash, so with root "/data" the folder "/data/x" passes and
        // "/database" does not.
        allowed = real && stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                  (*real == *root || real->compare(0, root->size() + 1, *root + "/") == 0);
      }
    }
    if (!allowed) {
      return Error::message("not allowed to reveal " + p + ": only library items and the library's own folders");
    }
  }
  return Ok();
}

std::string_view media_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: "/a.b/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  const std::string ext = ascii_lower(path.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},   {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"},   {"tif", "image/tiff"},  {"tiff", "image/tiff"},
      {"heic", "image/heic"}, {"heif", "image/heif"}, {"avif", "image/avif"}, {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},   {"mov", "video/quicktime"}, {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}, {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},   {"wav", "audio/wav"},   {"flac", "audio/flac"}, {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
  };
  for (auto& [e, m] : table)
    if (ext == e) return m;
  return "application/octet-stream";
}

// Both ends of the result are inclusive. For size 1000, "bytes=-200" gives 800 to 999, and
// "bytes=900-" and "bytes=900-5000" both give 900 to 999. Text that is malformed or lists several
// ranges gives the default ByteRange, while a well-formed range with no byte in the file is
// Unsatisfiable.
ByteRange parse_byte_range(std::string_view header, uint64_t size) {
  header = trim_ascii(header, " \t");
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return {};
  auto spec = trim_ascii(header.substr(unit.size()), " \t");
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  auto a = trim_ascii(spec.substr(0, dash), " \t");
  auto b = trim_ascii(spec.substr(dash + 1), " \t");
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    // suffix form: the last n bytes
    uint64_t n = 0;
    if (!parse_u64(b, n)) return {};
    if (n == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable, 0, 0};
    // Without this cap, size - n would wrap around for a suffix longer than the file.
    if (n > size) n = size;
    return {ByteRange::Kind::Partial, size - n, size - 1};
  }
  if (!parse_u64(a, first)) return {};
  if (b.empty()) {
    // An empty file has no last byte and size - 1 would wrap; the first >= size test below then
    // reports it as Unsatisfiable.
    last = size == 0 ? 0 : size - 1;
  } else {
    // The order of the ends is tested before last is capped. For size 1000, "bytes=1200-1300" is
    // well formed and must reach the Unsatisfiable test, but capping first would make last 999 and
    // the range look reversed.
    if (!parse_u64(b, last) || last < first) return {};
    if (size > 0 && last >= size) last = size - 1;
  }
  if (first >= size) return {ByteRange::Kind::Unsatisfiable, 0, 0};
  return {ByteRange::Kind::Partial, first, last};
}

}  // namespace tessiva::platform
