// Engine start time: from the start call to both servers healthy, with a
// llama-server stand-in that is ready at once. Prints the median of 10 starts
// (target: 400 ms or less).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/engine/engine.h"

namespace fs = std::filesystem;
using namespace tessiva::app;

int main() {
  char tmpl[] = "/tmp/tessiva_engine_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const char* n : {"embed-v1.bin", "vision-lo-v1.bin", "vision-lo-proj-v1.bin"}) std::ofstream(dir / n) << "x";
  ::unsetenv("LLAMA_STANDIN_DEVICE");
  ::unsetenv("LLAMA_STANDIN_LOAD_MS");
  ::unsetenv("LLAMA_STANDIN_FAIL");
  const std::string exe = std::string(TESSIVA_STANDIN_DIR) + "/llama-server";
  constexpr int kStarts = 10;
  std::vector<double> ms;
  for (int i = 0; i < kStarts; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto engine = start_engine_servers(exe, dir, [](const std::string&) {});
    const auto t1 = std::chrono::steady_clock::now();
    if (!engine) {
      std::fprintf(stderr, "start failed: %s\n", engine.error().text().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = (ms[kStarts / 2 - 1] + ms[kStarts / 2]) / 2;
  std::printf(
      "engine start to both servers healthy: median %.1f ms over %d starts (min %.1f, max %.1f; target <= 400 ms)\n",
      median, kStarts, ms.front(), ms.back());
  fs::remove_all(dir);
  return 0;
}
