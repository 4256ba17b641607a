// Which local files the page may load through the asset scheme (native
// tessiva://asset/ and the loopback host's /asset): catalogued items and the
// files of the thumbnail cache, nothing else; plus the Range header reading
// both hosts share. Serving the bytes is left to each host, and whether a path
// is catalogued to the caller, who owns the catalog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tessiva::platform {

enum class AssetAccess { Allowed, Forbidden, NotFound };

struct AssetDecision {
  AssetAccess access = AssetAccess::Forbidden;
  std::string path;  // the canonical path to open when Allowed
};

// True when `path` is the exact path of a catalogued item. Supplied by the
// application, which owns the catalog; a catalog that cannot be read must
// answer false. Called on the requesting thread (any thread), only for absolute
// paths outside the thumbnail cache. An empty function admits no item.
using IsCataloguedFn = std::function<bool(const std::string& path)>;

// Any thread. `data_root` holds thumbs/. A path is allowed when its canonical
// form lies inside the data root's thumbs folder, or when it is already
// canonical and `is_catalogued` admits it; a catalogued path whose file is gone
// is NotFound; everything else (relative paths, other files, symbolic links out
// of thumbs or to catalogued files) is Forbidden.
AssetDecision check_asset_path(const std::string& data_root, const IsCataloguedFn& is_catalogued,
                               std::string_view requested);

// Any thread. Whether the host may show `paths` in the file manager: each must
// be a catalogued item (the exact path `is_catalogued` admits) or a folder of
// the data root (the root itself or a folder under it, once links and ".."
// are resolved). The first path outside that fails with
// "not allowed to reveal <path>: only library items and the library's own folders".
Result<void> check_reveal_paths(const std::string& data_root, const IsCataloguedFn& is_catalogued,
                                const std::vector<std::string>& paths);

// The media type of a file by its extension ("application/octet-stream" when unknown).
std::string_view media_type_for(std::string_view path);

// One "Range: bytes=…" request against a file of `size` bytes.
struct ByteRange {
  enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
  uint64_t first = 0;  // inclusive
  uint64_t last = 0;   // inclusive; meaningful for Partial
};
// Any thread. An absent, malformed or multi-range header gives Whole (the
// file is sent in full, as HTTP allows); a range starting past the end gives
// Unsatisfiable; "bytes=a-", "bytes=a-b" and "bytes=-n" give Partial with
// `last` clamped to the end of the file.
ByteRange parse_byte_range(std::string_view header, uint64_t size);

}  // namespace tessiva::platform
