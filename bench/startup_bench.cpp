// Start-up time of the native window: from spawning a fresh process to the
// main page's load-finished, median of 10 runs. The process is this program in
// its child role, which does what the application does up to that point:
// builds the context on its own thread, opens the display, creates the window
// host and loads the embedded page. Without a display it re-runs itself under
// xvfb-run.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/config/context.h"
#include "app/platform/window_gtk.h"

extern char** environ;

namespace {

constexpr int RUNS = 10;
constexpr const char* CHILD_FLAG = "--child";

int child(const char* data_root) {
  using namespace tessiva;
  config::AppContext ctx = config::build_app_context_on_thread();
  if (!platform::open_display()) {
    std::fprintf(stderr, "startup_bench: no display\n");
    return 2;
  }
  platform::EventBus events;
  platform::WindowHostOptions opt;
  opt.context = &ctx;
  opt.data_root = data_root;
  opt.events = &events;
  opt.invoke = [](const std::string&, const std::string&, const std::string&,
                  std::function<void(platform::InvokeReply)> reply) {
    reply({true, "null"});
  };
  platform::WindowHost* raw = nullptr;
  opt.on_load_finished = [&raw](const std::string& label) {
    if (label != "main") return;
    std::printf("loaded\n");
    std::fflush(stdout);
    raw->quit();
  };
  auto host = platform::WindowHost::create(std::move(opt));
  if (!host) return 3;
  raw = host->get();
  (*host)->open_main();
  (*host)->run();
  return 0;
}

// Spawns one child and returns the milliseconds until it reports the page loaded.
double one_run(const std::string& self, const std::string& data_root) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(CHILD_FLAG),
                             const_cast<char*>(data_root.c_str()), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string out;
  char buf[256];
  ssize_t n;
  double ms = -1;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    if (out.find("loaded\n") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], CHILD_FLAG) == 0) return child(argv[2]);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) {
    std::printf("startup_bench: no display; running under xvfb-run\n");
    std::fflush(stdout);
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", self.c_str(), nullptr);
    std::perror("startup_bench: xvfb-run");
    return 1;
  }
  char tmpl[] = "/tmp/tessiva-startup-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = std::string(tmpl) + "/data";
  std::filesystem::create_directories(root);
  setenv("XDG_CACHE_HOME", (std::string(tmpl) + "/cache").c_str(), 1);
  // One warm-up run fills the web view's caches as a second launch would find them.
  double warm = one_run(self, root);
  std::vector<double> times;
  for (int i = 0; i < RUNS; ++i) {
    double ms = one_run(self, root);
    if (ms < 0) {
      std::fprintf(stderr, "startup_bench: run %d failed\n", i + 1);
      return 1;
    }
    times.push_back(ms);
  }
  std::filesystem::remove_all(tmpl);
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  double median = (sorted[RUNS / 2 - 1] + sorted[RUNS / 2]) / 2;
  std::printf("first launch (cold profile): %.0f ms\n", warm);
  std::printf(
      "process start to main page loaded, %d runs: median %.0f ms, min %.0f ms, max %.0f ms (target <= 1500 ms)\n",
      RUNS, median, sorted.front(), sorted.back());
  return 0;
}
