// Face clustering speed and memory: vector::cluster on 1,000 and 5,000 random
// 512-dimensional unit vectors, beside SciPy's average linkage (pdist cosine +
// linkage + fcluster at the same cut) on the very same vectors.
//
// Each measurement runs in a child process so its peak resident memory is its
// own. Cases: uniform random vectors at the face threshold 0.35 (almost nothing
// merges), grouped vectors at 0.35 (many merges), and uniform vectors with a
// threshold of -1 (every item merges: the whole dendrogram, as SciPy always builds).
// The similarity matrix is filled on a compute pool of one thread per core, as
// in the application.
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
#include <thread>
#include <vector>

#include "app/runtime/runtime.h"
#include "bench/scipy_linkage.h"
#include "core/cluster.h"

using tessiva::core::vector::Labelled;

namespace {

constexpr size_t kDim = 512;

std::vector<Labelled> make_vectors(size_t n, bool grouped, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(grouped ? n / 20 : 0, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& x : c) x = g(rng);
  std::vector<Labelled> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(kDim);
    if (grouped) {
      const auto& c = centres[rng() % centres.size()];
      for (size_t k = 0; k < kDim; ++k) v[k] = c[k] + 0.9f * g(rng);
    } else {
      for (auto& x : v) x = g(rng);
    }
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    const float inv = float(1.0 / std::sqrt(norm));
    for (auto& x : v) x *= inv;
    char id[17];
    std::snprintf(id, sizeof id, "%016zx", i);
    out.push_back({id, std::move(v)});
  }
  return out;
}

struct Figures {
  double seconds = 0;
  long peak_kib = 0;
  long clusters = 0;
};

// Runs `body` in a child; the child writes "seconds clusters" to a pipe.
template <class F>
Figures in_child(F body) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto [secs, clusters] = body();
    dprintf(fds[1], "%.6f %ld\n", secs, clusters);
    _exit(0);
  }
  close(fds[1]);
  char buf[128] = {};
  ssize_t got = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Figures f;
  if (got > 0) std::sscanf(buf, "%lf %ld", &f.seconds, &f.clusters);
  f.peak_kib = ru.ru_maxrss;
  return f;
}

// Writes the vectors as raw little-endian float32 rows.
void write_raw(const std::vector<Labelled>& items, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& it : items) out.write(reinterpret_cast<const char*>(it.vec.data()), kDim * sizeof(float));
}

using bench::PyFigures;

PyFigures run_scipy(const std::string& raw, size_t n, float threshold) {
  return bench::run_scipy_linkage(raw, n, kDim, threshold);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tessiva_cluster_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  struct Case {
    const char* name;
    size_t n;
    bool grouped;
    float threshold;
  };
  const Case cases[] = {
      {"uniform, t=0.35", 1000, false, 0.35f},
      {"uniform, t=0.35", 5000, false, 0.35f},
      {"grouped, t=0.35", 1000, true, 0.35f},
      {"grouped, t=0.35", 5000, true, 0.35f},
      {"uniform, t=-1 (all merge)", 1000, false, -1.0f},
      {"uniform, t=-1 (all merge)", 5000, false, -1.0f},
  };
  std::printf("%-28s %6s | %10s %12s %9s | %10s %12s %9s\n", "case", "n", "ours s", "ours MiB", "clusters", "scipy s",
              "scipy MiB", "clusters");
  for (const auto& c : cases) {
    // The input alone, to tell the clustering's own memory from the vectors'.
    Figures base = in_child([&] {
      auto items = make_vectors(c.n, c.grouped, 42);
      return std::pair<double, long>{0.0, long(items.size())};
    });
    Figures ours = in_child([&] {
      auto items = make_vectors(c.n, c.grouped, 42);
      tessiva::app::ComputePool pool(std::max(1u, std::thread::hardware_concurrency()));
      auto t0 = std::chrono::steady_clock::now();
      auto clusters = tessiva::core::vector::cluster(items, c.threshold, &pool);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return std::pair<double, long>{secs, long(clusters.size())};
    });
    const std::string raw = dir + "/vectors.f32";
    write_raw(make_vectors(c.n, c.grouped, 42), raw);
    PyFigures py = run_scipy(raw, c.n, c.threshold);
    std::filesystem::remove(raw);
    std::printf("%-28s %6zu | %10.3f %5.0f (+%4.0f) %9ld | %10.3f %5.0f (+%4.0f) %9ld\n", c.name, c.n, ours.seconds,
                ours.peak_kib / 1024.0, (ours.peak_kib - base.peak_kib) / 1024.0, ours.clusters, py.seconds,
                py.peak_kib / 1024.0, (py.peak_kib - py.base_kib) / 1024.0, py.clusters);
    std::fflush(stdout);
  }
  std::printf("MiB: peak resident memory of the process (+ growth over the loaded input)\n");
  std::filesystem::remove_all(dir);
  return 0;
}
