// Data-parallel loops of the compute code (vector scans, similarity matrices,
// scoring of many rows). Core only names the pool a loop runs on; the
// application owns the one pool of worker threads and hands it down, and code
// without a pool runs its loops on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace tessiva::core {

// A place to run the iterations of one loop side by side.
class WorkPool {
 public:
  virtual ~WorkPool() = default;
  // Threads that may work on one loop at once, the caller's included (>= 1).
  virtual size_t width() const = 0;
  // Calls body(i) once for every i < count, on the pool's threads and on the
  // calling thread, which takes part; returns when every call has returned.
  // An exception thrown by a call is thrown again here once every call has
  // ended (the first one, when several throw). Any thread, also from inside
  // a body.
  virtual void run(size_t count, const std::function<void(size_t)>& body) = 0;
};

// body(i) for every i < count: on `pool` when given, else in order on this
// thread. Any thread.
void parallel_for(WorkPool* pool, size_t count, const std::function<void(size_t)>& body);

// The threads a loop can count on: pool->width(), or 1 without a pool.
size_t pool_width(const WorkPool* pool);

}  // namespace tessiva::core
