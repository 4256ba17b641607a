// Search and similar items. Search runs the catalog's full-text query and, unless
// the query names a subject or quotes a phrase, a semantic search with the
// query's embedding (app/engine/embed.h), merges both, narrows to an album or a month
// and turns the hits into cards. Similar items compare stored vectors only.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <future>
#include <limits>
#include <unordered_set>

#include "app/base/applog.h"
#include "app/engine/embed.h"
#include "core/text.h"
#include "app/library/library.h"

namespace tessiva::app {

namespace {

size_t to_size(uint64_t n) {
  return n > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max() : static_cast<size_t>(n);
}

int64_t to_limit(uint64_t n) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(n > max ? max : n);
}

// Fallbacks go to standard error only, as one line, and the search carries on.
void fallback_line(std::string_view what, const Error& cause) {
  applog::stderr_line("search_media: " + std::string(what) + ", falling back to FTS only: " + cause.text());
}

// The scope set of the call: the album's members, else the month's items, else none.
Result<std::optional<std::unordered_set<std::string>>> scope_of(core::Catalog& cat, const SearchRequest& req) {
  using Scope = std::optional<std::unordered_set<std::string>>;
  if (req.album_id) {
    TRY_ASSIGN(ids, cat.album_item_ids(*req.album_id));
    return Scope(std::move(*ids));
  }
  if (req.month) {
    const std::string_view m = *req.month;
    const size_t dash = m.find('-');
    if (dash != std::string_view::npos) {
      TRY_ASSIGN(ids, cat.month_item_ids(m.substr(0, dash), m.substr(dash + 1)));
      return Scope(std::move(*ids));
    }
  }
  return Scope();
}

// True when the trimmed query is some subject's name, ASCII letters without
// case. An unreadable subject list names nobody. Names alone are read: the
// subjects' counts and covers would cost a pass over every face per search.
bool names_subject(core::Catalog& cat, const std::string& trimmed) {
  if (trimmed.empty()) return false;
  auto names = cat.subject_names();
  if (!names) return false;
  return std::any_of(names->begin(), names->end(),
                     [&](const auto& id_name) { return ascii_iequal(id_name.second, trimmed); });
}

// The semantic hits of the query, best first, cut to the score band, once the
// engine answers at `base_url`; empty when the embedding fails (reported on
// standard error). Only a catalog failure of the vector search is an error.
Result<std::vector<std::string>> semantic_hits(AppState& st, const SearchRequest& req, const std::string& key,
                                               size_t fetch, const QueryEmbedder& embedder,
                                               const std::string& base_url) {
  std::vector<std::string> out;
  std::vector<float> vec;
  if (auto cached = st.query_cache.lookup(key)) {
    vec = std::move(*cached);
  } else {
    auto fresh = embedder.embed(st, base_url, req.query);
    if (!fresh) {
      fallback_line("query embed failed", fresh.error());
      return out;
    }
    // A search of the same query that finished meanwhile keeps its entry.
    st.query_cache.insert(key, *fresh);
    vec = std::move(*fresh);
  }
  // A connection of its own, opened only once there is a vector to compare:
  // this half runs beside the full-text half's connection.
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(nearest, cat->nearest_items(vec, fetch, &st.runtime->compute()));
  if (nearest->empty()) return out;
  const float cut = std::max(nearest->front().score + (-VECTOR_SCORE_BAND), VECTOR_SCORE_FLOOR);
  for (auto& hit : *nearest) {
    if (hit.score >= cut) out.push_back(std::move(hit.item_id));
  }
  return out;
}

// Cards of the ids in order, at most `limit`; ids without a row are skipped.
// The rows still wanted are read by one statement of the card's columns
// alone, and the next ids only when some had no row: a lookup per id costs
// more than the full-text query itself at a few hundred hits.
Result<std::vector<MediaCard>> cards_of(core::Catalog& cat, const std::vector<std::string>& ids, uint64_t limit) {
  constexpr size_t MAX_BATCH = 1000;
  std::vector<MediaCard> cards;
  cards.reserve(static_cast<size_t>(std::min<uint64_t>(limit, ids.size())));
  size_t next = 0;
  while (next < ids.size() && cards.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(limit - cards.size(), MAX_BATCH));
    size_t take = std::min(want, ids.size() - next);
    TRY_ASSIGN(rows, cat.card_rows_of(std::span(ids).subspan(next, take), want));
    next += take;
    for (auto& row : *rows) cards.push_back(MediaCard::from_card_row(std::move(row)));
  }
  return cards;
}

Result<JsonText> search_media_command(AppState& st, const Args& args) {
  SearchRequest req;
  req.query = args.text("query");
  req.limit = args.count("limit");
  req.album_id = args.opt_text("albumId");
  req.month = args.opt_text("month");
  TRY_ASSIGN(cards, search_media(st, req, default_query_embedder()));
  return json_media_list(*cards);
}

Result<JsonText> similar_media_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(hits, cat->similar_items(args.text("id"), to_size(args.count("limit")), &st.runtime->compute()));
  std::vector<std::string> ids;
  ids.reserve(hits->size());
  for (auto& h : *hits) ids.push_back(std::move(h.item_id));
  TRY_ASSIGN(cards, cards_of(*cat, ids, args.count("limit")));
  return json_media_list(*cards);
}

}  // namespace

QueryEmbedder default_query_embedder() {
  return QueryEmbedder{
      // A search never waits on a model download, and only briefly on a start.
      [](AppState& st) { return ensure_embedding_server(st, search_engine_need()); },
      [](AppState& st, const std::string& url, std::string_view q) { return embed_query(st, url, q); },
  };
}

Result<std::vector<MediaCard>> search_media(AppState& st, const SearchRequest& req, const QueryEmbedder& embedder) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(scope, scope_of(*cat, req));
  const uint64_t fetch_count = std::max<uint64_t>(req.limit, SEARCH_FETCH_MIN);
  const std::string trimmed = std::string(trim_unicode(req.query));
  const auto quotes = std::count(req.query.begin(), req.query.end(), '"');
  const auto in_scope = [&](const std::string& id) { return !*scope || (*scope)->contains(id); };

  // The engine is asked first, here: a cached vector is of no use without it,
  // and while it is down (a refused start is remembered for a few seconds) the
  // search needs no second thread, whose start costs a loaded machine more
  // than the answer. Once it answers, the query vector and the vector scan run
  // beside the full text and its cards, on a connection of their own; the
  // future is always waited for, also when the full-text half fails.
  std::future<Result<std::vector<std::string>>> semantic;
  if (quotes < 2 && !names_subject(*cat, trimmed)) {
    auto base_url = embedder.ensure_engine(st);
    if (!base_url) {
      fallback_line("local AI engine unavailable", base_url.error());
    } else {
      semantic = std::async(std::launch::async | std::launch::deferred,
                            [&st, &req, &trimmed, &embedder, fetch = to_size(fetch_count), url = std::move(*base_url)] {
                              return semantic_hits(st, req, trimmed, fetch, embedder, url);
                            });
    }
  }

  // Full-text hits first, in rank order.
  TRY_ASSIGN(fts, cat->fts_search(req.query, to_limit(fetch_count)));
  std::vector<std::string> shown;
  for (const auto& id : *fts) {
    if (in_scope(id)) shown.push_back(id);
  }
  TRY_ASSIGN(cards, cards_of(*cat, shown, req.limit));
  if (!semantic.valid()) return cards;
  TRY_ASSIGN(hits, semantic.get());

  // Then semantic-only hits: a few when the full text found anything, else up
  // to the limit.
  std::unordered_set<std::string> present(fts->begin(), fts->end());
  const size_t extra = fts->empty() ? to_size(req.limit) : VECTOR_EXTRA_WITH_FTS;
  std::vector<std::string> extras;
  for (auto& id : *hits) {
    if (extras.size() >= extra) break;
    if (!present.insert(id).second) continue;
    extras.push_back(std::move(id));
  }
  std::erase_if(extras, [&](const std::string& id) { return !in_scope(id); });
  if (cards->size() < req.limit) {
    TRY_ASSIGN(more, cards_of(*cat, extras, req.limit - cards->size()));
    for (auto& c : *more) cards->push_back(std::move(c));
  }
  return cards;
}

void register_library_search_commands(CommandRegistry& r) {
  r.add("search_media", &search_media_command);
  r.add("similar_media", &similar_media_command);
}

}  // namespace tessiva::app
