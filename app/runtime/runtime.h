// The back end's threads: one pool that runs command tasks, one for blocking
// work (decoding, child programs, downloads, engine start), one serial lane
// for the synchronous commands, which run one after another as they always
// have, and the compute pool on which data-parallel loops (vector scans,
// similarity matrices) share out their iterations. Long waits go to the
// blocking pool so they never starve command replies.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/parallel.h"
#include "core/result.h"

namespace tessiva::app {

// A pool that starts a thread whenever a task arrives and none is idle, up to
// `max_threads`; threads then stay for the pool's life. Tasks own their inputs.
// Any thread may submit; the destructor finishes queued tasks and joins.
class TaskPool {
 public:
  TaskPool(std::string name, size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `fn`; never blocks on the task itself. Any thread.
  void submit(std::function<void()> fn);

  // Runs `fn` on this pool and returns its future. Any thread.
  template <class F>
  auto run(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    submit([task] { (*task)(); });
    return fut;
  }

  size_t thread_count() const;

 private:
  void worker_loop();

  std::string name_;
  size_t max_threads_;
  mutable std::mutex mu_;  // guards queue_, idle_, stopping_, threads_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// The threads of the compute code's loops: a fixed set started with the pool,
// one per core besides the thread that calls run(), which takes part. Several
// loops may run at once (each caller works on its own loop, and idle threads
// help the oldest one), so a loop never waits for a thread. Nothing here
// blocks but on the loop's own iterations. Any thread; the destructor joins.
class ComputePool : public core::WorkPool {
 public:
  // `width`: threads working on one loop, the caller's included (at least 1).
  explicit ComputePool(size_t width);
  ~ComputePool() override;
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  size_t width() const override { return helpers_.size() + 1; }
  void run(size_t count, const std::function<void(size_t)>& body) override;

 private:
  struct Loop;
  void helper_loop();

  std::mutex mu_;  // guards loops_, stopping_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Loop>> loops_;  // oldest first; those with iterations left to hand out
  bool stopping_ = false;
  std::vector<std::jthread> helpers_;
};

// The process's execution places. Created by setup_app, owned by AppState.
class Runtime {
 public:
  Runtime();
  // Command tasks: one per asynchronous command invocation.
  TaskPool& commands() { return commands_; }
  // Blocking work of commands and tasks.
  TaskPool& blocking() { return blocking_; }
  // The synchronous commands, one at a time in arrival order.
  TaskPool& sync_lane() { return sync_lane_; }
  // The data-parallel loops of the compute code, one thread per core.
  ComputePool& compute() { return compute_; }

 private:
  // Declared first, so it is destroyed last: tasks still finishing in the
  // other pools may run loops on it.
  ComputePool compute_;
  TaskPool commands_;
  TaskPool blocking_;
  TaskPool sync_lane_;
};

template <class T>
struct ResultOf {
  using type = Result<T>;
};
template <class T>
struct ResultOf<Result<T>> {
  using type = Result<T>;
};

// Runs `fn` on the blocking pool and waits for its result: what `fn` returns
// (T or Result<T>) as a Result<T>. An exception thrown there becomes the error
// "<what> task failed: <reason>", so a task can never take its caller down.
// For command tasks that must do blocking work; never call it from a
// blocking-pool thread.
template <class F>
auto run_blocking(Runtime& rt, std::string_view what, F fn) -> typename ResultOf<std::invoke_result_t<F>>::type {
  using Out = typename ResultOf<std::invoke_result_t<F>>::type;
  auto fut = rt.blocking().run([fn = std::move(fn), what = std::string(what)]() mutable -> Out {
    try {
      return fn();
    } catch (const std::exception& e) {
      return Error::message(what + " task failed: " + e.what());
    } catch (...) {
      return Error::message(what + " task failed");
    }
  });
  return fut.get();
}

}  // namespace tessiva::app
