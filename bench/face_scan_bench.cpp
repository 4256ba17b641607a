// The library-wide photo scan (detect_faces_all) over 2,000 understood photos
// with the tiny generated face models, run through the command dispatch, and
// the face check that follows against the llama-server stand-in. Resident
// memory is read at every "faces:progress" event: the scan must hold steady,
// growing by at most 64 MiB between its first and its last quarter (largest
// reading of each). Prints the readings, the growth, the peak resident memory
// of the process and the time taken.
//
//   face_scan_bench [photos]
// With FACE_SCAN_BENCH_KEEP set, the generated data folder is left in /tmp.
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/http_client.h"
#include "app/engine/engine.h"
#include "app/media/imaging.h"
#include "app/platform/process.h"
#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "bench/bench_util.h"
#include "core/catalog.h"
#include "core/ids.h"
#include "support/models.h"
#include "support/onnx_models.h"
#include "support/catalog_access.h"

namespace fs = std::filesystem;
using namespace tessiva;

namespace {

constexpr double GROWTH_LIMIT_MIB = 64.0;
constexpr uint32_t SIDE = 640;

double rss_mib() {
  auto s = platform::read_proc_status(::getpid());
  return s && s->vmrss_kib ? double(*s->vmrss_kib) / 1024.0 : 0.0;
}

double peak_mib() {
  auto text = platform::read_small_file("/proc/self/status");
  if (!text) return 0;
  const auto at = text->find("VmHWM:");
  return at == std::string::npos ? 0 : std::atof(text->c_str() + at + 6) / 1024.0;
}

// Paints one face cell the generated cells detector reads (stride 32, a face
// about 41 px wide at cell (row, col)); see tests/support/onnx_models.py.
void paint_face(std::vector<uint8_t>& px, uint32_t row, uint32_t col, uint8_t shade) {
  static const float values[14] = {0.5f, 0.5f, 0.25f, 0.25f, 0.25f, 0.375f, 0.75f,
                                   0.375f, 0.5f, 0.5f, 0.3125f, 0.75f, 0.6875f, 0.75f};
  const uint32_t cell = 32, sub = 8, x0 = col * cell, y0 = row * cell;
  for (uint32_t y = y0; y < y0 + cell; ++y)
    for (uint32_t x = x0; x < x0 + cell; ++x) {
      uint8_t* p = &px[(size_t(y) * SIDE + x) * 3];
      p[1] = 192;
      p[2] = shade;
      const uint32_t k = (y - y0) / sub * 4 + (x - x0) / sub;
      p[0] = static_cast<uint8_t>(128.0f + 32.0f * values[k]);
    }
}

// Photo i: a flat background of its own shade (too dark for the detector to
// read as a face), with 0 to 3 faces.
void write_photo(const fs::path& path, size_t i) {
  std::vector<uint8_t> px(size_t(SIDE) * SIDE * 3, static_cast<uint8_t>(10 + i % 20));
  const uint32_t faces = static_cast<uint32_t>(i % 4);
  for (uint32_t f = 0; f < faces; ++f) paint_face(px, 16 + f % 2 * 2, 2 + f * 5 + i % 3, 200 + i % 50);
  auto img = app::image_from_rgb8(px, SIDE, SIDE);
  if (!img || vips_image_write_to_file(img->get(), path.c_str(), nullptr) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

struct Reading {
  uint64_t done = 0;
  double rss_mib = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t n_photos = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  if (n_photos < 4) return 1;
  char tmpl[] = "/tmp/tessiva_face_scan_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  ::setenv("LLAMA_STANDIN_CHAT_REPLY", "YES", 1);
  ::setenv("LLAMA_STANDIN_EMBED_DIM", "64", 1);
  auto st = app::make_app_state(root, app::AppHandle{});
  st->tools.llama_server = std::string(TESSIVA_STANDIN_DIR) + "/llama-server";
  st->http = std::make_shared<app::HttpClient>();
  st->tools.onnxruntime = testing::onnx_runtime_library();
  testing::place_placeholder_models(st->tools.models_dir);
  fs::path generated;
  if (auto why = testing::generated_models_dir(generated); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (!testing::install_model(generated, "face_detect_cells", st->onnx_models_dir, "face-detect-v1.onnx") ||
      !testing::install_model(generated, "face_embed_echo", st->onnx_models_dir, "face-embed-v1.onnx")) {
    return 1;
  }

  // ---- setup: the photos and their understood rows
  app::ensure_vips();
  const fs::path photos = root / "photos";
  fs::create_directories(photos);
  {
    auto cat = core::Catalog::open(st->db_path.string());
    if (!cat) {
      std::fprintf(stderr, "open catalog: %s\n", cat.error().text().c_str());
      return 1;
    }
    auto tx = core::CatalogAccess::db(*cat).exec("BEGIN");
    bench::check(tx, "begin");
    for (size_t i = 0; i < n_photos; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%05zu.png", i);
      const fs::path p = photos / name;
      write_photo(p, i);
      char id[17];
      std::snprintf(id, sizeof id, "%016zx", i + 1);
      bench::check(core::CatalogAccess::db(*cat).run(
                       "INSERT INTO media(id, source, kind, path, filename, bytes, status, updated_unix) "
                       "VALUES (?1, 'local', 'image', ?2, ?3, 1, 'done', 0)",
                       std::string(id), p.string(), std::string(name)),
                   "insert");
    }
    bench::check(core::CatalogAccess::db(*cat).exec("COMMIT"), "commit");
  }

  // ---- the scan, with a reading at every progress event
  std::mutex mu;
  std::vector<Reading> readings;
  uint64_t checked_events = 0;
  st->events().subscribe([&](const platform::Event& e) {
    if (e.name == "faces:verify") {
      std::lock_guard lock(mu);
      ++checked_events;
      return;
    }
    if (e.name != "faces:progress") return;
    const auto j = nlohmann::json::parse(e.payload_json, nullptr, false);
    if (!j.is_object()) return;
    const double rss = rss_mib();
    std::lock_guard lock(mu);
    readings.push_back({j.value("done", uint64_t{0}), rss});
  });
  const double rss_before = rss_mib();
  const auto t0 = std::chrono::steady_clock::now();
  Result<app::JsonText> reply = Error::message("not run");
  {
    bench::QuietStderr quiet;
    reply = app::run_command(*st, "detect_faces_all", "{}");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!reply) {
    std::fprintf(stderr, "detect_faces_all: %s\n", reply.error().text().c_str());
    return 1;
  }

  // ---- figures
  std::lock_guard lock(mu);
  if (readings.size() != n_photos) {
    std::fprintf(stderr, "expected %zu progress events, got %zu\n", n_photos, readings.size());
    return 1;
  }
  const size_t quarter = n_photos / 4;
  double first_max = 0, last_max = 0;
  for (size_t i = 0; i < quarter; ++i) first_max = std::max(first_max, readings[i].rss_mib);
  for (size_t i = n_photos - quarter; i < n_photos; ++i) last_max = std::max(last_max, readings[i].rss_mib);
  const double growth = last_max - first_max;
  std::printf("detect_faces_all over %zu photos: %s faces found, %llu checked, %.1f s (%.1f ms per photo)\n",
              n_photos, reply->text.c_str(), static_cast<unsigned long long>(checked_events), secs,
              1000.0 * secs / double(n_photos));
  std::printf("  resident memory before the scan:          %8.1f MiB\n", rss_before);
  std::printf("  largest reading in the first quarter:     %8.1f MiB\n", first_max);
  std::printf("  largest reading in the last quarter:      %8.1f MiB\n", last_max);
  std::printf("  growth between them:                      %8.1f MiB (target at most %.0f MiB: %s)\n", growth,
              GROWTH_LIMIT_MIB, growth <= GROWTH_LIMIT_MIB ? "met" : "MISSED");
  std::printf("  peak resident memory of the process:      %8.1f MiB\n", peak_mib());

  {
    // Ends the stand-in servers before the folder goes.
    std::shared_ptr<app::LocalEngine> engine;
    {
      std::lock_guard engine_lock(st->engine.mu);
      engine = std::move(st->engine.engine);
    }
  }
  if (!std::getenv("FACE_SCAN_BENCH_KEEP")) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::printf("  data folder kept: %s\n", root.c_str());
  }
  return growth <= GROWTH_LIMIT_MIB ? 0 : 2;
}
