// Shared pieces of the shell command tests: a temporary data root with its
// catalog, rows made directly, and the web stand-in started per test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "core/catalog.h"
#include "core/identity.h"
#include "shell/temp_dir.h"

extern char** environ;

namespace tessiva::testing {

namespace fs = std::filesystem;

// A data root with a migrated catalog and an AppState over it.
struct Library {
  TempDir dir;
  std::shared_ptr<app::AppState> st;
  Library(app::AppHandle handle = {}) {
    st = app::make_app_state(dir.path(), std::move(handle));
    fs::create_directories(st->thumbs_dir);
    auto cat = core::Catalog::open(st->db_path.string());
    EXPECT_TRUE(cat.ok());
  }
  core::Catalog cat() {
    auto c = core::Catalog::open(st->db_path.string());
    if (!c) ADD_FAILURE() << c.error().text();
    return std::move(*c);
  }
  std::string db() const { return st->db_path.string(); }

  // Inserts a row for `path` (the file need not exist) with the given kind and
  // status; returns its id.
  std::string add_item(const std::string& path, core::MediaKind kind, core::MediaStatus status,
                       std::optional<int64_t> modified = std::nullopt) {
    core::MediaFile f;
    f.id = core::item_id_for_path(path);
    f.kind = kind;
    f.path = path;
    f.filename = fs::path(path).filename().string();
    f.bytes = 10;
    f.modified_unix = modified;
    auto c = cat();
    EXPECT_TRUE(c.insert_media(f, 1000).ok());
    EXPECT_TRUE(c.db().run("UPDATE media SET status = ?1 WHERE id = ?2", std::string(core::to_text(status)),
                           std::string_view(f.id)).ok());
    return f.id;
  }
};

// The web stand-in on a free loopback port, with extra environment entries.
class WebStandin {
 public:
  explicit WebStandin(std::vector<std::string> extra_env = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string prog = std::string(TESSIVA_STANDIN_DIR) + "/web";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> argv = {prog.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[128];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("listening ", 0) == 0) port_ = std::atoi(line.c_str() + 10);
  }
  ~WebStandin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  WebStandin(const WebStandin&) = delete;
  WebStandin& operator=(const WebStandin&) = delete;

  bool ok() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tessiva::testing
