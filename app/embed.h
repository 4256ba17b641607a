// Query embeddings for search: the one place through which search reaches the
// local AI engine's embedding server. The engine and the embeddings client
// implement these two calls; until they land no engine can be reached, the
// embedding fails with "engine unavailable" and search answers from the full
// text alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "core/result.h"

namespace tessiva::app {

// What a search query is sent as: this prefix followed by the query as typed.
inline constexpr std::string_view SEARCH_QUERY_PREFIX = "search_query: ";

// Makes sure the local AI engine runs (starting it when needed) and returns the
// embedding server's base URL. Command threads only; may block for minutes.
inline Result<std::string> ensure_embedding_server(AppState& /*st*/) { return std::string(); }

// The embedding of SEARCH_QUERY_PREFIX + `query` from the embedding server at
// `base_url`, through the shared HTTP client. Command threads only.
inline Result<std::vector<float>> embed_query(AppState& /*st*/, const std::string& /*base_url*/,
                                              std::string_view /*query*/) {
  return Error::message("engine unavailable");
}

// What an item's full-text body is sent as: this prefix followed by the body.
inline constexpr std::string_view SEARCH_DOCUMENT_PREFIX = "search_document: ";

// The embedding of SEARCH_DOCUMENT_PREFIX + `body` from the embedding server at
// `base_url`, through the shared HTTP client (caption edits re-embed the item
// with it). Command threads only.
inline Result<std::vector<float>> embed_document(AppState& /*st*/, const std::string& /*base_url*/,
                                                 std::string_view /*body*/) {
  return Error::message("engine unavailable");
}

}  // namespace tessiva::app
