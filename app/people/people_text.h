// The people text of an item ("People: Anna, Rex"): rebuilt from the subjects
// of its faces and regions, written into its full-text row and, through the
// embedding server, into its text embedding, so search by name and by meaning
// both see who is in it. Assigning subjects belongs to subject_match.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/app_state.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

class HttpClient;

inline constexpr const char* PEOPLE_TEXT_PREFIX = "People: ";

// "People: " + the names of the subjects of the rows, in row order, each name
// text once; none when no row carries a subject of `names`. Pure.
std::optional<std::string> people_text_of(const std::vector<core::FaceRow>& rows,
                                          const std::vector<core::SubjectRow>& subjects);

// Rebuilds the item's people text (NULL when none) and, when the item exists,
// rewrites its full-text row, clearing its stale mark in the same transaction.
// Errors: the catalog's text (what was written before stays). Caller's thread
// and connection.
Result<void> update_people_text(core::Catalog& cat, const std::string& item_id);

// Embeds one search text: its vector, or why it could not. Blocks.
using EmbedFn = std::function<Result<std::vector<float>>(const std::string& text)>;

// The one refresh of an item's people text after a change that may alter the
// names it shows: update_people_text on `cat`, then, when the item's search
// text is not white space only, the text is embedded with `embed` and the
// vector stored (a failed store keeps the old vector). The value is the
// embedding's failure, if any, for the caller to report: the old vector then
// stays. Errors: catalog failures only. Caller's thread and connection.
Result<std::optional<Error>> refresh_people_text(core::Catalog& cat, const std::string& item_id, const EmbedFn& embed);

// refresh_people_text on its own connection, the search text embedded
// through `embed_url`. A search text of white space only
// is not embedded. A failed request prints "resync_people_text_and_reembed:
// failed for {id}: {e}" to standard error; a failed store is dropped; both
// still succeed. Errors: catalog failures only. Blocks; task threads.
Result<void> resync_people_text_and_reembed(const std::string& db_path, const HttpClient& http,
                                            const std::string& embed_url, const std::string& item_id);

// ---- Batches, for a propagation run that re-syncs many items

// An item's search text, ready to embed.
struct ItemText {
  std::string item_id;
  std::string text;
};

// Rebuilds the people text of each item, rewrites their full-text rows in one
// pass and clears their stale marks, on the caller's connection and inside the
// caller's transaction.
// Returns the search texts worth embedding (not white space only), in order.
// Errors: the catalog's text.
Result<std::vector<ItemText>> rewrite_people_texts(core::Catalog& cat, const std::vector<std::string>& item_ids);

// Embeds each text in turn through `embed_url` (a failure prints
// "resync_people_text_and_reembed: failed for {id}: {e}" and skips the item)
// and stores the vectors in one transaction; a failed store is dropped.
void reembed_items(core::Catalog& cat, const HttpClient& http, const std::string& embed_url,
                   const std::vector<ItemText>& texts);

// The same for a command: the engine is started when needed (not for a blank
// search text). An engine that cannot start prints "resync_item_text: engine
// unavailable, vector left stale for {id}: {e}", a failed request
// "resync_item_text: re-embed failed for {id}: {e}"; both succeed. Errors:
// catalog failures only. Blocks; command threads (not the blocking pool).
Result<void> resync_item_text(AppState& st, const std::string& item_id);

}  // namespace tessiva::app
