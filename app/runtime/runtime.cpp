// Growing thread pools for command tasks, blocking work and the serial lane,
// and the fixed pool of the compute loops.
#include "app/runtime/runtime.h"

#include <algorithm>
#include <atomic>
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

// One loop: its iterations are handed out by `next`; `done` counts those
// finished, and the caller waits for all of them.
struct ComputePool::Loop {
  Loop(const std::function<void(size_t)>& b, size_t n) : body(b), count(n) {}
  const std::function<void(size_t)>& body;  // the caller's, alive until run() returns
  const size_t count;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;  // guards error; taken to wake the caller
  std::condition_variable finished;
  std::exception_ptr error;

  // Takes iterations until none are left. An iteration that throws still
  // counts as done, so the caller never waits forever.
  void work() {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!error) error = std::current_exception();
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        std::lock_guard lock(mu);
        finished.notify_all();
      }
    }
  }
};

ComputePool::ComputePool(size_t width) {
  const size_t helpers = std::max<size_t>(width, 1) - 1;
  helpers_.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) helpers_.emplace_back([this] { helper_loop(); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The helpers join as they go out of scope.
}

void ComputePool::run(size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  auto loop = std::make_shared<Loop>(body, count);
  if (count > 1 && !helpers_.empty()) {
    {
      std::lock_guard lock(mu_);
      loops_.push_back(loop);
    }
    cv_.notify_all();
  }
  loop->work();
  {
    std::lock_guard lock(mu_);
    std::erase(loops_, loop);
  }
  std::unique_lock lock(loop->mu);
  loop->finished.wait(lock, [&] { return loop->done.load(std::memory_order_acquire) == count; });
  if (loop->error) std::rethrow_exception(loop->error);
}

void ComputePool::helper_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !loops_.empty(); });
    if (stopping_) return;
    auto loop = loops_.front();
    if (loop->next.load(std::memory_order_relaxed) >= loop->count) {
      // Every iteration is handed out; its caller waits for the rest.
      loops_.pop_front();
      continue;
    }
    lock.unlock();
    loop->work();
    lock.lock();
  }
}

Runtime::Runtime()
    : compute_(std::max<size_t>(1, std::thread::hardware_concurrency())),
      commands_("commands", MAX_COMMAND_THREADS),
      blocking_("blocking", MAX_BLOCKING_THREADS),
      sync_lane_("sync", 1) {}

}  // namespace tessiva::app
