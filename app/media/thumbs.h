// The media cache in the data root's `thumbs` folder: cache keys, temporary
// files and their atomic publishing (shared by posters, playable copies and face
// crops), and image thumbnails with the logic of the `thumbnail` command.
// Videos live in app/video, face crops in app/face_crops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"

namespace tessiva::app {

// Thumbnails fit in this square; cached JPEGs are written at this quality.
inline constexpr uint32_t kThumbBoxPx = 512;
inline constexpr int kCacheJpegQuality = 75;

// At most four thumbnail or poster jobs run at once.
using MediaJobLimiter = std::counting_semaphore<4>;

// One permit of a limiter, held for a scope: waits for it on construction and
// gives it back when dropped, however the scope ends.
template <class Limiter>
class Permit {
 public:
  explicit Permit(Limiter& limiter) : limiter_(limiter) { limiter_.acquire(); }
  ~Permit() { limiter_.release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  Limiter& limiter_;
};

// ---- Cache keys

// SipHash-1-3 with both keys zero: the catalog's own item-id hash.
using core::siphash13;

// The bytes hashed for a key: every non-empty piece of `path` between "/"
// separators (a "." piece right after a separator skipped), then the running
// length counter (each piece adds its length, then the counter turns right by 2
// bits) as u64 little-endian, then, when known, the size and the modification
// second (only when not before 1970) as u64 little-endian. Pure.
std::string cache_key_stream(std::string_view path, std::optional<uint64_t> size_bytes, std::optional<int64_t> mtime_s);

// The 16 lower-case hex digits of the key of a media file: the hash of its
// canonical path (the given text when it cannot be resolved) with the size and
// modification second of the file it names (links followed), when readable.
std::string thumb_cache_key(const std::string& path);

// The cached entry key + ".jpg" / ".mp4" in `dir` when it exists as a regular
// file. A symbolic link is never a hit: only files we wrote are served.
std::optional<std::string> cached_jpeg(const std::string& dir, const std::string& path);
std::optional<std::string> cached_mp4(const std::string& dir, const std::string& path);

// ---- Writing entries

// `dir` + "/.tmp-" + nanoseconds since the Unix epoch (0 before it).
std::string temp_cache_path(const std::string& dir);

// Creates a new temporary file in `dir` (O_EXCL, no links followed; the name
// moves on when taken) holding `bytes`, and returns its path. On failure nothing
// is left behind; the error is the system's text with the path.
Result<std::string> write_cache_temp(const std::string& dir, std::string_view bytes);

// Renames `temp` onto `target` (replacing a file or link of that name, never
// writing through it). On failure deletes `temp` and fails with
// "failed to publish cache entry: " + the rename error.
Result<void> publish_cache_entry(const std::string& temp, const std::string& target);

// ---- Thumbnails

struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Fits width × height into box × box keeping the aspect ratio (small images are
// enlarged); sides rounded half away from zero, at least 1.
PixelSize fit_within(uint32_t width, uint32_t height, uint32_t box);

// Area-average resampling of 8-bit RGB: each output pixel is the plain mean of
// its block of source pixels (block edges at ceil(i × old/new)); an axis that is
// enlarged blends the two nearest source pixels instead. With `mirror_x` /
// `mirror_y` the blocks are laid out from the other edge of that axis, so that
// turning the result by a mirroring orientation gives exactly the blocks of the
// upright image. Pure.
std::vector<uint8_t> area_average_rgb8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t new_width,
                                       uint32_t new_height, bool mirror_x = false, bool mirror_y = false);

// Makes (or finds) the thumbnail of an image file in `dir`: upright, fitted into
// 512 × 512, 8-bit RGB JPEG at quality 75. Returns its path. Blocking; any thread.
// Errors: "decode failed: " + cause, "encode failed: " + cause,
// "failed to publish cache entry: " + cause.
Result<std::string> make_thumbnail(const std::string& path, const std::string& dir);

// ---- The thumbnail command's logic

using ThumbnailMaker = std::function<Result<std::string>(const std::string& path, const std::string& dir)>;

// A cache hit answers at once; otherwise one permit of `limiter` is held while
// `make` runs on the calling (blocking) thread. Exceptions from `make` become
// "thumbnail task failed: " + what.
Result<std::string> thumbnail_job(const std::string& path, const std::string& thumbs_dir, MediaJobLimiter& limiter,
                                  const ThumbnailMaker& make = make_thumbnail);

}  // namespace tessiva::app
