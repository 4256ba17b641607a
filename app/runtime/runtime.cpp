// Growing thread pools for command tasks, blocking work and the serial lane.
#include "app/runtime/runtime.h"

#include <cstdio>
#include <exception>

#include "app/base/applog.h"

namespace tessiva::app {

namespace {
constexpr size_t MAX_COMMAND_THREADS = 64;
constexpr size_t MAX_BLOCKING_THREADS = 32;
}  // namespace

TaskPool::TaskPool(std::string name, size_t max_threads) : name_(std::move(name)), max_threads_(max_threads) {}

TaskPool::~TaskPool() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  cv_.notify_all();
  // jthreads join as they go out of scope here.
}

void TaskPool::submit(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  if (idle_ < queue_.size() && threads_.size() < max_threads_ && !stopping_) {
    threads_.emplace_back([this] { worker_loop(); });
  }
  cv_.notify_one();
}

size_t TaskPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A task's failure must never take the pool down with it.
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: task failed: %s\n", name_.c_str(), e.what());
      applog::append_line(name_ + ": task failed: " + e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: task failed\n", name_.c_str());
    }
    lock.lock();
  }
}

Runtime::Runtime()
    : commands_("commands", MAX_COMMAND_THREADS), blocking_("blocking", MAX_BLOCKING_THREADS), sync_lane_("sync", 1) {}

}  // namespace tessiva::app
