// Shared fixtures of the engine process tests: a private temporary folder (also
// the XDG data home), the stand-in paths, deadline waits and server starts.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/server.h"
#include "app/platform/process.h"

namespace enginetest {

namespace fs = std::filesystem;

inline std::string standin(const std::string& name) { return std::string(TESSIVA_STANDIN_DIR) + "/" + name; }
inline std::string nvidia_standin() { return std::string(TESSIVA_SOURCE_DIR) + "/tests/standins/nvidia-smi/nvidia-smi"; }

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Polls `cond` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Whether a pid names a live (not zombie) process.
inline bool alive(pid_t pid) {
  auto text = tessiva::platform::read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  auto close = text->rfind(')');
  return close != std::string::npos && close + 2 < text->size() && (*text)[close + 2] != 'Z';
}

// A private folder per test, used as XDG_DATA_HOME; stand-in scripting
// variables set through `env` are cleared again at the end.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessiva-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    model_ = dir_ / "model.bin";
    write_file(model_, "not a real model");
  }
  void TearDown() override {
    for (auto& name : env_set_) ::unsetenv(name.c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_set_.push_back(name);
  }
  // The embedding server's argument list on `port`.
  std::vector<std::string> embed_args(uint16_t port) const {
    return {"-m", model_.string(), "--embedding", "--host", "127.0.0.1", "--port", std::to_string(port),
            "-c", "2048", "-b", "2048", "-ub", "2048", "--pooling", "mean"};
  }
  // Starts the stand-in at `exe` as an embedding server and waits until healthy.
  tessiva::app::SpawnedServer start_server(const std::string& exe, pid_t group = -1) {
    auto port = tessiva::app::pick_free_port();
    EXPECT_TRUE(port);
    auto s = tessiva::app::spawn_llama_server(exe, embed_args(*port), group);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (!s) return {};
    auto h = tessiva::app::wait_healthy(*port, 20, &s->process);
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    return std::move(*s);
  }

  fs::path dir_;
  fs::path model_;
  std::vector<std::string> env_set_;
};

}  // namespace enginetest
