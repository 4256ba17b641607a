// Photos for the vision model: fit, reduce with a triangle filter, encode.
#include "app/enrich/model_image.h"

#include <vips/vips.h>

#include <algorithm>

namespace tessiva::app {

namespace {

// Replaces `cur` by the output of one libvips operation.
template <class Op>
Result<void> step(VipsImagePtr& cur, const char* what, Op op) {
  VipsImage* out = nullptr;
  const int rc = op(cur.get(), &out);
  TRY_ASSIGN(next, own_vips_output(rc, out, what));
  cur = std::move(*next);
  return Ok();
}

}  // namespace

ModelImageSize model_image_size(uint32_t width, uint32_t height, uint32_t long_side) {
  if (std::max(width, height) <= long_side) return {width, height};
  const double r = std::min(double(long_side) / width, double(long_side) / height);
  auto side = [&](uint32_t v) { return static_cast<uint32_t>(std::max(1.0, std::round(v * r))); };
  return {side(width), side(height)};
}

namespace {

// The model JPEG of `image` at `size` (at most the image's own size).
Result<std::string> encode_at(const DecodedImage& image, ModelImageSize size) {
  auto fail = [](const std::string& cause) { return Error::message("encode jpeg: " + cause); };
  // One lazy libvips pipeline: 8-bit RGB (alpha dropped, grey spread to three
  // bands, deep samples scaled), back to one band for grey pictures, the
  // triangle-filter reduction, then the encoder pulls the pixels through.
  auto rgb = to_rgb8_image(image.vips());
  if (!rgb) return fail(rgb.error().text());
  VipsImagePtr cur = std::move(*rgb);
  const uint32_t w = image.width(), h = image.height();
  if (image.bands() <= 2) {
    auto r = step(cur, "cannot take the grey band",
                  [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, nullptr); });
    if (r) {
      r = step(cur, "cannot take the grey band", [](VipsImage* in, VipsImage** out) {
        return vips_copy(in, out, "interpretation", VIPS_INTERPRETATION_B_W, nullptr);
      });
    }
    if (!r) return fail(r.error().text());
  }
  if (size.width != w || size.height != h) {
    const double hshrink = double(w) / size.width, vshrink = double(h) / size.height;
    // The linear kernel widens with the shrink, so every source pixel counts.
    auto r = step(cur, "cannot resize", [&](VipsImage* in, VipsImage** out) {
      return vips_reduce(in, out, hshrink, vshrink, "kernel", VIPS_KERNEL_LINEAR, nullptr);
    });
    if (!r) return fail(r.error().text());
    if (uint32_t(cur->Xsize) != size.width || uint32_t(cur->Ysize) != size.height) {
      // Rounding inside the reduction may leave one pixel more; never less,
      // since the shrink factors come from the target itself.
      const int cw = std::min<int>(cur->Xsize, int(size.width)), ch = std::min<int>(cur->Ysize, int(size.height));
      r = step(cur, "cannot resize",
               [&](VipsImage* in, VipsImage** out) { return vips_crop(in, out, 0, 0, cw, ch, nullptr); });
      if (!r) return fail(r.error().text());
    }
  }
  auto jpeg = encode_jpeg(cur.get(), MODEL_JPEG_QUALITY);
  if (!jpeg) return fail(jpeg.error().text());
  return std::move(*jpeg);
}

uint32_t long_side_for(bool on_cpu) { return on_cpu ? MODEL_IMAGE_LONG_SIDE_CPU : MODEL_IMAGE_LONG_SIDE; }

}  // namespace

Result<std::string> encode_jpeg_for_model(const DecodedImage& image, bool on_cpu) {
  return encode_at(image, model_image_size(image.width(), image.height(), long_side_for(on_cpu)));
}

Result<ModelPhoto> read_photo_for_model(const std::string& path, bool on_cpu) {
  // Streamed: the decode feeds the reduction and the encoder in one pass.
  TRY_ASSIGN(read, decode_image_for_side(path, long_side_for(on_cpu), /*streamed=*/true));
  // The size is the whole photo's fit, so a shrunk decode gives the very
  // dimensions a full one would.
  const ModelImageSize size = model_image_size(read->full_width, read->full_height, long_side_for(on_cpu));
  TRY_ASSIGN(jpeg, encode_at(read->image, size));
  return ModelPhoto{std::move(*jpeg), read->full_width, read->full_height};
}

Result<std::string> load_image_for_model(const std::string& path, bool on_cpu) {
  auto image = decode_image_oriented(path);
  if (!image) return Error::message("decode " + path + ": " + image.error().text());
  return encode_jpeg_for_model(*image, on_cpu);
}

}  // namespace tessiva::app
