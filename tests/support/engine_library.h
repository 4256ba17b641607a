// A library whose engine is the llama-server stand-in: a fresh data root with
// the model files in place, the shared HTTP client, the stand-in's request
// record, vectors chosen per input, and helpers to add understood items.
#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/applog.h"
#include "app/base/http_client.h"
#include "app/engine/engine.h"
#include "support/engine.h"
#include "support/library.h"
#include "support/models.h"
#include "support/catalog_access.h"

namespace tessiva::testing {

class EngineLibraryTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    for (const char* v :
         {"LLAMA_STANDIN_DEVICE", "LLAMA_STANDIN_LIST_DEVICES", "LLAMA_STANDIN_FAIL", "LLAMA_STANDIN_STDERR",
          "LLAMA_STANDIN_LOAD_MS", "LLAMA_STANDIN_DELAY_MS", "LLAMA_STANDIN_EMBED_SHORT_IF", "TESSIVA_MODELS_URL"})
      env_.unset(v);
    record_ = tmp() / "llama.jsonl";
    vectors_ = tmp() / "vectors.json";
    env_.set("LLAMA_STANDIN_RECORD", record_.string());
    env_.set("LLAMA_STANDIN_EMBED_VECTORS", vectors_.string());
    env_.set("LLAMA_STANDIN_EMBED_DIM", "64");  // small replies keep the suite fast
    st().tools.llama_server = standin("llama-server");
    st().http = std::make_shared<app::HttpClient>();
    place_placeholder_models(st().tools.models_dir);
    log_ = tmp() / "tessiva.log";
    app::applog::init(log_);
  }

  void TearDown() override {
    stop_engine();
    for (int pid : server_pids()) EXPECT_FALSE(process_exists(pid)) << "llama-server " << pid << " outlived its test";
  }

  // Ends the running engine, if any; the next need starts a new one, which
  // reads the stand-in's environment afresh.
  void stop_engine() {
    std::shared_ptr<app::LocalEngine> engine;
    {
      std::lock_guard lock(st().engine.mu);
      engine = std::move(st().engine.engine);
    }
    engine.reset();
  }

  // Process ids of every server the stand-in started (device listings aside).
  std::vector<int> server_pids() {
    std::vector<int> out;
    for (auto& r : read_records(record_))
      if (r.contains("args") && r["args"] != json::array({"--list-devices"})) out.push_back(r["pid"].get<int>());
    return out;
  }
  // The "input" of every embeddings request the stand-in answered, in order.
  std::vector<json> embedding_inputs() {
    std::vector<json> out;
    for (auto& r : read_records(record_))
      if (r.value("path", "") == "/v1/embeddings") out.push_back(r["body"]["input"]);
    return out;
  }
  // Whether anything ran the stand-in at all (a probe or a server).
  bool engine_touched() { return !read_records(record_).empty(); }

  // The stand-in answers `input` (exactly as sent) with `vec`.
  void choose_vector(const std::string& input, const std::vector<float>& vec) {
    chosen_[input] = vec;
    write_file(vectors_, chosen_.dump());
  }

  // An understood photo with a description; its vector when given.
  void add_item(const std::string& id, const std::optional<std::string>& description,
                const std::optional<std::vector<float>>& vec = std::nullopt) {
    auto r = core::CatalogAccess::db(cat()).run(
        "INSERT INTO media(id, source, kind, path, filename, bytes, description, status, updated_unix) "
        "VALUES (?1, 'local', 'image', ?2, ?3, 1, ?4, 'done', 0)",
        id, "/lib/" + id + ".jpg", id + ".jpg", description);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(cat().reindex_item(id));
    if (vec) {
      ASSERT_TRUE(cat().put_embedding(id, *vec));
    }
  }

  // Lines of the application log that contain `needle`.
  std::vector<std::string> log_lines(const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    std::string line;
    while (std::getline(in, line))
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

  // The ids of a reply that is a list of cards.
  static std::vector<std::string> card_ids(const json& cards) {
    std::vector<std::string> ids;
    for (const auto& c : cards) ids.push_back(c["id"]);
    return ids;
  }

  ScopedEnv env_;
  fs::path record_, vectors_, log_;
  json chosen_ = json::object();
};

}  // namespace tessiva::testing
