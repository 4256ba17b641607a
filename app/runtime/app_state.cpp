// AppState's cancel-flag slots and the query-embedding cache.
#include "app/runtime/app_state.h"

#include <thread>
#include "core/text.h"

namespace tessiva::app {

std::optional<std::vector<float>> QueryEmbeddingCache::lookup(std::string_view key) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.key == key) return e.vector;
  }
  return std::nullopt;
}

void QueryEmbeddingCache::insert(std::string_view key, const std::vector<float>& vec) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.key == key) return;
  }
  if (entries_.size() >= QUERY_CACHE_SIZE) entries_.erase(entries_.begin());
  entries_.push_back(Entry{std::string(key), vec});
}

std::string query_cache_key(std::string_view query) { return unicode_lower(trim_unicode(query)); }

std::shared_ptr<AppState> make_app_state(const std::filesystem::path& data_root, AppHandle app) {
  auto st = std::make_shared<AppState>();
  st->app = std::move(app);
  if (!st->app.events) st->app.events = std::make_shared<platform::EventBus>();
  st->data_root = data_root;
  st->db_path = data_root / "catalog.db";
  st->thumbs_dir = data_root / "thumbs";
  st->ffmpeg_path = "ffmpeg";
  st->whisper_cli_path = "whisper-cli";
  st->whisper_model_path = data_root / "whisper" / "ggml-base.bin";
  st->llama_server_path = "llama-server";
  st->models_dir = data_root / "models";
  st->onnxruntime_path = "libonnxruntime.so.1";
  st->onnx_models_dir = st->models_dir;
  st->runtime = std::make_unique<Runtime>();
  return st;
}

bool AppState::stop_enrichment(std::chrono::milliseconds wait) {
  constexpr auto poll = std::chrono::milliseconds(10);
  if (!enrich_running.load()) return true;
  enrich_cancel_token()->store(true);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (enrich_running.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tessiva::app
