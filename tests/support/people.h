// Shared pieces of the people-engine tests: pictures painted pixel by pixel to
// steer the generated models (see tests/support/onnx_models.py), a model
// folder per test, an AppState with the real ONNX Runtime library, and the
// application log of the test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/base/applog.h"
#include "app/media/imaging.h"
#include "app/runtime/app_state.h"
#include "support/temp_dir.h"
#include "support/onnx_models.h"

namespace tessiva::testing {

// An 8-bit RGB picture to paint on.
struct Canvas {
  uint32_t width, height;
  std::vector<uint8_t> px;

  Canvas(uint32_t w, uint32_t h, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0) : width(w), height(h) {
    px.resize(size_t(w) * h * 3);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      px[3 * i] = r;
      px[3 * i + 1] = g;
      px[3 * i + 2] = b;
    }
  }
  void fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    for (uint32_t yy = y; yy < y + h && yy < height; ++yy)
      for (uint32_t xx = x; xx < x + w && xx < width; ++xx) {
        uint8_t* p = &px[(size_t(yy) * width + xx) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
  }
  void fill_red(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t r) {
    for (uint32_t yy = y; yy < y + h && yy < height; ++yy)
      for (uint32_t xx = x; xx < x + w && xx < width; ++xx) px[(size_t(yy) * width + xx) * 3] = r;
  }
  app::DecodedImage image() const {
    auto img = app::image_from_rgb8(px, width, height);
    EXPECT_TRUE(img.ok());
    return app::DecodedImage(std::move(*img));
  }
};

// The cells detector's green level for each stride.
inline uint8_t band_of(uint32_t stride) { return stride == 8 ? 64 : stride == 16 ? 128 : 192; }

// The red level that makes the cells detector read `v` (a multiple of 1/32
// within [-4, 3.97]).
inline uint8_t red_for(float v) {
  const float r = 128.0f + 32.0f * v;
  EXPECT_EQ(r, std::round(r)) << v << " is not a multiple of 1/32";
  EXPECT_TRUE(r >= 0 && r <= 255) << v;
  return static_cast<uint8_t>(r);
}

// Landmarks (stride units) where a face has its eyes, nose and mouth corners:
// the embedder aligns a face painted with them as it would a real one.
inline constexpr std::array<float, 10> FACE_KPS = {0.25f, 0.375f, 0.75f,  0.375f, 0.5f,
                                                   0.5f,  0.3125f, 0.75f, 0.6875f, 0.75f};

// Paints cell (row, col) of `stride` so the cells detector reports a face with
// score sqrt(blue / 255), these bbox and kps values (stride units), drawn
// `zoom` source pixels per detector pixel.
inline void paint_face_cell(Canvas& c, uint32_t stride, uint32_t row, uint32_t col, uint8_t blue,
                            const std::array<float, 4>& bbox, const std::array<float, 10>& kps, uint32_t zoom = 1) {
  const uint32_t cell = stride * zoom, sub = stride / 4 * zoom;
  const uint32_t x0 = col * cell, y0 = row * cell;
  c.fill(x0, y0, cell, cell, 128, band_of(stride), blue);
  for (uint32_t k = 0; k < 14; ++k) {
    const float v = k < 4 ? bbox[k] : kps[k - 4];
    c.fill_red(x0 + (k % 4) * sub, y0 + (k / 4) * sub, sub, sub, red_for(v));
  }
}

// Paints query `q` of the queries detector (object_detect_queries): sub-block
// k of its 32 × 32 block gets red v[k], drawn one source pixel per detector
// pixel. Red levels: logits (v - 127.5) / 8, box values (v - 64) / 64.
inline void paint_animal_query(Canvas& c, uint32_t q, const std::vector<std::pair<uint32_t, uint8_t>>& v) {
  const uint32_t bx = q % 20 * 32, by = q / 20 * 32;
  for (auto [k, red] : v) c.fill_red(bx + k % 4 * 8, by + k / 4 * 8, 8, 8, red);
}

// A dog (class 16, probability 0.92) found by query `q`, its box centred at
// (cx, cy) with size (bw, bh), all fractions of the picture in steps of 1/64.
inline void paint_dog(Canvas& c, uint32_t q, float cx, float cy, float bw, float bh) {
  auto level = [](float f) { return static_cast<uint8_t>(64 + 64 * f); };
  paint_animal_query(c, q, {{2, 147}, {8, level(cx)}, {9, level(cy)}, {10, level(bw)}, {11, level(bh)}});
}

// One test's data folder, log, model folder and AppState (real runtime).
class OnnxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::string why = generated_models_dir(generated_);
    ASSERT_TRUE(why.empty()) << why;
    log_ = tmp_.path() / "tessiva.log";
    app::applog::init(log_);
    st_ = app::make_app_state(tmp_.path(), app::AppHandle{});
    st_->tools.onnxruntime = onnx_runtime_library();
    st_->onnx_models_dir = tmp_.path() / "models";
  }

  std::filesystem::path models_dir() const { return st_->onnx_models_dir; }

  void install(const std::string& variant, const std::string& name) {
    ASSERT_TRUE(install_model(generated_, variant, models_dir(), name)) << variant;
  }
  void install_face(const std::string& detector = "face_detect_cells",
                    const std::string& embedder = "face_embed_echo") {
    install(detector, "face-detect-v1.onnx");
    install(embedder, "face-embed-v1.onnx");
  }
  void install_region(const std::string& detector = "object_detect_queries",
                      const std::string& embedder = "subject_embed_echo") {
    install(detector, "object-detect-v1.onnx");
    install(embedder, "subject-embed-v1.onnx");
  }

  // Log messages (without the time stamp) that start with `prefix`.
  std::vector<std::string> log_lines(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      const size_t cut = line.find("] ");
      std::string msg = cut == std::string::npos ? line : line.substr(cut + 2);
      if (msg.rfind(prefix, 0) == 0) out.push_back(msg);
    }
    return out;
  }

  TempDir tmp_;
  std::filesystem::path generated_;
  std::filesystem::path log_;
  std::shared_ptr<app::AppState> st_;
};

}  // namespace tessiva::testing
