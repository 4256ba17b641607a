// Round trips of a trivial command through the loopback host: 10,000 calls of
// cancel_share from 8 concurrent keep-alive clients against the built
// `tessiva --serve` on a fresh data root. Prints the median and p99 latency.
// Then a command on a fresh connection while 2,000 clients trickle their
// request heads a byte a second, beside the same call with none open (the
// floor) and the 250 ms target.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <stop_token>
#include <string>
#include <vector>

#include "support/serve_process.h"
#include "support/temp_dir.h"

// Measures in two phases against one host process. First, threads sharing a ticket counter post
// over kept-open connections, and their samples are merged and sorted once all have joined. Then
// one routine of sequential calls, each on a new connection, runs twice: before the slow sockets
// exist and while a background thread feeds them. Both phases add to the same failure count, which
// alone decides the exit code after a successful start.
int main() {
  constexpr int CLIENTS = 8;
  constexpr int CALLS = 10000;
  constexpr int WARMUP_PER_CLIENT = 50;

  // Declared before the host, so it is destroyed after it: the folder outlives the process using
  // it.
  tessiva::testing::TempDir xdg;
  tessiva::testing::ServeProcess host(xdg.path());
  if (!host.ok()) {
    std::fprintf(stderr, "loopback_bench: the host did not start\n");
    return 1;
  }

  // Tickets: fetch_add returns the old value, so 0 to 9999 each pay for one call. Each thread then
  // draws one ticket too many and stops, leaving the counter at 10008 with exactly 10000 samples.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  // One vector per thread, so samples are appended without a lock; they are read only after the
  // joins.
  std::vector<std::vector<double>> per_client(CLIENTS);
  std::vector<std::thread> threads;
  const auto wall_start = std::chrono::steady_clock::now();
  for (int c = 0; c < CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cl("127.0.0.1", host.port());
      cl.set_keep_alive(true);
      cl.set_tcp_nodelay(true);  // as browsers do; otherwise Nagle and delayed ACKs add ~40 ms
      const httplib::Headers h = {{"X-Tessiva-Token", host.token()}};
      // Opens the connection before timing starts, so no sample includes the connect.
      for (int i = 0; i < WARMUP_PER_CLIENT; ++i) cl.Post("/ipc/invoke/cancel_share", h, "{}", "application/json");
      while (next.fetch_add(1) < CALLS) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = cl.Post("/ipc/invoke/cancel_share", h, "{}", "application/json");
        const auto t1 = std::chrono::steady_clock::now();
        // A failed call is counted but its time still enters the samples.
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
  // Truncates to a rank: with 10000 samples, p99 is 0.99 * 9999 = 9899.01, so index 9899.
  auto pct = [&](double p) { return all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))]; };
  std::printf("loopback round trip, %d calls, %d clients\n", static_cast<int>(all.size()), CLIENTS);
  std::printf("  median %.1f us   p90 %.1f us   p99 %.1f us   max %.1f us\n", pct(0.5), pct(0.9), pct(0.99),
              all.back());
  std::printf("  throughput %.0f calls/s, failures %d\n", static_cast<double>(all.size()) / wall_s, failures.load());

  // ---- Commands beside slow request heads.
  constexpr int SLOW_CLIENTS = 2000;
  constexpr int FRESH_CALLS = 40;
  constexpr double TARGET_MS = 250;
  auto fresh_call_ms = [&] {
    std::vector<double> ms;
    for (int i = 0; i < FRESH_CALLS; ++i) {
      // A new client per call puts the connect inside the timed span.
      httplib::Client cl("127.0.0.1", host.port());
      cl.set_connection_timeout(60, 0);
      cl.set_read_timeout(60, 0);
      const auto t0 = std::chrono::steady_clock::now();
      auto res = cl.Post("/ipc/invoke/cancel_share", {{"X-Tessiva-Token", host.token()}}, "{}", "application/json");
      const auto t1 = std::chrono::steady_clock::now();
      if (!res || res->body != R"({"ok":null})") ++failures;
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  };
  const std::vector<double> floor_ms = fresh_call_ms();

  std::vector<int> slow;
  for (int i = 0; i < SLOW_CLIENTS; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(host.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The first failed connect ends the loop; the run continues with the sockets already open, and
    // the printed count is theirs.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "loopback_bench: slow client %d could not connect\n", i);
      if (fd >= 0) ::close(fd);
      break;
    }
    // No blank line ends this head, so the request stays incomplete and each later X only
    // lengthens the header value.
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    (void)!::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Reads the vector without a lock, so it must not change until the join.
  std::jthread trickle([&slow](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (int fd : slow) (void)!::send(fd, "X", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  const std::vector<double> slow_ms = fresh_call_ms();
  // Stop and join come before the closes, otherwise the thread could send on closed descriptors.
  trickle.request_stop();
  trickle.join();
  for (int fd : slow) ::close(fd);

  auto at = [](const std::vector<double>& v, double p) { return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]; };
  std::printf("command on a fresh connection, %d calls (ms)\n", FRESH_CALLS);
  std::printf("  no slow clients (floor):      median %.2f   p95 %.2f   max %.2f\n", at(floor_ms, 0.5), at(floor_ms, 0.95),
              floor_ms.back());
  // The verdict uses the slowest call, not p95, and a miss leaves the exit code alone.
  std::printf("  %zu clients trickling heads: median %.2f   p95 %.2f   max %.2f   target <= %.0f: %s\n", slow.size(),
              at(slow_ms, 0.5), at(slow_ms, 0.95), slow_ms.back(), TARGET_MS,
              slow_ms.back() <= TARGET_MS ? "met" : "missed");
  return failures.load() == 0 ? 0 : 1;
}
