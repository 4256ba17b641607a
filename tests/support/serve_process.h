// Starts the built `tessiva --serve` with its own XDG_DATA_HOME, reads the ready
// line and stops the process with SIGTERM when dropped.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace tessiva::testing {

class ServeProcess {
 public:
  // Starts the host; `ok()` tells whether the ready line arrived in time.
  explicit ServeProcess(const std::filesystem::path& xdg_data_home, std::vector<std::string> extra_args = {},
                        std::vector<std::string> extra_env = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> args = {TESSIVA_BINARY, "--serve"};
    for (auto& a : extra_args) args.push_back(a);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("TESSIVA_TILE_URL=", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("XDG_DATA_HOME=" + xdg_data_home.string());
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_fd_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    const auto line = read_line(std::chrono::seconds(60));
    if (!line) return;
    ready_line_ = *line;
    std::smatch m;
    static const std::regex ready(R"(listening http://127\.0\.0\.1:([0-9]+)/ ([0-9a-f]{32}))");
    if (std::regex_match(ready_line_, m, ready)) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }

  ~ServeProcess() {
    stop();
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& ready_line() const { return ready_line_; }
  pid_t pid() const { return pid_; }
  // The next line the host printed after the ready line, within `deadline`.
  std::optional<std::string> next_line(std::chrono::milliseconds deadline) { return read_line(deadline); }

  // Sends SIGTERM and waits up to `deadline` for the exit; returns the exit
  // status as waitpid reports it, or none when it did not end in time (then it
  // is killed).
  std::optional<int> stop(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::nullopt;
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds deadline) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      const ssize_t n = ::read(out_fd_, &c, 1);
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string token_;
  std::string ready_line_;
};

}  // namespace tessiva::testing
