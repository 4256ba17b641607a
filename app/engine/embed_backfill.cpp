// backfill_embeddings: gives every understood item without a vector its
// embedding, whatever the reason it has none (an engine that was down during
// enrichment, an edit made offline, an upgrade). Texts are read once at the
// start; vectors are stored and progress is reported chunk by chunk, so a
// failed request loses at most one chunk and the next run retries it.
#include <algorithm>
#include <memory>

#include "app/base/applog.h"
#include "app/runtime/dispatch.h"
#include "app/engine/embed.h"
#include "app/runtime/events.h"
#include "app/base/http_client.h"
#include "app/base/json_writer.h"
#include "core/catalog.h"

namespace tessiva::app {

namespace {

void emit_progress(AppState& st, uint64_t done, uint64_t total) {
  JsonWriter w;
  w.begin_object().key("done").u64(done).key("total").u64(total).end_object();
  (void)emit_event(st.events(), EVENT_EMBED_PROGRESS, w.take().text);
}

// Stores the vectors of one chunk (ids from `offset` on) and counts them. One
// transaction for the chunk: a commit per vector would make a large back-fill
// wait on the disk once per item. When the transaction cannot be had, each
// vector is stored on its own; when its commit fails, none of it counts.
uint64_t store_chunk(core::Catalog& cat, const std::vector<std::string>& ids, size_t offset,
                     const std::vector<std::optional<std::vector<float>>>& vectors) {
  auto tx = cat.begin_write();
  uint64_t stored = 0;
  for (size_t i = 0; i < vectors.size() && offset + i < ids.size(); ++i) {
    const auto& v = vectors[i];
    if (!v) continue;  // this text failed alone too; the next run tries again
    if (cat.put_embedding(ids[offset + i], *v)) ++stored;
  }
  if (tx && !tx->commit()) return 0;
  return stored;
}

Result<JsonText> backfill_embeddings_command(AppState& st, const Args&) {
  TRY_ASSIGN(done, run_embedding_backfill(st));
  return json_count(*done);
}

}  // namespace

Result<uint64_t> run_embedding_backfill(AppState& st) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(rows, cat->media_missing_embeddings());

  // Asked even when nothing is missing: the page calls this at launch, and the
  // engine is then warm for the first search.
  auto base_url = ensure_embedding_server(st);
  if (!base_url) {
    applog::stderr_line("backfill_embeddings: local AI engine unavailable, skipping: " + base_url.error().text());
    return uint64_t{0};
  }
  const std::shared_ptr<HttpClient> http = st.http ? st.http : std::make_shared<HttpClient>();

  std::vector<std::string> ids;
  std::vector<std::string> texts;
  ids.reserve(rows->size());
  texts.reserve(rows->size());
  for (auto& row : *rows) {
    TRY_ASSIGN(text, cat->item_search_text(row.id));
    texts.push_back(text->value_or(std::string()));  // gone meanwhile: an empty text
    ids.push_back(std::move(row.id));
  }
  rows->clear();

  const uint64_t total = ids.size();
  uint64_t done = 0;
  for (size_t offset = 0; offset < ids.size(); offset += BACKFILL_CHUNK_SIZE) {
    const size_t end = std::min(ids.size(), offset + BACKFILL_CHUNK_SIZE);
    const std::vector<std::string> chunk(std::make_move_iterator(texts.begin() + static_cast<ptrdiff_t>(offset)),
                                         std::make_move_iterator(texts.begin() + static_cast<ptrdiff_t>(end)));
    auto vectors = embed_text_batch(*http, *base_url, chunk);
    if (!vectors) {
      applog::append_line("backfill: batch at " + std::to_string(offset) + " failed - " + vectors.error().text());
    } else {
      done += store_chunk(*cat, ids, offset, *vectors);
    }
    emit_progress(st, done, total);
  }
  return done;
}

void register_embed_commands(CommandRegistry& r) { r.add("backfill_embeddings", &backfill_embeddings_command); }

}  // namespace tessiva::app
