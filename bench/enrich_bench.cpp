// The enrichment run's own cost per photo with an engine that answers at once
// (the llama-server stand-in, no delays): reading the photo, the JPEG for the
// model, the vision exchange, the catalog write with its full-text row, and
// the embedding, next to the same photos' full decode alone (the floor), at
// 1600x1200 and at camera size (4000x3000). Targets: the whole step at most
// 1.5x the decode and at most 30 ms over it. Then the cancel latency: from
// cancel_enrichment to the moment the run has let go. With --faces the small
// generated face models are installed, so every photo is decoded whole and
// goes through the face pass as well (for information: the targets are set
// for a library without them).
//   enrich_bench [--faces] [photos] [cancel trials] [WIDTHxHEIGHT ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/base/http_client.h"
#include "app/engine/engine.h"
#include "app/engine/embed.h"
#include "app/enrich/enrich_run.h"
#include "app/enrich/exif_metadata.h"
#include "app/enrich/model_image.h"
#include "app/enrich/vision.h"
#include "app/media/imaging.h"
#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "bench/bench_util.h"
#include "tests/support/models.h"
#include "tests/support/onnx_models.h"
#include "core/catalog.h"
#include "support/catalog_access.h"

using namespace tessiva;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

constexpr double STEP_RATIO_TARGET = 1.5;
constexpr double STEP_OVER_TARGET_MS = 30;

double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

int64_t done_count(const app::AppState& st) {
  auto cat = app::open_catalog(st);
  if (!cat) return -1;
  auto s = cat->stats();
  return s ? s->done : -1;
}

// One size: photos made, the floor, the run, where the time goes; the cancel
// latency when `trials` > 0. False when a setup step failed.
bool bench_size(const fs::path& base, int n_photos, const std::string& size, int trials, bool faces) {
  // Photos: eight different camera-like pictures, linked round the folder
  // (distinct paths and items, one copy of the bytes on disk).
  const fs::path photos = base / ("photos_" + size);
  fs::create_directories(photos);
  std::vector<fs::path> seeds;
  for (int s = 0; s < 8; ++s) {
    const fs::path f = base / ("seed_" + size + "_" + std::to_string(s) + ".jpg");
    if (!run("convert -seed " + std::to_string(s + 1) + " -size " + size + " plasma:fractal -blur 0x1 -quality 88 '" +
             f.string() + "'")) {
      std::fprintf(stderr, "convert failed\n");
      return false;
    }
    seeds.push_back(f);
  }
  for (int i = 0; i < n_photos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo_%05d.jpg", i);
    fs::create_hard_link(seeds[i % seeds.size()], photos / name);
  }
  std::printf("\n%s: %d photos (%ju KB each on average)%s, load average %.1f\n", size.c_str(), n_photos,
              static_cast<uintmax_t>(fs::file_size(seeds[0]) / 1024), faces ? ", face models installed" : "",
              load_average());

  auto st = app::make_app_state(base / ("data_" + size), app::AppHandle{});
  testing::place_placeholder_models(st->tools.models_dir);
  if (faces) {
    st->tools.onnxruntime = testing::onnx_runtime_library();
    if (const std::string why = testing::install_face_models(st->onnx_models_dir); !why.empty()) {
      std::printf("face models: %s\n", why.c_str());
      return false;
    }
  }
  st->tools.llama_server = std::string(TESSIVA_STANDIN_DIR) + "/llama-server";
  st->http = std::make_shared<app::HttpClient>();

  bench::QuietStderr quiet;
  // The floor: decoding every photo in full, as a viewer would.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(photos)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  const auto t_decode = Clock::now();
  for (const auto& f : files) {
    auto img = app::decode_image_oriented(f.string());
    if (!img) {
      std::fprintf(stdout, "decode failed: %s\n", img.error().text().c_str());
      return false;
    }
  }
  const double decode_ms = ms_since(t_decode) / n_photos;

  if (!app::run_command(*st, "index_folder", "{\"path\":\"" + photos.string() + "\"}")) return false;
  auto urls = app::ensure_engine(*st);
  if (!urls) {
    std::printf("engine: %s\n", urls.error().text().c_str());
    return false;
  }
  // The run, as start_enrichment starts it, on this thread.
  app::RunInputs in;
  in.road = app::road_context(*st, *urls, std::make_shared<app::HttpClient>());
  in.cancel = st->renew_enrich_cancel();
  in.run_number = st->enrich_generation.fetch_add(1) + 1;
  st->enrich_running.store(true);
  const auto t_run = Clock::now();
  app::run_enrichment_worker(in);
  const double run_ms = ms_since(t_run) / n_photos;
  const int64_t done = done_count(*st);

  // Where the time goes: each step of the road alone, over the first photos.
  const int parts = std::min(n_photos, 100);
  double read_ms = 0, vision_ms = 0, embed_ms = 0, write_ms = 0, exif_ms = 0, group_write_ms = 0;
  std::vector<app::UnderstoodItem> done_items;
  {
    app::HttpClient client;
    auto cat = app::open_catalog(*st);
    if (!cat) return false;
    // A pending image of its own for each measured write.
    auto add_pending = [&](const std::string& id) {
      return core::CatalogAccess::db(*cat)
          .run("INSERT INTO media(id, source, kind, path, filename, bytes, status, updated_unix) "
               "VALUES (?1, 'local', 'image', ?2, ?3, 1, 'pending', 0)",
               id, "/bench/" + id + ".jpg", id + ".jpg")
          .ok();
    };
    const app::VisionServer vision{urls->vision_url, urls->on_cpu};
    for (int i = 0; i < parts; ++i) {
      auto t = Clock::now();
      auto photo = app::read_photo_for_model(files[i].string(), urls->on_cpu);
      read_ms += ms_since(t);
      if (!photo) return false;
      t = Clock::now();
      auto reply = app::ask_vision_model(photo->jpeg, app::VisionDetail::Full, std::nullopt, nullptr, vision, client);
      vision_ms += ms_since(t);
      t = Clock::now();
      auto vec = app::embed_text(client, urls->embed_url, "a harbour at dusk with small boats and a lighthouse");
      embed_ms += ms_since(t);
      if (!reply || !vec) return false;
      t = Clock::now();
      const app::PhotoMetadata meta = app::read_exif_metadata(files[i].string());
      exif_ms += ms_since(t);
      // The same write the road makes, on an item of its own.
      app::ItemDescription d;
      d.description = reply->description;
      d.model = app::VISION_MODEL_LABEL;
      d.gps_lat = meta.latitude;
      d.gps_lon = meta.longitude;
      const std::string id = "bench" + std::to_string(i);
      if (!add_pending(id)) return false;
      t = Clock::now();
      if (!app::write_item_done(*cat, id, d, 1)) return false;
      write_ms += ms_since(t);
      if (!core::CatalogAccess::db(*cat).run("DELETE FROM media WHERE id = ?1", id) ||
          !core::CatalogAccess::db(*cat).run("DELETE FROM media_fts WHERE id = ?1", id)) {
        return false;
      }
      done_items.push_back(app::UnderstoodItem{std::move(d), std::move(*vec)});
    }
    // The same writes as a run makes them: a group of items in one
    // transaction, each with its vector.
    const size_t group = app::DoneGrouping{}.max_items;
    for (size_t first = 0; first < done_items.size(); first += group) {
      const size_t end = std::min(done_items.size(), first + group);
      for (size_t i = first; i < end; ++i) {
        if (!add_pending("group" + std::to_string(i))) return false;
      }
      const auto t = Clock::now();
      {
        auto tx = cat->begin_write();
        if (!tx) return false;
        for (size_t i = first; i < end; ++i) {
          if (!app::write_item_understood(*cat, "group" + std::to_string(i), done_items[i], 1)) return false;
        }
        if (!tx->commit()) return false;
      }
      group_write_ms += ms_since(t);
    }
  }
  std::printf("  full decode alone (floor): %7.2f ms per photo\n", decode_ms);
  std::printf(
      "  parts: model JPEG read (shrunk while decoded) %.2f ms, vision exchange %.2f ms, embedding %.2f ms, done "
      "write alone %.2f ms (in groups of %zu with the vector: %.2f ms an item), EXIF %.2f ms\n",
      read_ms / parts, vision_ms / parts, embed_ms / parts, write_ms / parts, app::DoneGrouping{}.max_items,
      group_write_ms / parts, exif_ms / parts);
  const double ratio = run_ms / decode_ms, over = run_ms - decode_ms;
  std::printf("  enrichment step, per photo: %7.2f ms (%jd of %d done, engine tier %s)\n", run_ms,
              static_cast<intmax_t>(done), n_photos, urls->on_cpu ? "cpu" : "graphics card");
  std::printf("  step / decode: %.2fx (target <= %.1fx: %s); step - decode: %+.2f ms (target <= %.0f ms: %s)\n", ratio,
              STEP_RATIO_TARGET, ratio <= STEP_RATIO_TARGET ? "met" : "missed", over, STEP_OVER_TARGET_MS,
              over <= STEP_OVER_TARGET_MS ? "met" : "missed");
  std::fflush(stdout);

  // Cancel latency: the run is cancelled at a random moment of a random item;
  // the time until the worker has let go of the state.
  std::mt19937 rng(7);
  std::vector<double> latencies;
  for (int t = 0; t < trials; ++t) {
    {
      auto cat = app::open_catalog(*st);
      if (!cat || !core::CatalogAccess::db(*cat).run("UPDATE media SET status='pending', attempts=0")) return false;
    }
    if (!app::run_command(*st, "start_enrichment", "{}")) return false;
    // The worker is well into its items by then (a few ms each).
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
    const auto t0 = Clock::now();
    if (!app::run_command(*st, "cancel_enrichment", "{}")) return false;
    { std::lock_guard<std::timed_mutex> gone(st->enrich_worker_mu); }
    latencies.push_back(ms_since(t0));
  }
  if (!latencies.empty()) {
    std::printf("  cancel latency over %d cancels: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", trials,
                bench::percentile(latencies, 0.5), bench::percentile(latencies, 0.95),
                *std::max_element(latencies.begin(), latencies.end()));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool faces = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--faces") {
      faces = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  const int n_photos = args.size() > 0 ? std::atoi(args[0].c_str()) : 2000;
  const int trials = args.size() > 1 ? std::atoi(args[1].c_str()) : 40;
  std::vector<std::string> sizes;
  for (size_t i = 2; i < args.size(); ++i) sizes.push_back(args[i]);
  if (sizes.empty()) sizes = {"1600x1200", "4000x3000"};
  std::string base = (fs::temp_directory_path() / "tessiva_enrich_bench_XXXXXX").string();
  if (!mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  for (const char* v : {"LLAMA_STANDIN_FAIL", "LLAMA_STANDIN_DELAY_MS", "LLAMA_STANDIN_RECORD",
                        "LLAMA_STANDIN_EMBED_VECTORS", "LLAMA_STANDIN_CHAT_SCRIPT", "LLAMA_STANDIN_LOAD_MS"})
    ::unsetenv(v);
  ::setenv("LLAMA_STANDIN_EMBED_DIM", "768", 1);
  ::setenv("LLAMA_STANDIN_CHAT_REPLY", "DESCRIPTION: A harbour at dusk with small boats and a lighthouse. TEXT: none",
           1);
  bool ok = true;
  for (size_t i = 0; i < sizes.size() && ok; ++i) ok = bench_size(base, n_photos, sizes[i], i == 0 ? trials : 0, faces);
  std::error_code ec;
  fs::remove_all(base, ec);
  return ok ? 0 : 1;
}
