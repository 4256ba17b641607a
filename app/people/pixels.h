// Pixel plumbing of the people engine: 8-bit RGB buffers and views, exact-size
// resizes with a named kernel (libvips), and reading a decoded image's pixels
// as 8-bit RGB without copying when it already is. Decoding belongs to
// app/media/imaging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/media/imaging.h"
#include "core/result.h"

namespace tessiva::app {

// Rows top to bottom, 3 bytes (R, G, B) per pixel, no padding. Any thread.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> px;

  RgbImage() = default;
  RgbImage(uint32_t w, uint32_t h) : width(w), height(h), px(size_t(w) * h * 3, 0) {}
  const uint8_t* at(uint32_t x, uint32_t y) const { return px.data() + (size_t(y) * width + x) * 3; }
  uint8_t* at(uint32_t x, uint32_t y) { return px.data() + (size_t(y) * width + x) * 3; }
};

// A read-only window on packed 8-bit RGB pixels owned elsewhere.
struct RgbView {
  const uint8_t* px = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;

  const uint8_t* at(uint32_t x, uint32_t y) const { return px + (size_t(y) * width + x) * 3; }
};

inline RgbView view_of(const RgbImage& img) { return RgbView{img.px.data(), img.width, img.height}; }

// The pixels of an image as packed 8-bit RGB in memory: the image itself when it
// already is one (no copy), otherwise a converted copy (see to_rgb8_image).
// Move-only; the view lives as long as this object. Blocking; any thread.
class Rgb8Pixels {
 public:
  // Error: the conversion's text.
  static Result<Rgb8Pixels> of(VipsImage* img);
  RgbView view() const { return view_; }
  // The same pixels as a libvips image (for crops and resizes).
  VipsImage* image() const { return img_.get(); }

 private:
  Rgb8Pixels(VipsImagePtr img, RgbView v) : img_(std::move(img)), view_(v) {}
  VipsImagePtr img_;
  RgbView view_;
};

// The resampling kernels the engines name.
enum class ResizeKernel { Linear, Cubic };

// `in` resized to exactly width × height with `kernel` (widened by the reduction
// factor when shrinking), each axis scaled on its own; the pixel format is kept.
// A size equal to the input's is returned unchanged. Errors: libvips' text.
Result<VipsImagePtr> resize_exact(VipsImage* in, uint32_t width, uint32_t height, ResizeKernel kernel);

// The left × top, width × height area of `in` (inside it). Errors: libvips' text.
Result<VipsImagePtr> crop_area(VipsImage* in, uint32_t left, uint32_t top, uint32_t width, uint32_t height);

// Round half away from zero of a non-negative float, as an unsigned size.
uint32_t round_half_away(float v);

}  // namespace tessiva::app
