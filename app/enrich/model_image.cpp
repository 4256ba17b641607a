// Photos for the vision model: fit, resample with a triangle filter, encode.
#include "app/enrich/model_image.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessiva::app {

namespace {

// Output samples of one axis: for each output position, the first source
// position and the normalised weights of the source positions it draws on.
struct AxisTaps {
  std::vector<uint32_t> first;
  std::vector<std::vector<float>> weights;
};

// Triangle (linear) filter taps for resampling `src` positions to `dst`; the
// filter's support widens with the reduction so every source pixel counts.
AxisTaps triangle_taps(uint32_t src, uint32_t dst) {
  AxisTaps taps;
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double support = scale;  // the triangle reaches one unit, scaled
  for (uint32_t out = 0; out < dst; ++out) {
    const double centre = (out + 0.5) * ratio;
    const auto left = static_cast<int64_t>(std::clamp(std::floor(centre - support), 0.0, double(src - 1)));
    const auto right = static_cast<int64_t>(std::clamp(std::ceil(centre + support), 0.0, double(src - 1)));
    std::vector<float> w;
    double sum = 0;
    for (int64_t i = left; i <= right; ++i) {
      const double t = std::fabs((static_cast<double>(i) + 0.5 - centre) / scale);
      const double v = t < 1 ? 1 - t : 0;
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    if (sum > 0) {
      for (float& v : w) v = static_cast<float>(v / sum);
    } else {
      w.assign(w.size(), 0.0f);
      w[static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(centre), left, right) - left)] = 1.0f;
    }
    taps.first.push_back(static_cast<uint32_t>(left));
    taps.weights.push_back(std::move(w));
  }
  return taps;
}

// Separable resample of interleaved 8-bit pixels with `channels` samples each.
std::vector<uint8_t> resample(const std::vector<uint8_t>& src, uint32_t width, uint32_t height, int channels,
                              uint32_t new_width, uint32_t new_height) {
  const AxisTaps tx = triangle_taps(width, new_width), ty = triangle_taps(height, new_height);
  const size_t ch = static_cast<size_t>(channels);
  std::vector<float> mid(size_t(new_width) * height * ch);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = src.data() + size_t(y) * width * ch;
    float* out = mid.data() + size_t(y) * new_width * ch;
    for (uint32_t x = 0; x < new_width; ++x) {
      for (size_t c = 0; c < ch; ++c) {
        float v = 0;
        for (size_t k = 0; k < tx.weights[x].size(); ++k) v += tx.weights[x][k] * row[(tx.first[x] + k) * ch + c];
        out[x * ch + c] = v;
      }
    }
  }
  std::vector<uint8_t> result(size_t(new_width) * new_height * ch);
  const size_t stride = size_t(new_width) * ch;
  for (uint32_t y = 0; y < new_height; ++y) {
    for (size_t i = 0; i < stride; ++i) {
      float v = 0;
      for (size_t k = 0; k < ty.weights[y].size(); ++k) v += ty.weights[y][k] * mid[(ty.first[y] + k) * stride + i];
      result[size_t(y) * stride + i] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return result;
}

Result<std::string> encode(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, int channels) {
  ensure_vips();
  VipsImage* raw = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), static_cast<int>(width),
                                                   static_cast<int>(height), channels, VIPS_FORMAT_UCHAR);
  if (!raw) return Error::message(take_vips_error("cannot wrap pixels"));
  VipsImagePtr wrapped(raw);
  VipsImage* typed = nullptr;
  const VipsInterpretation kind = channels == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_copy(wrapped.get(), &typed, "interpretation", kind, nullptr) != 0) {
    return Error::message(take_vips_error("cannot wrap pixels"));
  }
  VipsImagePtr image(typed);
  return encode_jpeg(image.get(), MODEL_JPEG_QUALITY);
}

}  // namespace

ModelImageSize model_image_size(uint32_t width, uint32_t height, uint32_t long_side) {
  if (std::max(width, height) <= long_side) return {width, height};
  const double r = std::min(double(long_side) / width, double(long_side) / height);
  auto side = [&](uint32_t v) { return static_cast<uint32_t>(std::max(1.0, std::round(v * r))); };
  return {side(width), side(height)};
}

Result<std::string> encode_jpeg_for_model(const DecodedImage& image, bool on_cpu) {
  auto fail = [](const std::string& cause) { return Error::message("encode jpeg: " + cause); };
  auto rgb = image.rgb8();
  if (!rgb) return fail(rgb.error().text());
  const uint32_t w = image.width(), h = image.height();
  // Grey (with or without alpha) stays one channel; the rest is RGB.
  const int channels = image.bands() <= 2 ? 1 : 3;
  std::vector<uint8_t> pixels;
  if (channels == 1) {
    pixels.reserve(size_t(w) * h);
    for (size_t i = 0; i < rgb->size(); i += 3) pixels.push_back((*rgb)[i]);
  } else {
    pixels = std::move(*rgb);
  }
  const ModelImageSize size = model_image_size(w, h, on_cpu ? MODEL_IMAGE_LONG_SIDE_CPU : MODEL_IMAGE_LONG_SIDE);
  if (size.width != w || size.height != h) pixels = resample(pixels, w, h, channels, size.width, size.height);
  auto jpeg = encode(pixels, size.width, size.height, channels);
  if (!jpeg) return fail(jpeg.error().text());
  return std::move(*jpeg);
}

Result<std::string> load_image_for_model(const std::string& path, bool on_cpu) {
  auto image = decode_image_oriented(path);
  if (!image) return Error::message("decode " + path + ": " + image.error().text());
  return encode_jpeg_for_model(*image, on_cpu);
}

}  // namespace tessiva::app
