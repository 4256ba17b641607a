// The people engine's own cost on a 12-megapixel photo: face detection and
// embedding (letterbox, tensor fill, decoding, alignment, embedder input) and
// animal detection with region embedding, run with the tiny generated models so
// inference is next to free, against the floor of one libvips shrink of the
// same photo to the detector's size. Tensors have the real sizes (1×3×640×640,
// 1×3×112×112, 1×3×224×224). The photo is decoded once, in setup.
//
//   people_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/media/imaging.h"
#include "app/people/faces.h"
#include "app/people/onnx_runtime.h"
#include "app/people/pixels.h"
#include "app/people/regions.h"
#include "support/onnx_models.h"

namespace fs = std::filesystem;
using namespace tessiva;

namespace {

constexpr int kWidth = 4000, kHeight = 3000;  // 12 megapixels
constexpr float kZoom = 6.25f;                // source pixels per detector pixel

// A noisy photo with `faces` faces painted for the cells detector (stride-32
// cells, sub-blocks of 50 source pixels) and, for the region models, animal
// queries in the top rows.
app::DecodedImage make_photo(int faces) {
  app::ensure_vips();
  VipsImage* ch[3];
  for (int c = 0; c < 3; ++c) vips_perlin(&ch[c], kWidth, kHeight, "cell_size", 200 + 50 * c, "uchar", TRUE, nullptr);
  // Green below 32 and blue below 90 never score as a face in the cells model.
  VipsImage* dim[3] = {ch[0], nullptr, nullptr};
  vips_linear1(ch[1], &dim[1], 32 / 255.0, 0.0, "uchar", TRUE, nullptr);
  vips_linear1(ch[2], &dim[2], 90 / 255.0, 0.0, "uchar", TRUE, nullptr);
  VipsImage* rgb = nullptr;
  vips_bandjoin(dim, &rgb, 3, nullptr);
  for (auto* c : ch) g_object_unref(c);
  g_object_unref(dim[1]);
  g_object_unref(dim[2]);
  VipsImage* mem = vips_image_copy_memory(rgb);
  g_object_unref(rgb);
  auto* px = static_cast<uint8_t*>(const_cast<void*>(vips_image_get_data(mem)));
  auto fill = [&](int x, int y, int w, int h, int r, int g, int b) {
    for (int yy = y; yy < y + h && yy < kHeight; ++yy)
      for (int xx = x; xx < x + w && xx < kWidth; ++xx) {
        uint8_t* p = px + (size_t(yy) * kWidth + xx) * 3;
        if (r >= 0) p[0] = uint8_t(r);
        if (g >= 0) p[1] = uint8_t(g);
        if (b >= 0) p[2] = uint8_t(b);
      }
  };
  // Landmarks of a face of template size in stride-32 units, box centred.
  const std::array<float, 14> v = {0.5f,   0.5f, 1.0f, 1.0f,    0.25f, 0.375f,  0.75f,
                                   0.375f, 0.5f, 0.5f, 0.3125f, 0.75f, 0.6875f, 0.75f};
  for (int f = 0; f < faces; ++f) {
    const int row = 4 + 3 * (f / 5), col = 2 + 3 * (f % 5);
    const int cell = int(32 * kZoom), sub = int(8 * kZoom);
    fill(col * cell, row * cell, cell, cell, 128, 192, 255);
    for (int k = 0; k < 14; ++k)
      fill(col * cell + (k % 4) * sub, row * cell + (k / 4) * sub, sub, sub, int(128 + 32 * v[size_t(k)]), -1, -1);
  }
  return app::DecodedImage(app::VipsImagePtr(mem));
}

fs::path models_dir() {
  static fs::path dir = [] {
    fs::path gen;
    const std::string why = testing::generated_models_dir(gen);
    if (!why.empty()) {
      std::fprintf(stderr, "people_bench: %s\n", why.c_str());
      std::exit(1);
    }
    const fs::path d = fs::temp_directory_path() / "tessiva_people_bench_models";
    testing::install_model(gen, "face_detect_cells", d, "face-detect-v1.onnx");
    testing::install_model(gen, "face_embed_echo", d, "face-embed-v1.onnx");
    testing::install_model(gen, "object_detect_queries", d, "object-detect-v1.onnx");
    testing::install_model(gen, "subject_embed_echo", d, "subject-embed-v1.onnx");
    return d;
  }();
  return dir;
}

const app::DecodedImage& photo(int faces) {
  static std::unique_ptr<app::DecodedImage> none, five;
  auto& slot = faces == 0 ? none : five;
  if (!slot) slot = std::make_unique<app::DecodedImage>(make_photo(faces));
  return *slot;
}

// The floor: one libvips shrink of the photo to 640 × 480, pixels in memory.
void BM_ShrinkFloor(benchmark::State& state) {
  const app::DecodedImage& img = photo(0);
  for (auto _ : state) {
    auto sized = app::resize_exact(img.vips(), 640, 480, app::ResizeKernel::Linear);
    auto px = app::Rgb8Pixels::of(sized->get());
    benchmark::DoNotOptimize(px->view().px);
  }
}
BENCHMARK(BM_ShrinkFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectAndEmbed(benchmark::State& state) {
  const int faces = int(state.range(0));
  auto engine = app::FaceEngine::load(testing::onnx_runtime_library(), models_dir());
  if (!engine) {
    state.SkipWithError(engine.error().text().c_str());
    return;
  }
  const app::DecodedImage& img = photo(faces);
  size_t found = 0;
  for (auto _ : state) {
    auto r = engine->detect_and_embed(img);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    found = r->size();
  }
  state.counters["faces"] = double(found);
}
BENCHMARK(BM_DetectAndEmbed)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Inference alone: the tiny detector on a 1×3×640×640 tensor, to tell the
// runtime's share apart from ours.
void BM_DetectorRunOnly(benchmark::State& state) {
  if (!app::init_face_runtime(testing::onnx_runtime_library())) {
    state.SkipWithError("runtime");
    return;
  }
  auto session = app::open_onnx_session(models_dir() / "face-detect-v1.onnx");
  if (!session) {
    state.SkipWithError(session.error().text().c_str());
    return;
  }
  std::vector<float> input(size_t(3) * 640 * 640, 0.0f);
  const int64_t shape[] = {1, 3, 640, 640};
  for (auto _ : state) {
    auto out = session->run("input", shape, input, {"t: ", "r: "});
    benchmark::DoNotOptimize(out.ok());
  }
}
BENCHMARK(BM_DetectorRunOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnimalsAndRegionEmbedding(benchmark::State& state) {
  auto engine = app::RegionEngine::load(testing::onnx_runtime_library(), models_dir());
  if (!engine) {
    state.SkipWithError(engine.error().text().c_str());
    return;
  }
  const app::DecodedImage& img = photo(0);
  for (auto _ : state) {
    auto found = engine->detect_animals(img);
    auto emb = engine->embed_box(img, 1000, 800, 1200, 900);
    if (!found || !emb) {
      state.SkipWithError("region engine failed");
      return;
    }
    benchmark::DoNotOptimize(emb->data());
  }
}
BENCHMARK(BM_AnimalsAndRegionEmbedding)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
