// The people listings the page calls most on a large library: list_subjects
// with 500 subjects over 100,000 faces and regions, and list_unassigned_faces
// with a limit of 200, each run through the whole command dispatch (catalog
// opened per call, as the page gets it). Faces carry 512-float vectors; a
// quarter of them are unassigned. A second pass measures the unassigned
// listing when only the 200 oldest faces are left unassigned, so the newest
// rows all have to be passed over. Prints p50 / p95 / max in milliseconds,
// and beside each the floor: the same SQL bare on a fresh connection of its
// own (open, prepare, step every row and touch every column), in alternation
// with the command so both see the same machine.
//
//   people_commands_bench [faces] [subjects] [runs]
// With PEOPLE_BENCH_KEEP set, the generated data folder is left in /tmp.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "bench/bench_util.h"
#include "core/ids.h"
#include "core/catalog.h"
#include "support/catalog_access.h"

namespace fs = std::filesystem;
using namespace tessiva;

namespace {

constexpr size_t FACE_DIM = 512;

// The statements each command runs, as the catalog writes them.
constexpr const char* LIST_SUBJECTS_SQL =
    "SELECT s.id, s.kind, s.name, s.created_unix, COUNT(f.id), "
    "COALESCE(s.cover_face_id, (SELECT b.id FROM faces b WHERE b.subject_id = s.id "
    "ORDER BY b.w DESC, b.rowid LIMIT 1)), "
    "EXISTS(SELECT 1 FROM faces e WHERE e.subject_id = s.id AND e.embed_kind = 'face') "
    "FROM subjects s LEFT JOIN faces f ON f.subject_id = s.id GROUP BY s.id ORDER BY s.name";
constexpr const char* UNASSIGNED_SQL =
    "SELECT id, item_id, subject_id, x, y, w, h, det_score, embed_kind, vec, auto_tagged, ignored, verified, "
    "ts_secs, created_unix FROM faces WHERE subject_id IS NULL AND ignored = 0 AND embed_kind = 'face' "
    "ORDER BY rowid DESC LIMIT 200";
constexpr const char* SUBJECT_NAMES_SQL = "SELECT id, name FROM subjects";

// Opens a bare connection, runs each statement to its end reading every
// column's bytes, and closes it; the sum of the lengths keeps the reads.
size_t bare_sql(const std::string& db_path, const std::vector<const char*>& statements) {
  auto db = core::Db::open(db_path);
  bench::check(db, "open");
  size_t touched = 0;
  for (const char* sql : statements) {
    auto st = db->prepare(sql);
    bench::check(st, "prepare");
    for (;;) {
      auto has = st->step();
      bench::check(has, "step");
      if (!*has) break;
      const int n = sqlite3_column_count(st->raw());
      for (int c = 0; c < n; ++c) {
        (void)sqlite3_column_blob(st->raw(), c);
        touched += static_cast<size_t>(sqlite3_column_bytes(st->raw(), c));
      }
    }
  }
  return touched;
}

// Runs the command and its bare SQL `runs` times each, in turn, and prints
// both figures; the reply size once.
void measure(app::AppState& st, const char* label, const char* command, const char* payload,
             const std::vector<const char*>& floor_sql, int runs) {
  std::vector<double> ms, floor_ms;
  size_t bytes = 0, touched = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = app::run_command(st, command, payload);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", command, r.error().text().c_str());
      std::exit(1);
    }
    bytes = r->text.size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    const auto f0 = std::chrono::steady_clock::now();
    touched += bare_sql(st.db_path.string(), floor_sql);
    floor_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
  }
  const double p95 = bench::percentile(ms, 0.95), floor_p95 = bench::percentile(floor_ms, 0.95);
  std::printf("%-44s p50 %7.2f ms  p95 %7.2f ms  max %7.2f ms  (%d runs, reply %zu bytes)\n", label,
              bench::percentile(ms, 0.5), p95, bench::percentile(ms, 1.0), runs, bytes);
  std::printf("%-44s p50 %7.2f ms  p95 %7.2f ms  = command p95 %.2fx floor (%zu bytes read a run)\n",
              "  floor: its SQL bare, fresh connection", bench::percentile(floor_ms, 0.5), floor_p95,
              floor_p95 > 0 ? p95 / floor_p95 : 0.0, touched / static_cast<size_t>(runs));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n_faces = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t n_subjects = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 100;
  char tmpl[] = "/tmp/tessiva_people_commands_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  auto st = app::make_app_state(root, app::AppHandle{});

  {
    auto cat = core::Catalog::open(st->db_path.string());
    if (!cat) return 1;
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    auto tx = core::Transaction::begin(core::CatalogAccess::db(*cat));
    if (!tx) return 1;
    for (size_t s = 0; s < n_subjects; ++s)
      bench::check(core::CatalogAccess::db(*cat).run(
                       "INSERT INTO subjects(id, kind, name, created_unix) VALUES (?1, ?2, ?3, 1700000000)",
                       core::hex16(0x5000000000000000ull + s), s % 10 == 0 ? "pet" : "human",
                       "Person " + std::to_string(rng() % 100000)),
                   "subject");
    core::FaceRow f;
    f.vec.resize(FACE_DIM);
    for (size_t i = 0; i < n_faces; ++i) {
      f.id = core::hex16(i + 1);
      f.item_id = "item" + std::to_string(i / 3);
      // Three in four faces belong to a subject.
      f.subject_id = i % 4 == 3 ? std::nullopt : std::optional(core::hex16(0x5000000000000000ull + rng() % n_subjects));
      f.embed_kind = i % 10 == 9 ? core::EmbedKind::Region : core::EmbedKind::Face;
      f.x = float(rng() % 1000);
      f.y = float(rng() % 800);
      f.w = f.h = float(40 + rng() % 200);
      f.det_score = 0.5f + float(rng() % 50) / 100.0f;
      f.ignored = i % 50 == 7;
      for (auto& x : f.vec) x = g(rng);
      bench::check(cat->put_face(f), "face");
    }
    bench::check(tx->commit(), "commit");
  }

  bench::QuietStderr quiet;
  std::printf("%zu faces, %zu subjects\n", n_faces, n_subjects);
  measure(*st, "list_subjects", "list_subjects", "{}", {LIST_SUBJECTS_SQL}, runs);
  measure(*st, "list_unassigned_faces limit 200", "list_unassigned_faces", R"({"limit":200})",
          {UNASSIGNED_SQL, SUBJECT_NAMES_SQL}, runs);

  // Only the 200 oldest faces left unassigned.
  {
    auto cat = core::Catalog::open(st->db_path.string());
    if (!cat) return 1;
    bench::check(core::CatalogAccess::db(*cat).run(
                     "UPDATE faces SET subject_id = ?1, ignored = 0, embed_kind = 'face' WHERE rowid > 200",
                     core::hex16(0x5000000000000000ull)),
                 "assign");
    bench::check(core::CatalogAccess::db(*cat).run(
                     "UPDATE faces SET subject_id = NULL, ignored = 0, embed_kind = 'face' WHERE rowid <= 200"),
                 "unassign");
  }
  measure(*st, "list_unassigned_faces limit 200, oldest only", "list_unassigned_faces", R"({"limit":200})",
          {UNASSIGNED_SQL, SUBJECT_NAMES_SQL}, runs);
  measure(*st, "list_subjects, one subject holding most", "list_subjects", "{}", {LIST_SUBJECTS_SQL}, runs);
  st.reset();
  std::error_code ec;
  if (!std::getenv("PEOPLE_BENCH_KEEP")) fs::remove_all(root, ec);
  return 0;
}
