// Hybrid search at scale with the engine up (the llama-server stand-in):
// search_media through the command table at 100,000 described items, each with
// a stored 768-dimension vector, every query already in the query cache, next
// to the bare FTS5 bm25 query of the same words on the same file in the same
// run; the vector scan alone is timed too, to show where the time goes.
//   embed_bench [items] [--backfill]
// With --backfill the vectors are made through backfill_embeddings (and that
// run is timed) instead of being stored directly.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "app/engine/embed.h"
#include "app/engine/engine.h"
#include "app/base/http_client.h"
#include "app/library/library.h"
#include "core/catalog.h"
#include "bench/bench_util.h"
#include "tests/support/models.h"
#include "tests/standins/llama-server/hashed_embedding.h"
#include "support/catalog_access.h"

using namespace tessiva;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::N_WORDS;
using bench::percentile;
using bench::QuietStderr;
using bench::WORDS;

constexpr size_t DIM = 768;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

// Fills a temporary library through its own catalog handle, starts the engine, runs each query
// once, then takes six timings side by side for each query in each round. A step that fails ends
// the run with 1; a missed target is only printed and still returns 0.
int main(int argc, char** argv) {
  int n_items = 100000;
  bool via_backfill = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--backfill") == 0)
      via_backfill = true;
    else
      n_items = std::atoi(argv[i]);
  }
  std::string base = (fs::temp_directory_path() / "tessiva_embed_bench_XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer; from here on base
  // holds the real directory name.
  if (!mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  ::unsetenv("LLAMA_STANDIN_FAIL");
  ::unsetenv("LLAMA_STANDIN_DELAY_MS");
  ::unsetenv("LLAMA_STANDIN_RECORD");
  ::unsetenv("LLAMA_STANDIN_EMBED_VECTORS");
  ::setenv("LLAMA_STANDIN_EMBED_DIM", std::to_string(DIM).c_str(), 1);

  auto st = app::make_app_state(base + "/data", app::AppHandle{});
  testing::place_placeholder_models(st->tools.models_dir);
  st->tools.llama_server = std::string(TESSIVA_STANDIN_DIR) + "/llama-server";
  st->http = std::make_shared<app::HttpClient>();

  // ---- The library: understood photos with twelve-word descriptions.
  auto cat = core::Catalog::open(st->db_path.string());
  if (!cat) {
    std::fprintf(stderr, "catalog: %s\n", cat.error().text().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  {
    // The fixed seed gives the same descriptions on each run with the same item count, so timings
    // of different runs compare.
    std::mt19937 rng(7);
    std::vector<std::string> ids;
    std::vector<std::string> descs;
    // One transaction holds the rows, their full-text entries and any directly stored vectors.
    // Without it SQLite would commit each statement on its own, which is very slow at 100,000
    // items.
    if (!core::CatalogAccess::db(*cat).exec("BEGIN")) return 1;
    auto ins = core::CatalogAccess::db(*cat).prepare(
        "INSERT INTO media(id, source, kind, path, filename, bytes, description, status, updated_unix) "
        "VALUES (?1, 'local', 'image', ?2, ?3, 1000, ?4, 'done', 0)");
    if (!ins) return 1;
    for (int i = 0; i < n_items; ++i) {
      char id[17];
      // The product is unsigned and wraps at 32 bits. The multiplier is odd, so different i still
      // give different ids, but scattered rather than in insertion order: i = 1 gives
      // 000000009e3779b1 and i = 2 gives 000000003c6ef362. The buffer holds 16 digits and the
      // terminating zero.
      std::snprintf(id, sizeof id, "%016x", i * 2654435761u);
      std::string desc;
      for (int w = 0; w < 12; ++w) {
        if (w) desc.push_back(' ');
        desc += WORDS[rng() % N_WORDS];
      }
      const std::string name = "img_" + std::to_string(i) + ".jpg";
      // Item 4242 lands in /photos/album42/day242/img_4242.jpg. At 100,000 items each day number
      // is shared by 100 photos, while a file name belongs to one, so the queries day77 and
      // img_4242 differ in how many names they fit.
      const std::string path =
          "/photos/album" + std::to_string(i % 50) + "/day" + std::to_string(i % 1000) + "/" + name;
      // A statement that has been run must be reset before SQLite accepts new bindings.
      ins->reset();
      if (!ins->bind_all(std::string(id), path, name, desc) || !ins->run()) return 1;
      ids.emplace_back(id);
      descs.push_back(std::move(desc));
    }
    // The insert above names only the media table, while the bare query below reads media_fts.
    if (!cat->reindex_items(ids)) return 1;
    if (!via_backfill) {
      for (size_t i = 0; i < ids.size(); ++i) {
        // The vector is made from the item's search text, not from the description alone. A failed
        // read and an item without text both end the run, so no item is left without a vector.
        auto body = cat->item_search_text(ids[i]);
        if (!body || !*body || !cat->put_embedding(ids[i], standin::hashed_embedding(**body, DIM))) return 1;
      }
    }
    // Another connection to the database sees these rows only after the commit, so it comes before
    // the commands that go through st.
    if (!core::CatalogAccess::db(*cat).exec("COMMIT")) return 1;
  }
  std::printf("library: %d items made in %.1f s\n", n_items, ms_since(t0) / 1000);

  // ---- Engine start, then the vectors (through the command when asked).
  auto t1 = Clock::now();
  // Started before any search, so that the start time stays out of the search figures.
  auto urls = app::ensure_engine(*st);
  if (!urls) {
    std::fprintf(stderr, "engine: %s\n", urls.error().text().c_str());
    return 1;
  }
  std::printf("engine start (stand-in): %.0f ms\n", ms_since(t1));
  if (via_backfill) {
    auto t2 = Clock::now();
    auto r = app::run_command(*st, "backfill_embeddings", "{}");
    if (!r) {
      std::fprintf(stderr, "backfill: %s\n", r.error().text().c_str());
      return 1;
    }
    const double s = ms_since(t2) / 1000;
    std::printf("backfill_embeddings: %s vectors in %.1f s (%.0f items/s)\n", r->text.c_str(), s, n_items / s);
  }

  // ---- Searches: every query warm in the cache, then timed rounds.
  const std::vector<std::string> queries = {"beach", "sunset mountain", "harbour",      "camel desert",
                                            "fest",  "piano concert",   "lantern",      "img_4242",
                                            "day77", "snow moon",       "wedding cake", "tower village"};
  // 12 queries over 15 rounds put 180 samples in each list that the percentiles are taken from.
  constexpr int ROUNDS = 15;
  constexpr int64_t LIMIT = 500;
  for (const auto& q : queries) {
    auto r = app::run_command(*st, "search_media", nlohmann::json{{"query", q}, {"limit", LIMIT}}.dump());
    if (!r) {
      std::fprintf(stderr, "search_media: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  // Prepared once, outside the timers, so the bare figure leaves out compiling the SQL. FTS5's
  // bm25 gives better matches lower values, hence the ascending order.
  auto bare = core::CatalogAccess::db(*cat).prepare(
      "SELECT id FROM media_fts WHERE media_fts MATCH ?1 ORDER BY bm25(media_fts) LIMIT ?2");
  if (!bare) return 1;
  // The same search with the semantic half failing at once: full text, merge
  // and cards only (its one fallback line per call goes nowhere).
  const app::QueryEmbedder no_engine{
      [](app::AppState&) -> Result<std::string> { return Error::message("not asked"); },
      [](app::AppState&, const std::string&, std::string_view) -> Result<std::vector<float>> {
        return Error::message("not asked");
      }};
  std::vector<double> bare_ms, cmd_ms, scan_ms, fts_cards_ms, direct_ms, json_ms;
  size_t reply_bytes = 0;
  const app::QueryEmbedder engine = app::default_query_embedder();
  size_t cards = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    for (const auto& q : queries) {
      auto b0 = Clock::now();
      bare->reset();
      if (!bare->bind_all(core::fts_match_expression(q), LIMIT)) return 1;
      // SQLite produces rows as it is stepped, so the rows must be read through for the time to
      // cover the whole query.
      while (true) {
        auto more = bare->step();
        if (!more || !*more) break;
      }
      bare_ms.push_back(ms_since(b0));

      auto c0 = Clock::now();
      auto res = app::run_command(*st, "search_media", nlohmann::json{{"query", q}, {"limit", LIMIT}}.dump());
      // The sample is taken before the result is checked or parsed, so neither counts as search
      // time.
      cmd_ms.push_back(ms_since(c0));
      if (!res) return 1;
      // Later rounds repeat the same queries, so one round is enough for the average number of
      // cards.
      if (r == 0) cards += nlohmann::json::parse(res->text).size();

      // Fetched outside the timers: the scan below is timed with its query vector ready.
      const auto qv = st->query_cache.lookup(q);
      if (!qv) {
        std::fprintf(stderr, "query %s is not cached\n", q.c_str());
        return 1;
      }
      auto s0 = Clock::now();
      auto hits = cat->nearest_items(*qv, static_cast<size_t>(LIMIT));
      scan_ms.push_back(ms_since(s0));
      if (!hits) return 1;

      auto f0 = Clock::now();
      {
        // Lives only in this block, so stderr is back to normal before the next step and later
        // error messages are seen.
        QuietStderr quiet;
        auto only_fts = app::search_media(*st, app::SearchRequest{q, LIMIT, std::nullopt, std::nullopt}, no_engine);
        if (!only_fts) return 1;
      }
      fts_cards_ms.push_back(ms_since(f0));

      // The same request without the command table or the JSON reply; set against the command's
      // time, it shows what those two add.
      auto d0 = Clock::now();
      auto direct = app::search_media(*st, app::SearchRequest{q, LIMIT, std::nullopt, std::nullopt}, engine);
      direct_ms.push_back(ms_since(d0));
      if (!direct) return 1;
      auto j0 = Clock::now();
      const auto reply = app::json_media_list(*direct);
      json_ms.push_back(ms_since(j0));
      // Overwritten each time, so the size printed is that of the last query's reply.
      reply_bytes = reply.text.size();
    }
  }
  // The target moves with the machine: a bare p95 of 4 ms allows the command 19 ms.
  const double bare_p95 = percentile(bare_ms, 0.95), cmd_p95 = percentile(cmd_ms, 0.95);
  std::printf("search at %d items (%zu dims), %zu cached queries x %d, limit %lld, %.1f cards per query:\n", n_items,
              DIM, queries.size(), ROUNDS, (long long)LIMIT, double(cards) / double(queries.size()));
  std::printf("  bare FTS5 bm25 query:          p50 %7.2f ms, p95 %7.2f ms\n", percentile(bare_ms, 0.5), bare_p95);
  std::printf("  vector scan (nearest_items):   p50 %7.2f ms, p95 %7.2f ms\n", percentile(scan_ms, 0.5),
              percentile(scan_ms, 0.95));
  std::printf("  full text + cards, no vectors: p50 %7.2f ms, p95 %7.2f ms\n", percentile(fts_cards_ms, 0.5),
              percentile(fts_cards_ms, 0.95));
  std::printf("  the same search, no JSON reply: p50 %7.2f ms, p95 %7.2f ms\n", percentile(direct_ms, 0.5),
              percentile(direct_ms, 0.95));
  std::printf("  writing the reply:             p50 %7.2f ms, p95 %7.2f ms (%zu bytes)\n", percentile(json_ms, 0.5),
              percentile(json_ms, 0.95), reply_bytes);
  std::printf("  search_media command:          p50 %7.2f ms, p95 %7.2f ms; target p95 <= %.2f ms (bare + 15 ms): %s\n",
              percentile(cmd_ms, 0.5), cmd_p95, bare_p95 + 15, cmd_p95 <= bare_p95 + 15 ? "met" : "missed");

  // The state's data directory lies under base, so the state is let go before the tree is deleted.
  st.reset();  // ends the stand-in servers
  std::error_code ec;
  // With the error code, a failed removal does not throw after the results have been printed.
  fs::remove_all(base, ec);
  return 0;
}
