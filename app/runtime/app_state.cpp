// AppState's cancel-flag slots, the query-embedding cache and the hold a
// reset keeps on the enrichment worker.
#include "app/runtime/app_state.h"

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
  st->tools.ffmpeg = "ffmpeg";
  st->tools.whisper_cli = "whisper-cli";
  st->tools.whisper_model = data_root / "whisper" / "ggml-base.bin";
  st->tools.llama_server = "llama-server";
  st->tools.models_dir = data_root / "models";
  st->tools.onnxruntime = "libonnxruntime.so.1";
  st->onnx_models_dir = st->tools.models_dir;
  st->runtime = std::make_unique<Runtime>();
  return st;
}

Result<EnrichmentHold> AppState::stop_enrichment_for_reset(std::chrono::milliseconds wait) {
  // The worker holds this lock for as long as it runs, so taking it is what
  // "the run has stopped" means; keeping it means no run writes rows of the
  // old state back while the reset works.
  EnrichmentHold hold(enrich_worker_mu, std::defer_lock);
  if (hold.try_lock()) return hold;
  enrich_cancel_token()->store(true);
  if (!hold.try_lock_for(wait)) return Error::message("enrichment is still running; nothing was reset");
  return hold;
}

}  // namespace tessiva::app
