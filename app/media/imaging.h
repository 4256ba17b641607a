// Image decoding: the one way the back end turns an image file into upright
// pixels (format by extension, a decode budget checked from the header, EXIF
// orientation applied), plus the small pixel tools that the thumbnail and crop
// makers share. Caching and file naming belong to app/media/thumbs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// libvips stays out of this header; users that need its calls include it themselves.
typedef struct _VipsImage VipsImage;

namespace tessiva::app {

// Decoded pixels may need at most this much memory (width × height × bytes per pixel).
inline constexpr uint64_t kDecodeBudgetBytes = 512ull * 1024 * 1024;

struct VipsImageUnref {
  void operator()(VipsImage* img) const;
};
using VipsImagePtr = std::unique_ptr<VipsImage, VipsImageUnref>;

// Starts libvips once per process (operation cache off: a file that changes must
// be read again). Any thread; every function below calls it.
void ensure_vips();

// The text of libvips' pending error (lines joined by "; "), cleared afterwards;
// `fallback` when there is none.
std::string take_vips_error(std::string_view fallback);

// Takes ownership of a libvips output, or turns the pending libvips error into
// a Result (`what` when libvips gave none). Any thread.
Result<VipsImagePtr> own_vips_output(int rc, VipsImage* out, std::string_view what);
// A new owning reference to `img`.
VipsImagePtr vips_add_ref(VipsImage* img);

// ---- Formats and EXIF orientation

enum class ImageFormat { Jpeg, Png, Gif, Bmp, Tiff, WebP };

// The format named by the file name's extension (ASCII case-insensitive).
// Errors: "unsupported image format: no file extension" or
// "unsupported image format: ." + extension (heic, heif and avif included).
Result<ImageFormat> image_format_for_path(std::string_view path);

// Orientation 1–8 of a TIFF-structured block (an EXIF payload or a TIFF file),
// read through `read_at(offset, length)` which returns fewer bytes at the end.
// Tag 274 of IFD0 counts only as BYTE, SHORT or LONG with at least one element;
// anything else, damaged data or a value outside 1–8 gives 1.
using ReadAt = std::function<std::string(uint64_t offset, size_t length)>;
int orientation_from_tiff(const ReadAt& read_at);

// Orientation 1–8 of an image file, its container (JPEG, PNG, WebP, TIFF) told by
// content; 1 when the file cannot be read or holds no usable tag. Any thread.
int read_exif_orientation(const std::string& path);

// The TIFF-structured EXIF payload of an image file (without the "Exif\0\0"
// preamble), its container (JPEG, PNG, WebP, TIFF) told by content; a TIFF file
// is its own payload (its first 64 KiB). None when the file cannot be read or
// holds no EXIF block. Any thread.
std::optional<std::string> read_exif_block(const std::string& path);

// ---- Decoded images

enum class SampleFormat { U8, U16, F32, Other };

// An image in memory, upright, in the file's own layout (1–4 bands; 8 or 16 bits
// or float samples). Move-only; any thread may read it.
class DecodedImage {
 public:
  explicit DecodedImage(VipsImagePtr img) : img_(std::move(img)) {}

  uint32_t width() const;
  uint32_t height() const;
  int bands() const;
  SampleFormat format() const;
  VipsImage* vips() const { return img_.get(); }

  // The pixels as 8-bit RGB, rows top to bottom, 3 bytes per pixel: alpha dropped
  // without blending, grey copied to three channels, 16-bit and float scaled.
  Result<std::vector<uint8_t>> rgb8() const;

 private:
  VipsImagePtr img_;
};

// Decodes `path` upright. Blocking; any thread; stateless, so calls may overlap.
// Errors (the callers put them after their own prefix, e.g. "decode failed: "):
// "cannot open \"<path>\": " + strerror, the unsupported-format texts above,
// "image too large: W×H needs N bytes, over the 512 MiB decode limit" (checked
// from the header, before any pixel is decoded), or the decoder's own text.
Result<DecodedImage> decode_image_oriented(const std::string& path);

// A photo decoded for a picture of at most `long_side` pixels on its long side.
struct ShrunkImage {
  DecodedImage image;       // upright; at least the fitted size in both axes
  uint32_t full_width = 0;  // the photo's own upright size
  uint32_t full_height = 0;
};
// decode_image_oriented, except that a JPEG is scaled by 1/2, 1/4 or 1/8 while
// it is decoded (libjpeg's shrink-on-load, as libvips' thumbnail uses it): the
// largest factor that still leaves at least the photo fitted into a long_side
// square in both axes, so the caller's own reduction only ever shrinks. Other
// formats, and photos already within the square, decode in full. Same errors.
// `streamed`: a photo that needs no turning is left undecoded, its pixels read
// once, top to bottom, by the caller's own pipeline (one pass instead of two;
// a damaged file then fails there). Blocking; any thread.
Result<ShrunkImage> decode_image_for_side(const std::string& path, uint32_t long_side, bool streamed = false);

// ---- Pixel tools shared by the thumbnail and crop makers

// Opens `path` with the loader of `fmt`, header only (pixels are decoded when
// read, top to bottom). `jpeg_shrink` (1, 2, 4 or 8) lets libjpeg scale down while
// decoding. Errors: the open error or the loader's text, as for decoding.
Result<VipsImagePtr> open_image(const std::string& path, ImageFormat fmt, int jpeg_shrink);

// Fails with "cannot open \"<path>\": " + the system's text when `path` is not a
// regular file that can be opened without following a link standing there.
Result<void> check_readable(const std::string& path);

// Fails with the "image too large: …" text when decoding `header` in full would
// need more than kDecodeBudgetBytes.
Result<void> check_decode_budget(VipsImage* header);

// A new image turned by EXIF orientation `o` (values outside 2–8: a plain copy).
Result<VipsImagePtr> apply_orientation(VipsImage* in, int o);

// A lazily converted 8-bit, 3-band sRGB view of `in` (see DecodedImage::rgb8).
Result<VipsImagePtr> to_rgb8_image(VipsImage* in);

// A 3-band 8-bit image in memory over a copy of `rgb` (width × height × 3 bytes).
Result<VipsImagePtr> image_from_rgb8(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height);

// JPEG bytes of an 8-bit RGB image at `quality`, metadata stripped.
// Errors: the encoder's text.
Result<std::string> encode_jpeg(VipsImage* rgb, int quality);

}  // namespace tessiva::app
