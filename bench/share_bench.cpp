// Share upload throughput: 50 files of 20 MB shared to the loopback share
// service stand-in (presign, 50 streamed uploads, finalize), beside `curl -T`
// of the same files to the same server in the same run. Each side runs three
// times, interleaved; the best run of each is printed with the ratio.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/share/share_upload.h"
#include "bench_util.h"
#include "support/temp_dir.h"
#include "standins/web/process.h"

namespace {

constexpr int FILES = 50;
constexpr size_t FILE_BYTES = 20'000'000;
constexpr int ROUNDS = 3;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One curl process PUTs every file to its own address, as an upload tool would.
bool curl_upload(const std::vector<std::string>& paths, const std::string& base, int round) {
  std::string cmd = "curl -s -f -H 'Expect:'";
  for (size_t i = 0; i < paths.size(); ++i) {
    cmd += " -o /dev/null -T '" + paths[i] + "' '" + base + "/upload/curl" + std::to_string(round) + "/" +
           std::to_string(i) + "'";
  }
  const int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace

int main() {
  tessiva::testing::TempDir dir;
  std::vector<std::string> paths;
  {
    std::string block(FILE_BYTES, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    for (int i = 0; i < FILES; ++i) {
      const std::string p = (dir.path() / ("photo" + std::to_string(i) + ".jpg")).string();
      block[0] = static_cast<char>(i);  // each file its own bytes
      std::ofstream(p, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
      paths.push_back(p);
    }
  }
  tessiva::testing::WebStandin web;
  if (!web.ok()) {
    std::fprintf(stderr, "share_bench: the web stand-in did not start\n");
    return 1;
  }

  const double mb = static_cast<double>(FILES) * static_cast<double>(FILE_BYTES) / 1e6;
  double best_ours = 0, best_curl = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    {
      tessiva::app::share::ShareRequest req;
      req.paths = paths;
      req.service_base = web.url();
      const auto t0 = std::chrono::steady_clock::now();
      auto out = tessiva::app::share::upload_bundle(std::move(req));
      const double s = seconds_since(t0);
      if (!out) {
        std::fprintf(stderr, "share_bench: share failed: %s\n", out.error().text().c_str());
        return 1;
      }
      best_ours = std::max(best_ours, mb / s);
      std::printf("round %d  share_bundle upload  %7.1f MB/s  (%.2f s)\n", round + 1, mb / s, s);
    }
    {
      const auto t0 = std::chrono::steady_clock::now();
      if (!curl_upload(paths, web.url(), round)) {
        std::fprintf(stderr, "share_bench: curl -T failed\n");
        return 1;
      }
      const double s = seconds_since(t0);
      best_curl = std::max(best_curl, mb / s);
      std::printf("round %d  curl -T               %7.1f MB/s  (%.2f s)\n", round + 1, mb / s, s);
    }
  }
  std::printf("%d files of %zu bytes to the loopback stand-in\n", FILES, FILE_BYTES);
  std::printf("  best: upload %.1f MB/s, curl -T %.1f MB/s, ratio %.2f (target >= 0.80)\n", best_ours, best_curl,
              best_ours / best_curl);
  return 0;
}
