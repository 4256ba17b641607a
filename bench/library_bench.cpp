// Library commands at scale, each next to the floor it cannot beat:
//  - index_folder over a tree of 100,000 empty photos through the command
//    table, first index and unchanged re-index, against `find` over the same
//    tree in the same run, with the process's peak memory;
//  - search_media (full text only: no engine) at 100,000 described items,
//    against the bare FTS5 query of the same words, p50 and p95, and one
//    search taken apart step by step on a fresh connection;
//  - find_duplicates and find_missing_files over the whole library;
//  - the process's peak memory after browsing and searching.
// Every row with a target prints its ratio to the floor. Run at 1,000,000 by
// hand (library_bench 1000000 10000); never part of the test suite.
//   library_bench [files] [folders]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "app/library/library.h"
#include "core/catalog.h"
#include "bench/bench_util.h"
#include "support/catalog_access.h"

using namespace tessiva;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::N_WORDS;
using bench::percentile;
using bench::QuietStderr;
using bench::WORDS;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peak_rss_mib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

double time_find(const std::string& tree) {
  const std::string cmd = "find '" + tree + "' -type f -printf '%s %T@\\n' >/dev/null";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  // The engine is down: its model files are missing and the address they would
  // come from refuses at once, on this machine.
  ::setenv("TESSIVA_MODELS_URL", "http://127.0.0.1:9", 1);
  const int n_files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int n_folders = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string base = (fs::temp_directory_path() / "tessiva_library_bench_XXXXXX").string();
  if (!mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string tree = base + "/library";
  auto t0 = Clock::now();
  for (int d = 0; d < n_folders; ++d)
    fs::create_directories(tree + "/album" + std::to_string(d % 50) + "/day" + std::to_string(d));
  for (int i = 0; i < n_files; ++i) {
    const int d = i % n_folders;
    std::ofstream(tree + "/album" + std::to_string(d % 50) + "/day" + std::to_string(d) + "/img_" + std::to_string(i) +
                  ".jpg");
  }
  std::printf("tree: %d files in %d folders, made in %.2f s\n", n_files, n_folders, seconds_since(t0));

  auto st = app::make_app_state(base + "/data", app::AppHandle{});
  fs::create_directories(st->data_root);
  uint64_t progress_events = 0;
  st->events().subscribe([&](const platform::Event&) { ++progress_events; });
  const std::string payload = nlohmann::json{{"path", tree}}.dump();

  time_find(tree);  // warm the cache so find and the walk see the same state
  const double find_s = time_find(tree);

  auto t1 = Clock::now();
  auto first = app::run_command(*st, "index_folder", payload);
  const double first_s = seconds_since(t1);
  const double rss_first = peak_rss_mib();
  auto t2 = Clock::now();
  auto again = app::run_command(*st, "index_folder", payload);
  const double again_s = seconds_since(t2);
  if (!first || !again) {
    std::fprintf(stderr, "index_folder failed: %s\n", (!first ? first.error() : again.error()).text().c_str());
    return 1;
  }
  std::printf("find -printf:          %.3f s\n", find_s);
  std::printf("index_folder, first:   %.3f s = %.1fx find (target <= 8x); %s; %llu progress events\n", first_s,
              first_s / find_s, first->text.c_str(), (unsigned long long)progress_events);
  std::printf("index_folder, again:   %.3f s = %.1fx find (target <= 3x); %s\n", again_s, again_s / find_s,
              again->text.c_str());
  std::printf("peak RSS after first:  %.1f MiB; after re-index: %.1f MiB\n", rss_first, peak_rss_mib());

  // ---- Search: every item gets a twelve-word description.
  auto cat = core::Catalog::open(st->db_path.string());
  if (!cat) return 1;
  {
    auto ids = cat->all_item_paths();
    std::mt19937 rng(7);
    std::vector<std::string> id_list;
    auto tx = core::CatalogAccess::db(*cat).exec("BEGIN");
    auto upd =
        core::CatalogAccess::db(*cat).prepare("UPDATE media SET description = ?2, status = 'done' WHERE id = ?1");
    if (!ids || !tx || !upd) return 1;
    for (const auto& ip : *ids) {
      std::string desc;
      for (int w = 0; w < 12; ++w) {
        if (w) desc.push_back(' ');
        desc += WORDS[rng() % N_WORDS];
      }
      upd->reset();
      if (!upd->bind_all(ip.id, desc) || !upd->run()) return 1;
      id_list.push_back(ip.id);
    }
    if (!cat->reindex_items(id_list) || !core::CatalogAccess::db(*cat).exec("COMMIT")) return 1;
  }
  const std::vector<std::string> queries = {"beach", "sunset mountain", "harbour",      "camel desert",
                                            "fest",  "piano concert",   "lantern",      "img_4242",
                                            "day77", "snow moon",       "wedding cake", "tower village"};
  constexpr int ROUNDS = 15;
  constexpr int64_t LIMIT = 500;
  std::vector<double> bare_ms, cmd_ms, no_attempt_ms;
  // The same search with the semantic half failing before any engine attempt:
  // full text, cards and the reply only.
  const app::QueryEmbedder no_engine{
      [](app::AppState&) -> Result<std::string> { return Error::message("engine down"); },
      [](app::AppState&, const std::string&, std::string_view) -> Result<std::vector<float>> {
        return Error::message("engine down");
      }};
  auto bare = core::CatalogAccess::db(*cat).prepare(
      "SELECT id FROM media_fts WHERE media_fts MATCH ?1 ORDER BY bm25(media_fts) LIMIT ?2");
  if (!bare) return 1;
  size_t last_hits = 0;
  {
    QuietStderr quiet;
    for (int r = 0; r < ROUNDS; ++r) {
      for (const auto& q : queries) {
        auto b0 = Clock::now();
        bare->reset();
        if (!bare->bind_all(core::fts_match_expression(q), LIMIT)) return 1;
        size_t n = 0;
        while (true) {
          auto more = bare->step();
          if (!more || !*more) break;
          ++n;
        }
        bare_ms.push_back(seconds_since(b0) * 1000);
        auto c0 = Clock::now();
        auto res = app::run_command(*st, "search_media", nlohmann::json{{"query", q}, {"limit", LIMIT}}.dump());
        cmd_ms.push_back(seconds_since(c0) * 1000);
        if (!res) return 1;
        auto d0 = Clock::now();
        auto direct = app::search_media(*st, app::SearchRequest{q, LIMIT, std::nullopt, std::nullopt}, no_engine);
        if (!direct) return 1;
        const auto reply = app::json_media_list(*direct);
        no_attempt_ms.push_back(seconds_since(d0) * 1000);
        last_hits = n;
      }
    }
  }
  const double bare_p95 = percentile(bare_ms, 0.95), cmd_p95 = percentile(cmd_ms, 0.95);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("search at %d items, %zu queries x %d, limit %lld (last query %zu hits), load average %.2f %.2f %.2f:\n",
              n_files, queries.size(), ROUNDS, (long long)LIMIT, last_hits, load[0], load[1], load[2]);
  std::printf("  bare FTS5 query:     p50 %.2f ms, p95 %.2f ms\n", percentile(bare_ms, 0.5), bare_p95);
  std::printf(
      "  search_media:        p50 %.2f ms, p95 %.2f ms = %.2fx bare + %.2f ms; target p95 <= %.2f ms "
      "(1.2x bare + 2 ms): %s\n",
      percentile(cmd_ms, 0.5), cmd_p95, cmd_p95 / bare_p95, cmd_p95 - 1.2 * bare_p95, 1.2 * bare_p95 + 2,
      cmd_p95 <= 1.2 * bare_p95 + 2 ? "met" : "missed");
  const double direct_p95 = percentile(no_attempt_ms, 0.95);
  std::printf("  without the engine attempt: p50 %.2f ms, p95 %.2f ms = %.2fx bare + %.2f ms\n",
              percentile(no_attempt_ms, 0.5), direct_p95, direct_p95 / bare_p95, direct_p95 - 1.2 * bare_p95);

  // ---- One search taken apart: the command's steps one by one on a fresh
  // connection, each timed, beside the whole command and the bare query on the
  // warm connection. The full-text statement and the card read are each run
  // twice on the fresh connection: the second run reads no page the first did
  // not, so the difference is what a fresh connection pays for its first reads
  // (a pread and a copy a page), which the warm floor never pays.
  {
    struct Part {
      const char* name;
      std::vector<double> ms;
    };
    Part open_p{"Catalog::open", {}}, subjects_p{"subject names", {}}, fts_p{"full text, fresh connection", {}},
        fts_again_p{"full text, same connection again", {}}, bare_p{"full text, warm bench connection", {}},
        cards_p{"card rows (500)", {}}, cards_again_p{"card rows, same connection again", {}},
        json_p{"JSON reply", {}}, engine_p{"engine refusal check", {}},
        close_p{"closing the connection", {}}, sum_p{"sum of the parts above (no repeat)", {}},
        first_reads_p{"first reads (both first runs - again)", {}}, whole_p{"whole command", {}};
    std::vector<double> faults_search, fts_pages, card_pages;
    // Pages a connection has read into its own cache so far.
    auto pages_read = [](const core::Catalog& c) {
      int cur = 0, hi = 0;
      sqlite3_db_status(core::CatalogAccess::db(c).raw(), SQLITE_DBSTATUS_CACHE_MISS, &cur, &hi, 0);
      return double(cur);
    };
    const auto embedder = app::default_query_embedder();
    QuietStderr quiet;
    for (int r = 0; r < 5; ++r) {
      for (const auto& q : queries) {
        auto ms_since = [](Clock::time_point t) { return seconds_since(t) * 1000; };
        auto t = Clock::now();
        auto fresh = core::Catalog::open(st->db_path.string());
        if (!fresh) return 1;
        open_p.ms.push_back(ms_since(t));
        t = Clock::now();
        (void)fresh->subject_names();
        subjects_p.ms.push_back(ms_since(t));
        const double pages0 = pages_read(*fresh);
        t = Clock::now();
        auto ids = fresh->fts_search(q, LIMIT);
        fts_p.ms.push_back(ms_since(t));
        if (!ids) return 1;
        const double pages1 = pages_read(*fresh);
        fts_pages.push_back(pages1 - pages0);
        t = Clock::now();
        (void)fresh->fts_search(q, LIMIT);
        fts_again_p.ms.push_back(ms_since(t));
        t = Clock::now();
        bare->reset();
        if (!bare->bind_all(core::fts_match_expression(q), LIMIT) || !bare->column_texts()) return 1;
        bare_p.ms.push_back(ms_since(t));
        t = Clock::now();
        auto rows = fresh->card_rows_of(*ids, static_cast<size_t>(LIMIT));
        if (!rows) return 1;
        std::vector<app::MediaCard> cards;
        for (auto& row : *rows) cards.push_back(app::MediaCard::from_card_row(std::move(row)));
        cards_p.ms.push_back(ms_since(t));
        card_pages.push_back(pages_read(*fresh) - pages1);
        t = Clock::now();
        if (!fresh->card_rows_of(*ids, static_cast<size_t>(LIMIT))) return 1;
        cards_again_p.ms.push_back(ms_since(t));
        t = Clock::now();
        const auto reply = app::json_media_list(cards);
        json_p.ms.push_back(ms_since(t));
        t = Clock::now();
        (void)embedder.ensure_engine(*st);
        engine_p.ms.push_back(ms_since(t));
        t = Clock::now();
        fresh = Error::message("closed");
        close_p.ms.push_back(ms_since(t));
        sum_p.ms.push_back(open_p.ms.back() + subjects_p.ms.back() + fts_p.ms.back() + cards_p.ms.back() +
                           json_p.ms.back() + engine_p.ms.back() + close_p.ms.back());
        first_reads_p.ms.push_back(fts_p.ms.back() - fts_again_p.ms.back() + cards_p.ms.back() -
                                   cards_again_p.ms.back());
        struct rusage ru0 {}, ru1 {};
        getrusage(RUSAGE_SELF, &ru0);
        t = Clock::now();
        auto res = app::run_command(*st, "search_media", nlohmann::json{{"query", q}, {"limit", LIMIT}}.dump());
        whole_p.ms.push_back(ms_since(t));
        getrusage(RUSAGE_SELF, &ru1);
        faults_search.push_back(double(ru1.ru_minflt - ru0.ru_minflt));
        if (!res) return 1;
      }
    }
    std::printf("one search taken apart (%zu queries x 5, limit %lld):\n", queries.size(), (long long)LIMIT);
    for (const Part* p : {&open_p, &subjects_p, &fts_p, &fts_again_p, &bare_p, &cards_p, &cards_again_p, &json_p,
                          &engine_p, &close_p, &sum_p, &whole_p, &first_reads_p})
      std::printf("  %-36s p50 %7.3f ms, p95 %7.3f ms\n", p->name, percentile(p->ms, 0.5), percentile(p->ms, 0.95));
    std::printf("  page faults of the process in one whole command: p50 %.0f, p95 %.0f\n",
                percentile(faults_search, 0.5), percentile(faults_search, 0.95));
    std::printf("  pages read by the fresh connection: full text p50 %.0f, p95 %.0f; cards p50 %.0f, p95 %.0f\n",
                percentile(fts_pages, 0.5), percentile(fts_pages, 0.95), percentile(card_pages, 0.5),
                percentile(card_pages, 0.95));
  }

  // ---- Upkeep over the whole library: one run each.
  for (const char* name : {"find_duplicates", "find_missing_files"}) {
    auto u0 = Clock::now();
    auto res = app::run_command(*st, name, "{}");
    if (!res) {
      std::fprintf(stderr, "%s: %s\n", name, res.error().text().c_str());
      return 1;
    }
    std::printf("%-22s %.3f s (%zu bytes of reply)\n", (std::string(name) + ":").c_str(), seconds_since(u0),
                res->text.size());
  }
  std::printf("peak RSS:              %.1f MiB (target <= 1024 MiB)\n", peak_rss_mib());

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
