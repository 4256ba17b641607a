// Caption edits: the user's corrections of an item's description and transcript.
// The texts and the full-text row change at once; the item's embedding is then
// brought in line through the local AI engine as a best effort (app/engine/embed.h),
// and an unavailable engine leaves the old vector with one line on stderr.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "core/result.h"

namespace tessiva::app {

// ---- Registration: update_media_text.
void register_caption_commands(CommandRegistry& r);

// The two calls through which a caption edit reaches the engine; tests pass
// their own.
struct DocumentEmbedder {
  // Makes sure the engine runs; the embedding server's base URL.
  std::function<Result<std::string>(AppState&)> ensure_engine;
  // The vector of an item's full-text body (sent with the document prefix).
  std::function<Result<std::vector<float>>(AppState&, const std::string& base_url, std::string_view body)> embed;
};
// ensure_embedding_server and embed_document of app/engine/embed.h; an engine that
// yields no server address counts as unavailable.
DocumentEmbedder default_document_embedder();

struct CaptionEdit {
  std::string id;
  std::optional<std::string> description;  // absent clears the stored text
  std::optional<std::string> transcript;   // absent clears the stored text
};

// Stores both texts exactly as given (with the update time) and rewrites the
// item's full-text row, in one transaction; an unknown id changes nothing and
// is no failure. Then, when the item's search text is not blank, re-embeds it:
// an unavailable engine writes "update_media_text: engine unavailable, vector
// left stale: " + cause, a failed embedding "update_media_text: re-embed failed
// for " + id + ": " + cause, to standard error only, and neither fails the
// edit; nor does a vector that cannot be stored. Command threads only; may wait
// for the engine to start.
Result<void> update_media_text(AppState& st, const CaptionEdit& edit, const DocumentEmbedder& embedder);

}  // namespace tessiva::app
