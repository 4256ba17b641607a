// Propagating every subject over a large library: 100,000 faces (512 floats
// each) and 200 subjects with 5 references each, a fifth of the unassigned
// faces looking like some subject. Prints the run's seconds, its peak memory
// and the number of embedding requests (answered by an in-process server),
// and the matching (the candidate read, the 8-bit copies and the scores, and
// the assignment writes with their commits, as the run itself times them)
// beside its budget: 1.5 x the time of one warm nearest_items scan of
// 100,000 item vectors per subject, measured in the same run, with the load
// average of the machine. Beside both it prints the floor of matching's I/O
// alone, in bare SQL on a fresh connection of a byte copy of the catalog made
// before the run: reading every candidate's id and vector, and writing the
// run's own assignments with the catalog's guarded statement in one
// transaction. When that floor exceeds the budget, the budget is out of reach
// of the face store as it is laid out. Last, the same writes on a second copy
// whose face rows hold no vector: when even that exceeds the budget, no
// layout of the vectors brings the writes within it.
//
//   propagation_bench [faces] [subjects]
#include <algorithm>
#include <httplib.h>
#include <sqlite3.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/base/http_client.h"
#include "app/people/subject_match.h"
#include "app/runtime/runtime.h"
#include "bench/bench_util.h"
#include "core/ids.h"
#include "core/catalog.h"
#include "support/catalog_access.h"

namespace fs = std::filesystem;
using namespace tessiva;

namespace {

constexpr size_t FACE_DIM = 512;
constexpr size_t ITEM_DIM = 768;
constexpr int REFS_PER_SUBJECT = 5;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Resident-set peak since the last reset, in MiB.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Processor seconds of this process so far (all threads, user and system).
double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<float> unit(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> g;
  std::vector<float> v(dim);
  float n = 0;
  for (auto& x : v) {
    x = g(rng);
    n += x * x;
  }
  n = std::sqrt(n);
  for (auto& x : v) x /= n;
  return v;
}

// `centre` moved by noise of weight `w` (unit centre and noise: cosine about
// 1 / sqrt(1 + w²)).
std::vector<float> near(std::mt19937& rng, const std::vector<float>& centre, float w) {
  auto noise = unit(rng, centre.size());
  std::vector<float> v(centre.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = centre[i] + w * noise[i];
  return v;
}

// What the run wrote: (face id, subject id) of every face it tagged, in the
// order it wrote them (subjects by name, each subject's faces by row). The
// bench's references are tagged by hand, so the auto-tagged rows are the run's.
std::vector<std::pair<std::string, std::string>> run_assignments(const std::string& db_path) {
  auto cat = core::Catalog::open(db_path);
  bench::check(cat, "open");
  auto st = core::CatalogAccess::db(*cat).prepare(
      "SELECT f.id, f.subject_id FROM faces f JOIN subjects s ON s.id = f.subject_id "
      "WHERE f.auto_tagged = 1 ORDER BY s.name, f.rowid");
  bench::check(st, "assignments");
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto has = st->step();
    bench::check(has, "assignments");
    if (!*has) break;
    auto face = st->text(0);
    auto subject = st->text(1);
    bench::check(face, "assignment face");
    bench::check(subject, "assignment subject");
    out.emplace_back(std::move(*face), std::move(*subject));
  }
  return out;
}

// Matching's I/O and nothing else, on one fresh connection as the run's own.
struct IoFloor {
  double read_s = 0;    // every candidate's id and vector, each blob touched
  double write_s = 0;   // the run's assignments in one transaction, with its commit
  double commit_s = 0;  // of which the commit (and the log's checkpoint it triggers)
  size_t rows_read = 0;
  size_t rows_written = 0;
  int pages_read = 0;     // pages the reads fetched from the file (page cache misses)
  int pages_written = 0;  // pages the writes put in the log (spilled early or at the commit)
  uint64_t touched = 0;   // a sum over the blobs read, so the reads are not skipped
};

// The connection's page cache counter `op`, reset to zero.
int take_count(const core::Db& db, int op) {
  int now = 0, high = 0;
  sqlite3_db_status(db.raw(), op, &now, &high, 1);
  return now;
}

// Writes the run's assignments into `table` with the catalog's guarded
// statement (Catalog::assign_face_guarded, expecting no subject), prepared
// once, in one transaction; times the writes and the commit, and counts the
// pages they write, into `f`.
void write_assignments(const core::Db& db, const std::string& table,
                       const std::vector<std::pair<std::string, std::string>>& assignments, IoFloor& f) {
  (void)take_count(db, SQLITE_DBSTATUS_CACHE_WRITE);
  const double t = now_s();
  auto tx = core::Transaction::begin(db, "IMMEDIATE");
  bench::check(tx, "begin");
  auto st = db.prepare("UPDATE " + table +
                       " SET subject_id = ?1, auto_tagged = 1, ignored = 0 WHERE id = ?2 "
                       "AND subject_id IS ?3 AND ignored = 0 AND NOT EXISTS "
                       "(SELECT 1 FROM face_rejections r WHERE r.face_id = ?2 AND r.subject_id = ?1)");
  bench::check(st, "assignment write");
  for (const auto& [face, subject] : assignments) {
    st->reset();
    bench::check(st->bind(1, subject), "assignment write");
    bench::check(st->bind(2, face), "assignment write");
    bench::check(st->bind_null(3), "assignment write");
    bench::check(st->run(), "assignment write");
    f.rows_written += static_cast<size_t>(db.changes());
  }
  const double t_commit = now_s();
  bench::check(tx->commit(), "commit");
  f.commit_s = now_s() - t_commit;
  f.write_s = now_s() - t;
  f.pages_written = take_count(db, SQLITE_DBSTATUS_CACHE_WRITE);
}

IoFloor io_floor(const std::string& copy_path, const std::vector<std::pair<std::string, std::string>>& assignments) {
  IoFloor f;
  auto cat = core::Catalog::open(copy_path);
  bench::check(cat, "open the copy");
  const core::Db& db = core::CatalogAccess::db(*cat);
  // The candidate read's WHERE and order (Catalog::for_each_candidate_face),
  // selecting only what matching needs of a row: its id and its vector.
  (void)take_count(db, SQLITE_DBSTATUS_CACHE_MISS);
  double t = now_s();
  {
    auto st = db.prepare(
        "SELECT id, vec FROM faces WHERE subject_id IS NULL AND ignored = 0 AND embed_kind = ?1 ORDER BY rowid");
    bench::check(st, "candidate read");
    bench::check(st->bind(1, "face"), "candidate read");
    for (;;) {
      auto has = st->step();
      bench::check(has, "candidate read");
      if (!*has) break;
      auto id = st->text_view(0);
      bench::check(id, "candidate id");
      const std::string_view vec = st->blob_view(1);
      // One byte of every cache line: the whole blob comes into the processor
      // once, as it does when matching copies it out.
      for (size_t i = 0; i < vec.size(); i += 64) f.touched += uint8_t(vec[i]);
      f.touched += id->size();
      ++f.rows_read;
    }
  }
  f.read_s = now_s() - t;
  f.pages_read = take_count(db, SQLITE_DBSTATUS_CACHE_MISS);
  write_assignments(db, "faces", assignments, f);
  return f;
}

// The same writes on a face table whose rows hold no vector: the catalog's
// own face table and indexes under another name, with the same rows and
// rowids but every vector empty, built on a second copy before the clock
// starts. This is what the assignments cost at the least if the vectors lived
// apart from the rows a tag rewrites.
IoFloor narrow_write_floor(const std::string& copy_path,
                           const std::vector<std::pair<std::string, std::string>>& assignments) {
  IoFloor f;
  auto cat = core::Catalog::open(copy_path);
  bench::check(cat, "open the second copy");
  const core::Db& db = core::CatalogAccess::db(*cat);
  auto columns = db.prepare("SELECT name FROM pragma_table_info('faces') WHERE name <> 'vec' ORDER BY cid");
  bench::check(columns, "face columns");
  auto names = columns->column_texts();
  bench::check(names, "face columns");
  std::string list;
  for (const auto& n : *names) list += (list.empty() ? "" : ", ") + n;
  auto shape = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'faces'");
  bench::check(shape, "face table");
  auto table_sql = shape->column_texts();
  bench::check(table_sql, "face table");
  auto indexes =
      db.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'faces' AND sql IS NOT NULL");
  bench::check(indexes, "face indexes");
  auto index_sql = indexes->column_texts();
  bench::check(index_sql, "face indexes");
  std::string create = table_sql->at(0);
  create.replace(create.find("faces"), 5, "narrow_faces");
  bench::check(db.exec(create + ";"), "narrow table");
  bench::check(db.exec("INSERT INTO narrow_faces(rowid, " + list + ", vec) SELECT rowid, " + list +
                       ", zeroblob(0) FROM faces ORDER BY rowid;"),
               "narrow rows");
  for (std::string sql : *index_sql) {
    const auto on = sql.find(" ON faces");
    const auto name = sql.find("ix_faces");
    if (on == std::string::npos || name == std::string::npos) {
      std::fprintf(stderr, "unexpected face index: %s\n", sql.c_str());
      std::exit(1);
    }
    sql.replace(on, 9, " ON narrow_faces");
    sql.replace(name, 8, "ix_narrow_faces");
    bench::check(db.exec(sql + ";"), "narrow index");
  }
  bench::check(db.exec("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
  write_assignments(db, "narrow_faces", assignments, f);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n_faces = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t n_subjects = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  const size_t n_refs = n_subjects * REFS_PER_SUBJECT;
  if (n_faces <= n_refs) {
    std::fprintf(stderr, "need more faces than references\n");
    return 1;
  }
  char tmpl[] = "/tmp/tessiva_propagation_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string db_path = (dir / "catalog.db").string();

  // ---- The library: one face per item, every item with a text vector.
  const double t_setup = now_s();
  {
    auto cat = core::Catalog::open(db_path);
    if (!cat) return 1;
    std::mt19937 rng(42);
    auto tx = core::Transaction::begin(core::CatalogAccess::db(*cat));
    if (!tx) return 1;
    std::vector<std::vector<float>> centres;
    for (size_t s = 0; s < n_subjects; ++s) {
      centres.push_back(unit(rng, FACE_DIM));
      bench::check(core::CatalogAccess::db(*cat).run(
                       "INSERT INTO subjects(id, kind, name, created_unix) VALUES (?1, 'human', ?2, 0)", core::hex16(s),
                       "Person " + std::to_string(100000 + s)),
                   "subject");
    }
    std::uniform_real_distribution<float> coin(0, 1);
    for (size_t i = 0; i < n_faces; ++i) {
      const std::string item = "item" + std::to_string(i);
      bench::check(
          core::CatalogAccess::db(*cat).run(
              "INSERT INTO media(id, source, kind, path, filename, bytes, description, status, "
              "updated_unix) VALUES (?1, 'local', 'image', ?2, ?3, 1, ?4, 'done', 0)",
              item, "/photos/" + item + ".jpg", item + ".jpg",
              std::string(bench::WORDS[i % bench::N_WORDS]) + " and " + bench::WORDS[(i / 7) % bench::N_WORDS]),
          "media");
      bench::check(cat->put_embedding(item, unit(rng, ITEM_DIM)), "embedding");
      core::FaceRow f;
      f.id = core::hex16(1000000 + i);
      f.item_id = item;
      f.w = f.h = 150;
      if (i < n_refs) {
        f.subject_id = core::hex16(i / REFS_PER_SUBJECT);
        f.vec = near(rng, centres[i / REFS_PER_SUBJECT], 0.3f);
      } else if (coin(rng) < 0.2f) {
        f.vec = near(rng, centres[rng() % n_subjects], 0.8f);  // cosine about 0.78
      } else {
        f.vec = unit(rng, FACE_DIM);
      }
      bench::check(cat->put_face(f), "face");
    }
    bench::check(tx->commit(), "commit");
  }
  std::printf("library: %zu faces, %zu subjects x %d references, %zu items (setup %.1f s)\n", n_faces, n_subjects,
              REFS_PER_SUBJECT, n_faces, now_s() - t_setup);

  // ---- The embedding server: one fixed vector for every text, requests counted.
  std::atomic<uint64_t> requests{0};
  httplib::Server server;
  std::string reply = "{\"data\":[{\"embedding\":[";
  for (size_t i = 0; i < ITEM_DIM; ++i) reply += (i ? ",0.01" : "0.01");
  reply += "]}]}";
  server.Post("/v1/embeddings", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(reply, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  app::HttpClient http;
  // Both the floor's scans and the matching run on one compute pool of one
  // thread per core, as the program's do.
  app::ComputePool compute(std::max(1u, std::thread::hardware_concurrency()));

  // ---- The budget's floor: one warm nearest_items scan of the item vectors
  // per subject, back to back.
  double scans_s = 0;
  {
    auto cat = core::Catalog::open(db_path);
    std::mt19937 rng(7);
    const auto query = unit(rng, ITEM_DIM);
    (void)cat->nearest_items(query, 60, &compute);
    const double t = now_s();
    for (size_t i = 0; i < n_subjects; ++i) (void)cat->nearest_items(query, 60, &compute);
    scans_s = now_s() - t;
  }

  // ---- A byte copy of the catalog as the run finds it, for the I/O floor:
  // the same pages in the same places (a VACUUM INTO would lay them out anew).
  // Every connection is closed and the log folded into the file first.
  const std::string copy_path = (dir / "before.db").string();
  {
    auto cat = core::Catalog::open(db_path);
    bench::check(cat, "open");
    bench::check(core::CatalogAccess::db(*cat).exec("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
  }
  std::error_code copy_ec;
  if (fs::exists(db_path + "-wal") && fs::file_size(db_path + "-wal") > 0) {
    std::fprintf(stderr, "the catalog's log was not folded in\n");
    return 1;
  }
  const std::string narrow_path = (dir / "narrow.db").string();
  for (const auto& path : {copy_path, narrow_path}) {
    fs::copy_file(db_path, path, copy_ec);
    if (copy_ec) {
      std::fprintf(stderr, "copy %s: %s\n", path.c_str(), copy_ec.message().c_str());
      return 1;
    }
  }

  // ---- The run.
  reset_peak();
  const double rss_before = peak_mib();
  const double t_run = now_s();
  const double cpu_run = cpu_s();
  uint64_t tagged = 0;
  app::PropagationTimes times;
  {
    bench::QuietStderr quiet;
    auto n = app::repropagate_all_in(db_path, http, url, &compute, &times);
    if (!n) {
      std::fprintf(stderr, "repropagate_all_in: %s\n", n.error().text().c_str());
      return 1;
    }
    tagged = *n;
  }
  const double run_s = now_s() - t_run;
  const double run_cpu_s = cpu_s() - cpu_run;
  const double peak = peak_mib();
  const uint64_t run_requests = requests.load();
  server.stop();
  serving.join();

  // ---- The floor of matching's I/O, on the copy.
  const auto assignments = run_assignments(db_path);
  if (assignments.size() != tagged) {
    std::fprintf(stderr, "the run tagged %llu faces but %zu rows carry its tags\n",
                 static_cast<unsigned long long>(tagged), assignments.size());
    return 1;
  }
  const IoFloor floor = io_floor(copy_path, assignments);
  const IoFloor narrow = narrow_write_floor(narrow_path, assignments);
  for (const IoFloor* f : {&floor, &narrow}) {
    if (f->rows_written != assignments.size()) {
      std::fprintf(stderr, "a floor wrote %zu of the run's %zu assignments\n", f->rows_written, assignments.size());
      return 1;
    }
  }

  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  const double match_s = times.pools_s + times.read_s + times.scoring_s + times.writes_s + times.commits_s;
  const double budget_s = 1.5 * scans_s;
  std::printf(
      "repropagate_all_in: %.2f s, %llu faces tagged, %llu embedding requests, peak %.0f MiB (%.0f MiB "
      "before the run)\n",
      run_s, static_cast<unsigned long long>(tagged), static_cast<unsigned long long>(run_requests), peak, rss_before);
  std::printf("  processor time of the run (both sides of every request): %.2f s\n", run_cpu_s);
  std::printf(
      "  references and rejections %.2f s, candidate read %.2f s, 8-bit copies and scores %.2f s, "
      "assignment writes %.2f s, commits %.2f s\n",
      times.pools_s, times.read_s, times.scoring_s, times.writes_s, times.commits_s);
  std::printf("  outside matching: people texts %.2f s, embedding requests and vector writes %.2f s\n",
              times.people_text_s, times.embed_s);
  std::printf("  %zu warm nearest_items scans of %zu item vectors: %.2f s\n", n_subjects, n_faces, scans_s);
  std::printf(
      "matching %.2f s, budget %.2f s (1.5 x the scans), ratio %.2f (target <= 1.0), load average "
      "%.2f %.2f %.2f on %u cores\n",
      match_s, budget_s, budget_s > 0 ? match_s / budget_s : 0.0, load[0], load[1], load[2],
      std::thread::hardware_concurrency());
  const double floor_s = floor.read_s + floor.write_s;
  std::printf("  bare I/O on a copy made before the run, one fresh connection, no scoring (checksum %llu):\n",
              static_cast<unsigned long long>(floor.touched));
  std::printf("  candidate read floor %.2f s (%zu rows, %d pages read; the run's candidate read %.2f s)\n",
              floor.read_s, floor.rows_read, floor.pages_read, times.read_s);
  std::printf(
      "  assignment write floor %.2f s (%zu rows, one transaction, %d pages written; its commit %.2f s; "
      "the run's writes and commits %.2f s)\n",
      floor.write_s, floor.rows_written, floor.pages_written, floor.commit_s, times.writes_s + times.commits_s);
  std::printf("I/O floor (read + write) %.2f s, budget %.2f s, floor / budget %.2f; matching / floor %.2f\n", floor_s,
              budget_s, budget_s > 0 ? floor_s / budget_s : 0.0, floor_s > 0 ? match_s / floor_s : 0.0);
  std::printf(
      "assignment write floor with no vector in the face rows %.2f s (%zu rows, %d pages written; its "
      "commit %.2f s), / budget %.2f\n",
      narrow.write_s, narrow.rows_written, narrow.pages_written, narrow.commit_s,
      budget_s > 0 ? narrow.write_s / budget_s : 0.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
