// The embeddings client: the one place that talks to the local AI engine's
// embedding server. Item texts and search queries are sent with different
// prefixes; lists of item texts go in batches with a per-text fallback when a
// batch is refused. Nothing here starts the engine (ensure_embedding_server
// does, through ensure_engine), keeps state or writes logs: callers decide.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine/engine.h"  // EngineNeed
#include "app/runtime/app_state.h"
#include "core/result.h"

namespace tessiva::app {

class HttpClient;
class CommandRegistry;

// What a search query is sent as: this prefix followed by the query as typed.
inline constexpr std::string_view SEARCH_QUERY_PREFIX = "search_query: ";
// What an item's full-text body is sent as: this prefix followed by the body.
inline constexpr std::string_view SEARCH_DOCUMENT_PREFIX = "search_document: ";

inline constexpr std::chrono::seconds EMBED_TIMEOUT_SINGLE{60};
inline constexpr std::chrono::seconds EMBED_TIMEOUT_BATCH{120};
// The longest text (without its prefix) any embedding request carries: the
// embedding server takes one text in one batch of 2048 tokens, and a longer
// text is refused whole.
inline constexpr size_t EMBED_TEXT_MAX_BYTES = 5800;
// How many times a single text the server refuses as too many tokens is sent
// again, each time cut to half (5800 bytes down to 362): a text of at most
// 1450 bytes fits 2048 tokens even at one token per byte.
inline constexpr size_t EMBED_SHORTER_RETRIES = 4;
inline constexpr size_t EMBED_BATCH_MAX_TEXTS = 32;
inline constexpr size_t EMBED_BATCH_MAX_BYTES = 4096;
inline constexpr size_t BACKFILL_CHUNK_SIZE = 256;

// `text` cut to at most `max_bytes`, never inside a UTF-8 character.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

// Runs of consecutive texts (first index, count): at most 32 texts and 4096
// bytes each, except that a batch always takes its first text.
std::vector<std::pair<size_t, size_t>> batch_texts_for_embedding(const std::vector<std::string>& texts);

// One raw request for `input`, sent unchanged. A refusal reads "local AI
// engine embeddings HTTP {code} {reason}: {the server's message}".
Result<std::vector<float>> request_embeddings(const HttpClient& http, const std::string& base_url,
                                              std::string_view input);
// The vector of one item text (document prefix; the text cut to
// EMBED_TEXT_MAX_BYTES, as the batches cut theirs). A text the server refuses
// as holding too many tokens is sent again cut to half, up to
// EMBED_SHORTER_RETRIES times, so a long text gets the vector of its opening.
Result<std::vector<float>> embed_text(const HttpClient& http, const std::string& base_url, std::string_view text);
// One entry per text, in order; an entry is absent when that text could not be
// embedded after its batch was refused.
Result<std::vector<std::optional<std::vector<float>>>> embed_text_batch(const HttpClient& http,
                                                                        const std::string& base_url,
                                                                        const std::vector<std::string>& texts);

// Makes sure the local AI engine runs (starting it when needed) and returns the
// embedding server's base URL, waiting as `need` allows. Command threads
// only; may block for minutes.
Result<std::string> ensure_embedding_server(AppState& st, const EngineNeed& need = {});

// The embedding of SEARCH_QUERY_PREFIX + `query` (not trimmed; cut to
// EMBED_TEXT_MAX_BYTES) through the shared HTTP client. Command threads only.
Result<std::vector<float>> embed_query(AppState& st, const std::string& base_url, std::string_view query);

// The embedding of SEARCH_DOCUMENT_PREFIX + `body` through the shared HTTP
// client (caption edits re-embed the item with it). Command threads only.
Result<std::vector<float>> embed_document(AppState& st, const std::string& base_url, std::string_view body);

// ---- Back-fill of missing item vectors
inline constexpr const char* EVENT_EMBED_PROGRESS = "embed:progress";

// Embeds every understood item that has no vector yet (its full-text body, in
// chunks of BACKFILL_CHUNK_SIZE), stores the vectors and emits "embed:progress"
// {"done","total"} after each chunk. The engine is started even when nothing is
// missing; when it cannot be, one line goes to standard error and the count is
// 0. A chunk whose batch call fails is logged ("backfill: batch at <offset>
// failed - <cause>") and left for the next run. The count of vectors stored;
// only catalog failures before the first request are errors. Command threads
// only; may wait minutes for the engine.
Result<uint64_t> run_embedding_backfill(AppState& st);

// ---- Registration: backfill_embeddings.
void register_embed_commands(CommandRegistry& r);

}  // namespace tessiva::app
