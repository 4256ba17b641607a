// A library whose engine is the llama-server stand-in, with helpers for the
// enrichment run: generated photos, indexing, a run driven to its end through
// the command table, the worker's exit, rows and their full-text bodies.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/base/http_client.h"
#include "app/engine/engine.h"
#include "app/enrich/enrich_run.h"
#include "app/runtime/app_state.h"
#include "support/engine_library.h"
#include "support/media.h"
#include "support/onnx_models.h"
#include "support/catalog_access.h"

namespace tessiva::testing {

// What the stand-in answers every vision request with, unless a test says otherwise.
inline constexpr const char* STANDIN_CAPTION = "DESCRIPTION: A red kayak drifts on a calm lake. TEXT: KAYAK RENTALS";

class EnrichRunTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    script_ = tmp() / "chat-script.json";
    write_file(script_, "[]");
    env_.set("LLAMA_STANDIN_CHAT_SCRIPT", script_.string());
    env_.set("LLAMA_STANDIN_CHAT_REPLY", STANDIN_CAPTION);
    // The road's face and animal passes load the real runtime; the model files
    // are placeholders, so the engines fail to load and the road goes on. A
    // runtime that cannot be loaded would be remembered for the whole test
    // program, and later tests of the people engine need it.
    st().tools.onnxruntime = onnx_runtime_library();
  }
  void TearDown() override {
    wait_worker_exit();
    EngineLibraryTest::TearDown();
  }

  // The rules the stand-in answers chat requests by from now on.
  void chat_script(const json& rules) { write_file(script_, rules.dump()); }

  // A small JPEG made by ImageMagick, with optional exiftool tags.
  fs::path photo(const fs::path& file, const std::string& color = "#d9822b",
                 const std::vector<std::string>& tags = {}) {
    fs::create_directories(file.parent_path());
    run_tool({"convert", "-size", "64x48", "xc:" + color, file.string()});
    if (!tags.empty()) {
      std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
      argv.insert(argv.end(), tags.begin(), tags.end());
      argv.push_back(file.string());
      run_tool(argv);
    }
    return file;
  }

  void index(const fs::path& dir) { ok("index_folder", json{{"path", dir.string()}}.dump()); }

  // The id of the item whose file name is `filename`.
  std::string id_of(const std::string& filename) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT id FROM media WHERE filename = ?1");
    if (!st || !st->bind(1, filename)) return "";
    auto has = st->step();
    if (!has || !*has) return "";
    auto v = st->text(0);
    return v ? *v : "";
  }

  core::MediaRow row(const std::string& id) {
    auto r = cat().get_media(id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : core::MediaRow{};
  }

  // One integer column of an item's row.
  int64_t column(const std::string& id, const std::string& name) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT " + name + " FROM media WHERE id = ?1");
    if (!st || !st->bind(1, id)) return -1;
    auto has = st->step();
    if (!has || !*has) return -1;
    auto v = st->int64(0);
    return v ? *v : -1;
  }

  // The body of the item's full-text row, or "(none)".
  std::string fts_body(const std::string& id) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT body FROM media_fts WHERE id = ?1");
    if (!st || !st->bind(1, id)) return "(error)";
    auto has = st->step();
    if (!has || !*has) return "(none)";
    auto v = st->text(0);
    return v ? *v : "(null)";
  }

  // Polls `cond` until it holds or the deadline passes.
  static bool wait_until(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  // Starts a run through the command table and waits for its "enrich:done".
  void run_to_end() {
    const size_t before = events("enrich:done").size();
    auto r = run("start_enrichment", "{}");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(wait_until([&] { return events("enrich:done").size() > before; })) << "the run never ended";
    wait_worker_exit();
  }

  // Waits until no enrichment worker holds the state any more.
  void wait_worker_exit() { std::lock_guard<std::timed_mutex> lock(st().enrich_worker_mu); }

  // The parsed payloads of the events named `name`.
  std::vector<json> parsed(const std::string& name) {
    std::vector<json> out;
    for (const auto& p : events(name)) out.push_back(json::parse(p));
    return out;
  }

  // What start_enrichment hands a run, for a test that calls the worker
  // itself with limits of its own: the engine started, a fresh flag, the
  // next run number, the running flag set.
  app::RunInputs run_inputs() {
    auto urls = app::ensure_engine(st());
    EXPECT_TRUE(urls) << urls.error().text();
    app::RunInputs in;
    in.road = app::road_context(st(), urls ? *urls : app::EngineUrls{}, std::make_shared<app::HttpClient>());
    in.cancel = st().renew_enrich_cancel();
    in.run_number = st().enrich_generation.fetch_add(1) + 1;
    st().enrich_running.store(true);
    return in;
  }

  // Whether the running engine's tier is "cpu", as the roads of a run learn it.
  bool engine_on_cpu() {
    std::lock_guard lock(st().engine.mu);
    return st().engine.engine && st().engine.engine->tier == app::DeviceTier::Cpu;
  }

  fs::path script_;
};

}  // namespace tessiva::testing
