// Waiting on conditions with a deadline, and whether a process still lives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/platform/process.h"

namespace tessiva::testing {

// Polls `cond` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Whether a pid names a live (not zombie) process.
inline bool alive(pid_t pid) {
  auto text = platform::read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  auto close = text->rfind(')');
  return close != std::string::npos && close + 2 < text->size() && (*text)[close + 2] != 'Z';
}

// Whether a process with this id still exists (a reaped child does not; a
// zombie still does).
inline bool process_exists(int pid) { return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace tessiva::testing
