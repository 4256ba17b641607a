// The review queue and the cluster suggestions on a large unnamed pool:
// face_review_queue (limit 60, as the page asks) and cluster_unassigned_faces
// over 10,000 and 50,000 unnamed 512-float faces, each run through the whole
// command dispatch (catalog opened per call), beside SciPy's average linkage
// (pdist cosine + linkage + fcluster at the same cut) on the very same vectors,
// cut into the same consecutive chunks of 5,000 the command clusters apart.
//
// The library: 100 named people with 8 hand-named faces each; of the unnamed
// faces a third look like a named person, a third are unnamed people seen a
// few dozen times, and a third are passers-by seen once; one in four is
// narrower than 100 px.
//
// The people page's shape (argument "people"): 500 named people with 36 faces
// each and 2,000 faces waiting to be named, three in four of them looking like
// a named person; the page asks for face_review_queue and
// cluster_unassigned_faces at once when it opens. Run twice: with 4 hand-named
// faces a person (the rest auto-tagged, so 4 references each) and with all 36
// hand-named (36 references each). Each measurement runs in a child process of its own,
// so its peak resident memory is its own: latency is the median of three
// calls, memory the peak over them, with the growth over an idle child that
// only made the application state. Every figure printed is measured.
//
//   face_review_bench [sizes...]     default: 10000 50000
//   face_review_bench people
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "bench/bench_util.h"
#include "bench/scipy_linkage.h"
#include "core/catalog.h"
#include "core/cluster.h"
#include "core/ids.h"
#include "support/catalog_access.h"

namespace fs = std::filesystem;
using namespace tessiva;

namespace {

constexpr size_t DIM = 512;
constexpr size_t SUBJECTS = 100;
constexpr size_t REFS_PER_SUBJECT = 8;

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(DIM);
  double s = 0;
  for (auto& x : v) {
    x = g(rng);
    s += double(x) * x;
  }
  for (auto& x : v) x = float(x / std::sqrt(s));
  return v;
}

// centre + k × noise (unit), so the cosine with the centre is about 1/√(1+k²).
std::vector<float> around(const std::vector<float>& centre, float k, std::mt19937& rng) {
  auto v = random_unit(rng);
  for (size_t i = 0; i < DIM; ++i) v[i] = centre[i] + k * v[i];
  return v;
}

// Writes subjects and faces into one catalog: a subject is "Person <n>", faces
// get consecutive ids, `per_item` of them sharing an item, at random places.
struct FaceWriter {
  core::Catalog& cat;
  std::mt19937& rng;
  uint64_t per_item;
  uint64_t next = 1;
  core::FaceRow f;

  std::string subject(size_t s) {
    const std::string id = core::hex16(0x5000000000000000ull + s);
    bench::check(core::CatalogAccess::db(cat).run(
                     "INSERT INTO subjects(id, kind, name, created_unix) VALUES (?1, 'human', ?2, 1700000000)", id,
                     "Person " + std::to_string(s)),
                 "subject");
    return id;
  }
  void face(std::vector<float> vec, std::optional<std::string> subject, float w, bool automatic = false) {
    f.id = core::hex16(next);
    f.item_id = "item" + std::to_string(next / per_item);
    ++next;
    f.subject_id = std::move(subject);
    f.auto_tagged = automatic;
    f.x = float(rng() % 1000);
    f.y = float(rng() % 800);
    f.w = f.h = w;
    f.det_score = 0.9f;
    f.vec = std::move(vec);
    bench::check(cat.put_face(f), "face");
  }
};

// Writes the library into a fresh catalog under `root`; the unnamed faces'
// vectors also go to `raw` (float32 rows) for SciPy.
void build_library(const fs::path& root, size_t n_unnamed, const std::string& raw) {
  auto st = app::make_app_state(root, app::AppHandle{});
  auto cat = core::Catalog::open(st->db_path.string());
  if (!cat) std::exit(1);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<std::vector<float>> people;
  for (size_t i = 0; i < SUBJECTS; ++i) people.push_back(random_unit(rng));
  std::vector<std::vector<float>> strangers;
  for (size_t i = 0; i < std::max<size_t>(1, n_unnamed / 3 / 30); ++i) strangers.push_back(random_unit(rng));

  auto tx = core::Transaction::begin(core::CatalogAccess::db(*cat));
  if (!tx) std::exit(1);
  FaceWriter put{*cat, rng, 2};
  for (size_t s = 0; s < SUBJECTS; ++s) {
    const std::string id = put.subject(s);
    for (size_t r = 0; r < REFS_PER_SUBJECT; ++r) put.face(around(people[s], 0.8f, rng), id, 160);
  }
  std::ofstream out(raw, std::ios::binary);
  for (size_t i = 0; i < n_unnamed; ++i) {
    std::vector<float> v;
    switch (i % 3) {
      case 0: v = around(people[rng() % people.size()], 0.6f + 1.2f * u(rng), rng); break;
      case 1: v = around(strangers[rng() % strangers.size()], 1.0f, rng); break;
      default: v = random_unit(rng); break;
    }
    out.write(reinterpret_cast<const char*>(v.data()), DIM * sizeof(float));
    put.face(std::move(v), std::nullopt, rng() % 4 == 0 ? float(40 + rng() % 60) : float(100 + rng() % 200));
  }
  bench::check(tx->commit(), "commit");
}

// The people page's library: PAGE_SUBJECTS people with PAGE_FACES faces each
// (the first `hand_named` of them named by hand, the others auto-tagged) and
// PAGE_WAITING unnamed faces.
constexpr size_t PAGE_SUBJECTS = 500;
constexpr size_t PAGE_FACES = 36;
constexpr size_t PAGE_WAITING = 2000;

void build_people_library(const fs::path& root, size_t hand_named) {
  auto st = app::make_app_state(root, app::AppHandle{});
  auto cat = core::Catalog::open(st->db_path.string());
  if (!cat) std::exit(1);
  std::mt19937 rng(29);
  std::vector<std::vector<float>> people;
  for (size_t i = 0; i < PAGE_SUBJECTS; ++i) people.push_back(random_unit(rng));
  auto tx = core::Transaction::begin(core::CatalogAccess::db(*cat));
  if (!tx) std::exit(1);
  FaceWriter put{*cat, rng, 3};
  auto width = [&] { return float(110 + rng() % 150); };
  for (size_t s = 0; s < PAGE_SUBJECTS; ++s) {
    const std::string id = put.subject(s);
    for (size_t r = 0; r < PAGE_FACES; ++r) put.face(around(people[s], 0.5f, rng), id, width(), r >= hand_named);
  }
  for (size_t i = 0; i < PAGE_WAITING; ++i)
    put.face(i % 4 == 3 ? random_unit(rng) : around(people[rng() % people.size()], 0.5f, rng), std::nullopt, width());
  bench::check(tx->commit(), "commit");
}

struct Figures {
  double seconds = -1;  // median of the calls
  long peak_kib = 0;
  size_t reply_bytes = 0;
};

// Runs `command` three times in a child process over the library at `root`
// (zero times: only opens the catalog).
Figures measure(const fs::path& root, const char* command, int calls) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    bench::QuietStderr quiet;
    auto st = app::make_app_state(root, app::AppHandle{});
    std::vector<double> secs;
    size_t bytes = 0;
    for (int i = 0; i < calls; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = app::run_command(*st, command, R"({"limit":60})");
      secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (!r) {
        dprintf(fds[1], "-1 0\n");
        _exit(1);
      }
      bytes = r->text.size();
    }
    dprintf(fds[1], "%.6f %zu\n", secs.empty() ? 0.0 : bench::percentile(secs, 0.5), bytes);
    _exit(0);
  }
  close(fds[1]);
  char buf[128] = {};
  const ssize_t got = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Figures f;
  if (got > 0) std::sscanf(buf, "%lf %zu", &f.seconds, &f.reply_bytes);
  f.peak_kib = ru.ru_maxrss;
  return f;
}

using bench::PyFigures;

// SciPy over the chunks the command clusters apart (core::vector::CLUSTER_CHUNK).
PyFigures run_scipy(const std::string& raw, size_t n, float threshold) {
  return bench::run_scipy_linkage(raw, n, DIM, threshold, core::vector::CLUSTER_CHUNK);
}

// The people page's shape, with 4 and with all hand-named faces a person.
int people_page() {
  std::printf("%zu named people x %zu faces, %zu waiting; faces of %zu floats\n", PAGE_SUBJECTS, PAGE_FACES,
              PAGE_WAITING, DIM);
  std::printf("%-26s %10s | %9s %10s %10s | %s\n", "command", "references", "median s", "peak MiB", "growth MiB",
              "reply");
  for (const size_t hand_named : {size_t{4}, PAGE_FACES}) {
    char tmpl[] = "/tmp/tessiva_face_review_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    const pid_t pid = fork();
    if (pid == 0) {
      build_people_library(root, hand_named);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    const Figures idle = measure(root, "face_review_queue", 0);
    for (const char* command : {"face_review_queue", "cluster_unassigned_faces"}) {
      const Figures f = measure(root, command, 3);
      std::printf("%-26s %10zu | %9.3f %10.0f %10.0f | %zu bytes\n", command, PAGE_SUBJECTS * hand_named, f.seconds,
                  f.peak_kib / 1024.0, (f.peak_kib - idle.peak_kib) / 1024.0, f.reply_bytes);
      std::fflush(stdout);
    }
    std::error_code ec;
    if (!std::getenv("FACE_BENCH_KEEP")) fs::remove_all(root, ec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "people") return people_page();
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 50000};
  std::printf("%zu named people x %zu faces; unnamed faces of %zu floats\n", SUBJECTS, REFS_PER_SUBJECT, DIM);
  std::printf("%-26s %7s | %9s %10s %10s | %s\n", "command", "unnamed", "median s", "peak MiB", "growth MiB",
              "reply");
  std::fflush(stdout);
  for (const size_t n : sizes) {
    char tmpl[] = "/tmp/tessiva_face_review_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    const std::string raw = (root / "unnamed.f32").string();
    {
      // Built in a child, so the parent stays small for the children it forks.
      const pid_t pid = fork();
      if (pid == 0) {
        build_library(root, n, raw);
        _exit(0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    const Figures idle = measure(root, "face_review_queue", 0);
    Figures clustering;
    for (const char* command : {"face_review_queue", "cluster_unassigned_faces"}) {
      const Figures f = measure(root, command, 3);
      std::printf("%-26s %7zu | %9.3f %10.0f %10.0f | %zu bytes\n", command, n, f.seconds, f.peak_kib / 1024.0,
                  (f.peak_kib - idle.peak_kib) / 1024.0, f.reply_bytes);
      std::fflush(stdout);
      if (std::string(command) == "cluster_unassigned_faces") clustering = f;
    }
    const PyFigures py = run_scipy(raw, n, 0.35f);
    if (py.seconds >= 0) {
      std::printf("%-26s %7zu | %9.3f %10s %10.0f | %ld clusters at 0.35, chunks of %zu\n", "scipy average linkage",
                  n, py.seconds, "", (py.peak_kib - py.base_kib) / 1024.0, py.clusters, core::vector::CLUSTER_CHUNK);
      std::printf("%-26s %7zu | %9.2fx  (the whole command against SciPy's linkage alone)\n",
                  "cluster_unassigned / scipy", n, clustering.seconds / py.seconds);
    } else {
      std::printf("%-26s %7zu | did not run\n", "scipy average linkage", n);
    }
    std::fflush(stdout);
    std::error_code ec;
    if (!std::getenv("FACE_BENCH_KEEP")) fs::remove_all(root, ec);
  }
  std::printf("growth: peak resident memory over an idle child that made the application state;\n"
              "scipy: growth over the loaded vectors\n");
  return 0;
}
