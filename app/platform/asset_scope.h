// Which local files the page may load through the asset scheme (native
// tessiva://asset/ and the loopback host's /asset): catalogued items and the
// files of the thumbnail cache, nothing else; plus the Range header reading
// both hosts share. Serving the bytes is left to each host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessiva::platform {

enum class AssetAccess { Allowed, Forbidden, NotFound };

struct AssetDecision {
  AssetAccess access = AssetAccess::Forbidden;
  std::string path;  // the canonical path to open when Allowed
};

// Any thread. `data_root` holds catalog.db and thumbs/. A path is allowed when
// its canonical form lies inside the data root's thumbs folder or is the path
// of a catalogued item; a catalogued path whose file is gone is NotFound;
// everything else (relative paths, other files, symbolic links out of thumbs)
// is Forbidden. Opens its own read-only catalog connection.
AssetDecision check_asset_path(const std::string& data_root, std::string_view requested);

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
