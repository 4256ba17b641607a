// Figures for the catalog's read paths on a generated library (100,000 items unless told)
// with 768-dimension embeddings: full-text search next to the bare FTS5 query of
// the same words, the vector search (first call after a change, which reads the
// table, and warm, from the shared in-memory copy) next to one memcpy of the
// same bytes, and pages at both ends of the library. Prints median and p95 of
// each.
//
// Every row with a target prints its ratio to the floor measured in the same
// run; pages are compared with the same pages of a 100,000-item library.
// The vector scans run on a compute pool of one thread per core, as the
// application's searches do. The first scan after 256 new vectors is timed
// against the warm scan at the library's size and, in a run at another size,
// at the reference library's 100,000 too. Run at 1,000,000 by hand; never
// part of the test suite.
//
//   catalog_queries_bench [items] [catalog path to keep and reuse] [vector]
//
// With "vector" only the vector search is measured.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/runtime.h"
#include "core/catalog.h"
#include "support/catalog_access.h"

using namespace tessiva::core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t DIM = 768;

struct Figures {
  double median_ms, p95_ms;
};

Figures summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)]};
}

double time_ms(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Figures measure(int runs, const std::function<void()>& fn) {
  fn();  // warm caches
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) ms.push_back(time_ms(fn));
  return summarise(std::move(ms));
}

// Two contenders timed in alternation, so both see the same machine load.
std::pair<Figures, Figures> measure_pair(int runs, const std::function<void()>& a, const std::function<void()>& b) {
  a();
  b();
  std::vector<double> ma, mb;
  for (int i = 0; i < runs; ++i) {
    ma.push_back(time_ms(a));
    mb.push_back(time_ms(b));
  }
  return {summarise(std::move(ma)), summarise(std::move(mb))};
}

void print(const char* what, Figures f) {
  std::printf("  %-46s median %8.3f ms   p95 %8.3f ms\n", what, f.median_ms, f.p95_ms);
}

void check(const tessiva::Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
}

// Descriptions in the style the vision model writes: a few sentences from a
// vocabulary of everyday scenes. "beach" sits in about one in ten, "zeppelin"
// in a handful.
const char* const SUBJECTS[] = {"A woman",   "A man",        "Two children",  "A family",
                                "A dog",     "A cat",        "An old car",    "A group of friends",
                                "A bicycle", "A small boat", "A red tractor", "A bride"};
const char* const ACTIONS[] = {"standing near", "walking along", "sitting beside", "playing in",
                               "looking at",    "resting under", "parked next to", "running across"};
const char* const PLACES[] = {"a mountain lake", "the city square", "a wooden bridge", "a garden full of roses",
                              "the old harbour", "a snowy forest",  "a busy market",   "the kitchen table",
                              "a country road",  "the living room"};
const char* const EXTRAS[] = {
    "The sky is clear and blue.",      "Soft evening light falls from the left.", "Clouds gather over the hills.",
    "A sign reads OPEN DAILY.",        "Several people are in the background.",   "The photo is slightly blurred.",
    "Autumn leaves cover the ground.", "Street lamps glow in the dusk."};
const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

template <size_t N>
const char* pick(std::mt19937& rng, const char* const (&list)[N]) {
  return list[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

void generate(Catalog& cat, size_t items) {
  std::mt19937 rng(42);
  std::normal_distribution<float> gauss(0, 1);
  auto t0 = Clock::now();
  auto tx = Transaction::begin(CatalogAccess::db(cat));
  if (!tx) {
    std::fprintf(stderr, "begin: %s\n", tx.error().text().c_str());
    std::exit(1);
  }
  auto media = CatalogAccess::db(cat).prepare(
      "INSERT INTO media(id, source, kind, path, filename, bytes, created_unix, modified_unix, captured_unix, "
      "description, status, updated_unix) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'done', 0)");
  auto fts = CatalogAccess::db(cat).prepare("INSERT INTO media_fts(id, body) VALUES (?1, ?2)");
  if (!media || !fts) std::exit(1);
  std::vector<float> vec(DIM);
  for (size_t i = 0; i < items; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016zx", i * 2654435761u);
    std::string folder = "Trip " + std::to_string(i / 500);
    std::string filename = "IMG_" + std::to_string(10000 + i) + ".jpg";
    std::string path = "/home/user/Pictures/" + folder + "/" + filename;
    int64_t t = 1262304000 + static_cast<int64_t>(i) * 4000 + std::uniform_int_distribution<int>(0, 3999)(rng);
    std::string d = std::string(pick(rng, SUBJECTS)) + " " + pick(rng, ACTIONS) + " " + pick(rng, PLACES) + ". " +
                    pick(rng, EXTRAS) + " " + pick(rng, EXTRAS);
    if (i % 10 == 3) d += " The beach stretches into the distance.";
    if (i % 20000 == 7) d += " A zeppelin floats overhead.";
    bool captured = i % 7 != 0;
    media->reset();
    check(media->bind_all(std::string_view(id), i % 9 == 0 ? "video" : "image", std::string_view(path),
                          std::string_view(filename), static_cast<int64_t>(1000000 + i), t, t + 60,
                          captured ? std::optional<int64_t>(t - 30) : std::nullopt, std::string_view(d)),
          "bind media");
    check(media->run(), "insert media");
    time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::string body =
        std::to_string(1900 + tm.tm_year) + " " + MONTHS[tm.tm_mon] + "\n" + filename + "\n" + folder + "\n" + d;
    fts->reset();
    check(fts->bind_all(std::string_view(id), std::string_view(body)), "bind fts");
    check(fts->run(), "insert fts");
    for (auto& x : vec) x = gauss(rng);
    check(cat.put_embedding(id, vec), "put_embedding");
  }
  // The rows were written directly: note where each item's row is, as the
  // catalog's own writers do.
  check(CatalogAccess::db(cat).exec(
            "INSERT OR IGNORE INTO fts_rowids(item_id, fts_rowid) SELECT id, rowid FROM media_fts"),
        "fts rowids");
  check(tx->commit(), "commit");
  std::printf("generated %zu items in %.1f s\n", items, std::chrono::duration<double>(Clock::now() - t0).count());
}

size_t bare_fts(const Db& db, const std::string& expr, int64_t limit) {
  auto st = db.prepare("SELECT id FROM media_fts WHERE media_fts MATCH ?1 ORDER BY bm25(media_fts) LIMIT ?2");
  if (!st || !st->bind_all(std::string_view(expr), limit)) std::exit(1);
  size_t n = 0;
  while (*st->step()) {
    auto id = st->text(0);
    n += id ? 1 : 0;
  }
  return n;
}

double peak_rss_mib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

void ratio(const char* what, double value, double floor, double target) {
  std::printf("  %-46s %.2fx (target <= %.2fx): %s\n", what, value / floor, target,
              value <= target * floor ? "met" : "missed");
}

Catalog open_or_generate(const std::string& path, size_t items) {
  if (!std::filesystem::exists(path)) {
    auto cat = Catalog::open(path);
    if (!cat) {
      std::fprintf(stderr, "open: %s\n", cat.error().text().c_str());
      std::exit(1);
    }
    generate(*cat, items);
  }
  auto opened = Catalog::open(path);
  if (!opened) std::exit(1);
  return std::move(*opened);
}

// The pages timed: each page of the large library is timed in alternation
// with the same page of the reference library, so both see the same load.
struct PageSpec {
  const char* name;
  std::function<void(Catalog&, int64_t last)> read;
};

const PageSpec PAGES[] = {
    {"list_media newest first, offset 0", [](Catalog& c, int64_t) { (void)c.list_media(std::nullopt, false, 0, 500); }},
    {"list_media newest first, offset end - 500",
     [](Catalog& c, int64_t last) { (void)c.list_media(std::nullopt, false, last, 500); }},
    {"list_media oldest first, offset 0", [](Catalog& c, int64_t) { (void)c.list_media(std::nullopt, true, 0, 500); }},
    {"list_media oldest first, offset end - 500",
     [](Catalog& c, int64_t last) { (void)c.list_media(std::nullopt, true, last, 500); }},
    {"list_media images, offset 0", [](Catalog& c, int64_t) { (void)c.list_media(MediaKind::Image, false, 0, 500); }},
    {"list_media_in_month, offset 0",
     [](Catalog& c, int64_t) { (void)c.list_media_in_month("2015", "06", false, 0, 500); }},
};


// The vectors an earlier run added to a kept catalog go, so every run
// measures a library of the size asked for.
void remove_added_vectors(Catalog& cat) {
  check(CatalogAccess::db(cat).exec("DELETE FROM embeddings WHERE item_id GLOB 'added*'"), "remove added vectors");
}

// The id of one stored embedding.
std::string first_item_id(Catalog& cat) {
  auto st = CatalogAccess::db(cat).prepare("SELECT item_id FROM embeddings LIMIT 1");
  if (!st || !*st->step()) std::exit(1);
  return *st->text(0);
}

// After a change the next search patches the shared copy with the changed
// rows: a chunk of 256 new vectors (as the back-fill writes them), or one item
// embedded again, untimed before each timed first call. Each first call is
// followed by a warm one in the same round, so both see the same load.
// Returns the number of vectors added.
size_t first_scans_after_changes(Catalog& cat, WorkPool* pool, const std::vector<float>& query, std::mt19937& rng,
                                 const char* label, const std::string& changed_id) {
  constexpr int ROUNDS = 40;
  std::normal_distribution<float> gauss(0, 1);
  std::vector<float> fresh(DIM);
  std::vector<double> after_chunk_ms, after_one_ms, warm_ms;
  (void)cat.nearest_items(query, 60, pool);  // the shared copy is current
  size_t added = 0;
  // Ids never used before, also in a catalog kept from an earlier run.
  static size_t serial = static_cast<size_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 8;
  auto scan = [&] { (void)cat.nearest_items(query, 60, pool); };
  for (int i = 0; i < ROUNDS; ++i) {
    {
      auto tx = Transaction::begin(CatalogAccess::db(cat));
      for (int j = 0; j < 256; ++j) {
        for (auto& x : fresh) x = gauss(rng);
        char id[32];
        std::snprintf(id, sizeof id, "added%016zx", serial++);
        check(cat.put_embedding(id, fresh), "put_embedding");
        ++added;
      }
      check(tx->commit(), "commit");
    }
    after_chunk_ms.push_back(time_ms(scan));
    warm_ms.push_back(time_ms(scan));
    for (auto& x : fresh) x = gauss(rng);
    check(cat.put_embedding(changed_id, fresh), "put_embedding");
    after_one_ms.push_back(time_ms(scan));
    warm_ms.push_back(time_ms(scan));
  }
  Figures after_chunk = summarise(after_chunk_ms), warm_between = summarise(warm_ms);
  std::printf(" %d rounds%s\n", ROUNDS, label);
  print("nearest_items, first after 256 new vectors", after_chunk);
  print("nearest_items, first after one re-embedded", summarise(after_one_ms));
  print("nearest_items, warm, in the same rounds", warm_between);
  ratio("first after 256 new / warm, median", after_chunk.median_ms, warm_between.median_ms, 2.0);
  ratio("first after 256 new / warm, p95", after_chunk.p95_ms, warm_between.p95_ms, 2.0);
  return added;
}

}  // namespace

int main(int argc, char** argv) {
  size_t items = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  constexpr size_t REFERENCE_ITEMS = 100000;
  std::string dir, path, ref_path;
  if (argc > 2) {
    path = argv[2];
    ref_path = path + ".reference";
  } else {
    dir = (std::filesystem::temp_directory_path() / "tessiva_bench_XXXXXX").string();
    if (!mkdtemp(dir.data())) return 1;
    path = dir + "/catalog.db";
    ref_path = dir + "/reference.db";
  }
  const bool vector_only = argc > 3 && std::strcmp(argv[3], "vector") == 0;
  Catalog cat = open_or_generate(path, items);
  remove_added_vectors(cat);
  tessiva::app::ComputePool compute(std::max(1u, std::thread::hardware_concurrency()));
  WorkPool* pool = &compute;

  std::optional<Catalog> ref;
  if (items != REFERENCE_ITEMS) ref.emplace(open_or_generate(ref_path, REFERENCE_ITEMS));
  const int64_t last = static_cast<int64_t>(items) - 500, ref_last = static_cast<int64_t>(REFERENCE_ITEMS) - 500;
  if (!vector_only) {
    // Pages against the same pages of a library of 100,000 items, in this run.
    std::printf("\npages of 500 at %zu items (p95 against the same page at %zu items)\n", items, REFERENCE_ITEMS);
    for (const auto& p : PAGES) {
      if (!ref) {
        print(p.name, measure(100, [&] { p.read(cat, last); }));
        continue;
      }
      auto [big, small] = measure_pair(
          100, [&] { p.read(cat, last); }, [&] { p.read(*ref, ref_last); });
      print(p.name, big);
      print("  the same at 100,000", small);
      ratio("  p95 ratio", big.p95_ms, small.p95_ms, 2.0);
      ratio("  median ratio", big.median_ms, small.median_ms, 2.0);
    }

    std::printf("\nfull-text search, limit 60 (fts_search vs bare FTS5 bm25 query)\n");
    struct Query {
      const char* name;
      const char* typed;
    };
    for (Query q :
         {Query{"common word (~10%)", "beach"}, Query{"rare word", "zeppelin"}, Query{"two-word prefix", "moun lak"}}) {
      std::string expr = fts_match_expression(q.typed);
      size_t hits = 0;
      auto [ours, bare] = measure_pair(
          200, [&] { hits = cat.fts_search(q.typed, 60)->size(); },
          [&] { bare_fts(CatalogAccess::db(cat), expr, 60); });
      std::printf(" %s: \"%s\" -> %s (%zu hits)\n", q.name, q.typed, expr.c_str(), hits);
      print("fts_search", ours);
      print("bare FTS5", bare);
      ratio("fts_search p95 / bare p95", ours.p95_ms, bare.p95_ms, 1.2);
    }

    // The cards of a page of hits: one statement over a JSON array of the ids
    // (what the search uses), one lookup per id, or the ids through a
    // temporary table; all give the rows in hit order.
    {
      auto hits = cat.fts_search("beach", 500);
      if (!hits) std::exit(1);
      const std::vector<std::string>& ids = *hits;
      size_t rows = 0;
      auto one_read = [&] { rows = cat.media_rows_of(ids, ids.size())->size(); };
      auto per_id = [&] {
        rows = 0;
        for (const auto& id : ids) rows += cat.get_media(id)->has_value() ? 1 : 0;
      };
      check(CatalogAccess::db(cat).exec(
                "CREATE TEMP TABLE IF NOT EXISTS wanted(pos INTEGER PRIMARY KEY, id TEXT NOT NULL)"),
            "temp table");
      auto temp_table = [&] {
        check(CatalogAccess::db(cat).exec("DELETE FROM wanted"), "clear");
        auto ins = CatalogAccess::db(cat).prepare("INSERT INTO wanted(id) VALUES (?1)");
        for (const auto& id : ids) {
          ins->reset();
          check(ins->bind(1, id), "bind");
          check(ins->run(), "insert");
        }
        auto st = CatalogAccess::db(cat).prepare("SELECT " + media_column_list_aliased() +
                                                       " FROM wanted AS w JOIN media AS m ON m.id = w.id ORDER BY w.pos");
        rows = read_media_rows(*st)->size();
      };
      std::printf("\ncards of %zu full-text hits\n", ids.size());
      print("one statement over a JSON array (in use)", measure(100, one_read));
      print("one lookup per id", measure(100, per_id));
      print("ids through a temporary table", measure(100, temp_table));
      if (rows != ids.size()) std::printf("  (%zu rows read of %zu)\n", rows, ids.size());
    }
  }

  std::printf("\nvector search over %zu x %zu bytes\n", items, DIM);
  std::mt19937 rng(9);
  std::normal_distribution<float> gauss(0, 1);
  std::vector<float> query(DIM);
  for (auto& x : query) x = gauss(rng);
  std::printf("  %-46s %8.3f ms\n", "nearest_items, first call (reads the table)",
              time_ms([&] { (void)cat.nearest_items(query, 60, pool); }));
  print("bare SELECT item_id, vec (step only)", measure(3, [&] {
          auto st = CatalogAccess::db(cat).prepare("SELECT item_id, vec FROM embeddings");
          size_t n = 0;
          while (*st->step()) n += st->blob_view(1).size();
          asm volatile("" ::"r"(n));
        }));

  const std::string changed_id = first_item_id(cat);
  const size_t added = first_scans_after_changes(cat, pool, query, rng, "", changed_id);
  print("similar_items, warm, k 60", measure(20, [&] { (void)cat.similar_items(changed_id, 60, pool); }));
  // A command opens its own connection: the whole path of one search.
  print("Catalog::open + nearest_items, warm, k 60", measure(20, [&] {
          auto c = Catalog::open(path);
          if (c) (void)c->nearest_items(query, 60, pool);
        }));
  std::printf("  %-46s %.1f MiB (target <= 1024 MiB)\n", "peak RSS, browsing and searching", peak_rss_mib());

  // The floor: one memcpy of as many bytes as the scan reads. Its two buffers
  // come after the memory figure above.
  {
    size_t total = (items + added) * DIM;
    std::vector<int8_t> from(total, 2), copy(total, 1);  // faulted in before timing
    auto copy_once = [&] {
      std::memcpy(copy.data(), from.data(), total);
      asm volatile("" ::"r"(copy.data()) : "memory");
    };
    auto [warm, copied] = measure_pair(
        30, [&] { (void)cat.nearest_items(query, 60, pool); }, copy_once);
    print("nearest_items, warm (shared copy), k 60", warm);
    print("memcpy of the same bytes", copied);
    ratio("nearest_items warm / memcpy, median", warm.median_ms, copied.median_ms, 1.0);
    ratio("nearest_items warm / memcpy, p95", warm.p95_ms, copied.p95_ms, 1.0);
  }
  for (const auto& k : vector::score_kernels())
    if (k.available) {
      std::printf("  %-46s %s\n", "row kernel chosen", k.name);
      break;
    }

  // The same rounds at 100,000 items, after the memory figure above, which
  // counts the large library's vectors alone.
  if (ref) {
    std::printf("\nvector search over %zu x %zu bytes\n", REFERENCE_ITEMS, DIM);
    remove_added_vectors(*ref);
    (void)ref->nearest_items(query, 60, pool);  // reads the table
    first_scans_after_changes(*ref, pool, query, rng, "", first_item_id(*ref));
  }

  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
