// update_media_text: one UPDATE and the full-text rewrite in a transaction, then
// the best-effort re-embedding of the item's search text.
#include "app/library/captions.h"
#include "core/text.h"

#include "app/base/applog.h"
#include "app/base/clock.h"
#include "app/engine/embed.h"
#include "app/library/library.h"
#include "core/catalog.h"

namespace tessiva::app {

namespace {

Result<JsonText> update_media_text_command(AppState& st, const Args& args) {
  CaptionEdit edit{args.text("id"), args.opt_text("description"), args.opt_text("transcript")};
  if (auto r = update_media_text(st, edit, default_document_embedder()); !r) return r.error();
  return json_null();
}

}  // namespace

DocumentEmbedder default_document_embedder() {
  DocumentEmbedder e;
  e.ensure_engine = [](AppState& st) -> Result<std::string> {
    TRY_ASSIGN(url, ensure_embedding_server(st));
    if (url->empty()) return Error::message("engine unavailable");
    return std::move(*url);
  };
  // The one place where a caption edit reaches the embeddings client.
  e.embed = [](AppState& st, const std::string& base_url, std::string_view body) {
    return embed_document(st, base_url, body);
  };
  return e;
}

Result<void> update_media_text(AppState& st, const CaptionEdit& edit, const DocumentEmbedder& embedder) {
  TRY_ASSIGN(cat, open_catalog(st));
  // The texts and their full-text row change together, so search never sees
  // one without the other; an unknown id changes nothing.
  if (auto r = cat->set_item_texts(edit.id, edit.description, edit.transcript, now_unix()); !r) return r.error();

  TRY_ASSIGN(body, cat->item_search_text(edit.id));
  const std::string text = body->value_or(std::string());
  if (trim_unicode(text).empty()) return Ok();

  auto base_url = embedder.ensure_engine(st);
  if (!base_url) {
    // Fallbacks go to standard error only, as one line, and the edit stands.
    applog::stderr_line("update_media_text: engine unavailable, vector left stale: " + base_url.error().text());
    return Ok();
  }
  auto vec = embedder.embed(st, *base_url, text);
  if (!vec) {
    applog::stderr_line("update_media_text: re-embed failed for " + edit.id + ": " + vec.error().text());
    return Ok();
  }
  // A vector that cannot be stored leaves the old one; the edit itself stands.
  (void)cat->put_embedding(edit.id, *vec);
  return Ok();
}

void register_caption_commands(CommandRegistry& r) { r.add("update_media_text", &update_media_text_command); }

}  // namespace tessiva::app
