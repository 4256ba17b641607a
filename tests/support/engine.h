// Shared pieces of the engine tests: the stand-ins' paths, the web stand-in as
// a child process with the model bytes it serves, an event recorder, the
// stand-ins' request records, and the environment the stand-ins read.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/host.h"
#include "app/runtime/app_state.h"
#include "standins/web/model_content.h"
#include "standins/web/process.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/standins.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tessiva::testing {

namespace fs = std::filesystem;
inline constexpr uint64_t MiB = 1024 * 1024;

// Every event sent on a bus, in order.
class EventLog {
 public:
  explicit EventLog(platform::EventBus& bus) : bus_(bus) {
    id_ = bus.subscribe([this](const platform::Event& e) {
      std::lock_guard lock(mu_);
      events_.emplace_back(e.name, e.payload_json);
      cv_.notify_all();
    });
  }
  ~EventLog() { bus_.unsubscribe(id_); }
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> payloads(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& [n, p] : all())
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  platform::EventBus& bus_;
  uint64_t id_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Lines of a JSON-lines record file.
inline std::vector<nlohmann::json> read_records(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

// Whether `path` holds exactly the stand-in's content of `name` with `size` bytes.
inline ::testing::AssertionResult same_as_served(const fs::path& path, const std::string& name, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << path << " is missing";
  std::error_code ec;
  const auto actual = fs::file_size(path, ec);
  if (actual != size) return ::testing::AssertionFailure() << path << " has " << actual << " bytes, want " << size;
  std::vector<char> got(1 << 20), want(1 << 20);
  for (uint64_t off = 0; off < size; off += got.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(got.size(), size - off));
    in.read(got.data(), static_cast<std::streamsize>(n));
    webstandin::model_bytes(name, off, n, want.data());
    if (std::memcmp(got.data(), want.data(), n) != 0)
      return ::testing::AssertionFailure() << path << " differs within bytes " << off << ".." << off + n;
  }
  return ::testing::AssertionSuccess();
}

// Writes the first `len` bytes of the stand-in's `name` to `path`.
inline void write_served_prefix(const fs::path& path, const std::string& name, uint64_t len) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << webstandin::model_bytes(name, 0, static_cast<size_t>(len));
}

}  // namespace tessiva::testing
