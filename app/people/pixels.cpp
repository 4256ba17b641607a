// Exact-size resizes and 8-bit RGB access on libvips.
#include "app/people/pixels.h"

#include <vips/vips.h>

#include <cmath>

namespace tessiva::app {

namespace {

Result<VipsImagePtr> own(int rc, VipsImage* out, std::string_view what) { return own_vips_output(rc, out, what); }
VipsImagePtr add_ref(VipsImage* img) { return vips_add_ref(img); }

// 8-bit, three bands, not coded: once in memory its pixels can be read in place.
bool is_plain_rgb8(VipsImage* img) {
  return img->BandFmt == VIPS_FORMAT_UCHAR && img->Bands == 3 && img->Coding == VIPS_CODING_NONE &&
         img->Type != VIPS_INTERPRETATION_CMYK;
}

}  // namespace

uint32_t round_half_away(float v) {
  if (!(v > 0)) return 0;
  return static_cast<uint32_t>(std::round(v));
}

Result<Rgb8Pixels> Rgb8Pixels::of(VipsImage* img) {
  ensure_vips();
  VipsImagePtr mem;
  if (is_plain_rgb8(img) && vips_image_get_data(img)) {
    mem = add_ref(img);
  } else {
    TRY_ASSIGN(rgb, to_rgb8_image(img));
    VipsImage* copy = vips_image_copy_memory(rgb->get());
    TRY_ASSIGN(owned, own(copy ? 0 : -1, copy, "cannot convert the image to RGB"));
    mem = std::move(*owned);
  }
  const auto* data = static_cast<const uint8_t*>(vips_image_get_data(mem.get()));
  if (!data) return Error::message(take_vips_error("cannot read the image's pixels"));
  RgbView v{data, static_cast<uint32_t>(mem->Xsize), static_cast<uint32_t>(mem->Ysize)};
  return Rgb8Pixels(std::move(mem), v);
}

Result<VipsImagePtr> resize_exact(VipsImage* in, uint32_t width, uint32_t height, ResizeKernel kernel) {
  ensure_vips();
  if (static_cast<uint32_t>(in->Xsize) == width && static_cast<uint32_t>(in->Ysize) == height) return add_ref(in);
  const double hscale = double(width) / in->Xsize;
  const double vscale = double(height) / in->Ysize;
  const VipsKernel k = kernel == ResizeKernel::Cubic ? VIPS_KERNEL_CUBIC : VIPS_KERNEL_LINEAR;
  VipsImage* out = nullptr;
  int rc = vips_resize(in, &out, hscale, "vscale", vscale, "kernel", k, nullptr);
  TRY_ASSIGN(img, own(rc, out, "resize failed"));
  VipsImagePtr cur = std::move(*img);
  // libvips rounds its output size itself; a pixel more or less is trimmed or
  // repeated at the far edge so callers always get the size they asked for.
  if (static_cast<uint32_t>(cur->Xsize) != width || static_cast<uint32_t>(cur->Ysize) != height) {
    VipsImage* fixed = nullptr;
    rc = vips_embed(cur.get(), &fixed, 0, 0, static_cast<int>(width), static_cast<int>(height), "extend",
                    VIPS_EXTEND_COPY, nullptr);
    TRY_ASSIGN(next, own(rc, fixed, "resize failed"));
    cur = std::move(*next);
  }
  return cur;
}

Result<VipsImagePtr> crop_area(VipsImage* in, uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  ensure_vips();
  VipsImage* out = nullptr;
  int rc = vips_extract_area(in, &out, static_cast<int>(left), static_cast<int>(top), static_cast<int>(width),
                             static_cast<int>(height), nullptr);
  return own(rc, out, "crop failed");
}

}  // namespace tessiva::app
