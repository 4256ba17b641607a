// Indexing speed against the file system's own pace: builds a tree of 100,000
// empty photos in 1,000 folders, times `find` over it, then the walk plus ingest
// of a first index and of a re-index with nothing changed, and prints the
// figures with the process's peak memory.
//   catalog_ingest_bench [files] [folders]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "core/catalog.h"
#include "core/identity.h"

using namespace tessiva::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peak_rss_mib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

double cpu_seconds(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of one find over the tree.
std::pair<double, double> time_find(const std::string& tree) {
  std::string cmd = "find '" + tree + "' -type f -printf '%s %T@\\n' >/dev/null";
  double c0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  return {seconds_since(t0), cpu_seconds(RUSAGE_CHILDREN) - c0};
}

struct Run {
  double scan_s, ingest_s, cpu_s;
  size_t found;
  IngestSummary summary;
};

Run index_once(Catalog& cat, const std::string& tree) {
  Run r{};
  double c0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  auto files = scan_folder(tree);
  r.scan_s = seconds_since(t0);
  r.found = files->size();
  auto t1 = Clock::now();
  auto s = cat.ingest_files(*files, 1700000000);
  r.ingest_s = seconds_since(t1);
  if (!s) {
    std::fprintf(stderr, "ingest failed: %s\n", s.error().text().c_str());
    std::exit(1);
  }
  r.summary = *s;
  r.cpu_s = cpu_seconds(RUSAGE_SELF) - c0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int n_files = argc > 1 ? std::atoi(argv[1]) : 100000;
  int n_folders = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string base = (fs::temp_directory_path() / "tessiva_ingest_bench_XXXXXX").string();
  if (!mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string tree = base + "/library";

  auto t0 = Clock::now();
  for (int d = 0; d < n_folders; ++d)
    fs::create_directories(tree + "/album" + std::to_string(d % 50) + "/day" + std::to_string(d));
  for (int i = 0; i < n_files; ++i) {
    int d = i % n_folders;
    std::ofstream(tree + "/album" + std::to_string(d % 50) + "/day" + std::to_string(d) + "/img_" + std::to_string(i) +
                  ".jpg");
  }
  std::printf("tree: %d files in %d folders, made in %.2f s\n", n_files, n_folders, seconds_since(t0));

  // Warm the cache once so find and the walk see the same state.
  time_find(tree);
  auto [find_s, find_cpu_s] = time_find(tree);

  auto cat = Catalog::open(base + "/catalog.db");
  if (!cat) {
    std::fprintf(stderr, "open failed: %s\n", cat.error().text().c_str());
    return 1;
  }
  Run first = index_once(*cat, tree);
  Run again = index_once(*cat, tree);
  double first_s = first.scan_s + first.ingest_s;
  double again_s = again.scan_s + again.ingest_s;

  std::printf("find -printf:        %.3f s wall, %.3f s CPU\n", find_s, find_cpu_s);
  std::printf("first index:         %.3f s wall (walk %.3f + ingest %.3f), %.3f s CPU; %zu found, %llu added\n",
              first_s, first.scan_s, first.ingest_s, first.cpu_s, first.found, (unsigned long long)first.summary.added);
  std::printf("                     = %.1fx find wall, %.1fx find CPU (target <= 8x)\n", first_s / find_s,
              first.cpu_s / find_cpu_s);
  std::printf("re-index, unchanged: %.3f s wall (walk %.3f + ingest %.3f), %.3f s CPU; %llu added\n", again_s,
              again.scan_s, again.ingest_s, again.cpu_s, (unsigned long long)again.summary.added);
  std::printf("                     = %.1fx find wall, %.1fx find CPU (target <= 3x)\n", again_s / find_s,
              again.cpu_s / find_cpu_s);
  std::printf("peak RSS:            %.1f MiB\n", peak_rss_mib());

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
