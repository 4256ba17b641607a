// The JPEG a photo is sent to the vision model as: upright, at most 1024
// pixels on its long side (640 when the engine runs on the CPU), 8-bit grey or
// RGB without alpha, quality 75. Decoding belongs to app/media/imaging;
// sending it to the model to vision.h.
#pragma once

#include <cstdint>
#include <string>

#include "app/media/imaging.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr uint32_t MODEL_IMAGE_LONG_SIDE = 1024;
inline constexpr uint32_t MODEL_IMAGE_LONG_SIDE_CPU = 640;
inline constexpr int MODEL_JPEG_QUALITY = 75;

struct ModelImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ModelImageSize&) const = default;
};

// The size a width × height image is sent at: unchanged when its long side is
// at most `long_side`, otherwise fitted into a long_side square keeping its
// aspect ratio (each side rounded half away from zero, at least 1). Pure.
ModelImageSize model_image_size(uint32_t width, uint32_t height, uint32_t long_side);

// The image resized (triangle filter) to model_image_size for the engine's
// tier and encoded as a baseline JPEG at quality 75: grey images stay grey,
// everything else becomes RGB; alpha is dropped. `on_cpu` picks the 640 limit;
// callers pass the running engine's EngineUrls::on_cpu. Error: "encode jpeg:
// {encoder error}". Blocking; any worker thread.
Result<std::string> encode_jpeg_for_model(const DecodedImage& image, bool on_cpu);

// A photo read for the vision model alone.
struct ModelPhoto {
  std::string jpeg;
  uint32_t width = 0;  // the photo's own upright size
  uint32_t height = 0;
};
// The model's JPEG straight from the file, for a photo whose full pixels
// nobody needs: a JPEG is scaled down while it is decoded
// (decode_image_for_side), then reduced and encoded exactly as
// encode_jpeg_for_model, to the size of the whole photo's fit. Errors: the
// decoder's texts (as decode_image_oriented) or the encoder's. Blocking; any
// worker thread.
Result<ModelPhoto> read_photo_for_model(const std::string& path, bool on_cpu);

// decode_image_oriented(path), then encode_jpeg_for_model. Errors:
// "decode {path}: {decoder error}" or the encoder's. Blocking; any worker thread.
Result<std::string> load_image_for_model(const std::string& path, bool on_cpu);

}  // namespace tessiva::app
