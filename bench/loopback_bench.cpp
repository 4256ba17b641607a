// Round trips of a trivial command through the loopback host: 10,000 calls of
// cancel_share from 8 concurrent keep-alive clients against the built
// `tessiva --serve` on a fresh data root. Prints the median and p99 latency.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/serve_process.h"
#include "support/temp_dir.h"

int main() {
  constexpr int CLIENTS = 8;
  constexpr int CALLS = 10000;
  constexpr int WARMUP_PER_CLIENT = 50;

  tessiva::testing::TempDir xdg;
  tessiva::testing::ServeProcess host(xdg.path());
  if (!host.ok()) {
    std::fprintf(stderr, "loopback_bench: the host did not start\n");
    return 1;
  }

  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> per_client(CLIENTS);
  std::vector<std::thread> threads;
  const auto wall_start = std::chrono::steady_clock::now();
  for (int c = 0; c < CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cl("127.0.0.1", host.port());
      cl.set_keep_alive(true);
      cl.set_tcp_nodelay(true);  // as browsers do; otherwise Nagle and delayed ACKs add ~40 ms
      const httplib::Headers h = {{"X-Tessiva-Token", host.token()}};
      for (int i = 0; i < WARMUP_PER_CLIENT; ++i) cl.Post("/ipc/invoke/cancel_share", h, "{}", "application/json");
      while (next.fetch_add(1) < CALLS) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = cl.Post("/ipc/invoke/cancel_share", h, "{}", "application/json");
        const auto t1 = std::chrono::steady_clock::now();
        if (!res || res->status != 200 || res->body != R"({"ok":null})") ++failures;
        per_client[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  std::vector<double> all;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))]; };
  std::printf("loopback round trip, %d calls, %d clients\n", static_cast<int>(all.size()), CLIENTS);
  std::printf("  median %.1f us   p90 %.1f us   p99 %.1f us   max %.1f us\n", pct(0.5), pct(0.9), pct(0.99),
              all.back());
  std::printf("  throughput %.0f calls/s, failures %d\n", static_cast<double>(all.size()) / wall_s, failures.load());
  return failures.load() == 0 ? 0 : 1;
}
