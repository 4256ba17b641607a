// The engine process tests' fixture: a private temporary folder that is also
// the XDG data home, stand-in scripting variables set for the test alone, and
// embedding servers started from a stand-in and waited on until healthy.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/engine/server.h"
#include "app/platform/process.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/standins.h"
#include "support/temp_dir.h"

namespace enginetest {

namespace fs = std::filesystem;
using tessiva::testing::alive;
using tessiva::testing::eventually;
using tessiva::testing::nvidia_standin;
using tessiva::testing::read_file;
using tessiva::testing::standin;
using tessiva::testing::write_file;

// A private folder per test, used as XDG_DATA_HOME; stand-in scripting
// variables set through `env` are put back at the end.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    env_.set("XDG_DATA_HOME", dir_.string());
    model_ = dir_ / "model.bin";
    write_file(model_, "not a real model");
  }
  void TearDown() override { env_.restore(); }
  void env(const std::string& name, const std::string& value) { env_.set(name, value); }
  // The embedding server's argument list on `port`.
  std::vector<std::string> embed_args(uint16_t port) const {
    return {"-m", model_.string(), "--embedding", "--host", "127.0.0.1", "--port", std::to_string(port), "-c", "2048",
            "-b", "2048",          "-ub",         "2048",   "--pooling", "mean"};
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

 private:
  tessiva::testing::TempDir tmp_;
  tessiva::testing::ScopedEnv env_;
};

}  // namespace enginetest
