// The compute pool: every iteration runs exactly once, the caller waits for
// all of them, failures come back to the caller, and loops may run side by
// side or inside one another without waiting on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/runtime/runtime.h"
#include "core/parallel.h"

using tessiva::app::ComputePool;
using tessiva::core::parallel_for;
using tessiva::core::WorkPool;

namespace {

// How many times each index ran.
std::vector<int> run_counts(WorkPool* pool, size_t count) {
  std::vector<std::atomic<int>> hits(count);
  parallel_for(pool, count, [&](size_t i) { hits[i].fetch_add(1); });
  std::vector<int> out;
  for (auto& h : hits) out.push_back(h.load());
  return out;
}

}  // namespace

TEST(ComputePool, EveryIterationRunsOnceWhateverTheWidth) {
  for (size_t width : {1, 2, 4, 9}) {
    ComputePool pool(width);
    EXPECT_EQ(pool.width(), width);
    for (size_t count : {0, 1, 2, 7, 1000}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", count " + std::to_string(count));
      EXPECT_EQ(run_counts(&pool, count), std::vector<int>(count, 1));
    }
  }
}

TEST(ComputePool, WithoutAPoolTheLoopRunsHereInOrder) {
  std::vector<size_t> order;
  const auto here = std::this_thread::get_id();
  bool elsewhere = false;
  parallel_for(nullptr, 5, [&](size_t i) {
    order.push_back(i);
    elsewhere = elsewhere || std::this_thread::get_id() != here;
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(tessiva::core::pool_width(nullptr), 1u);
}

TEST(ComputePool, TheHelpersTakePart) {
  ComputePool pool(4);
  // Each iteration waits until a second thread has joined the loop: without
  // helpers it would never end, so the test would time out, not pass.
  std::atomic<int> inside{0};
  parallel_for(&pool, 2, [&](size_t) {
    inside.fetch_add(1);
    while (inside.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(inside.load(), 2);
}

TEST(ComputePool, AFailureReachesTheCallerAfterEveryIterationEnded) {
  ComputePool pool(4);
  std::atomic<int> finished{0};
  try {
    parallel_for(&pool, 200, [&](size_t i) {
      if (i % 50 == 7) throw std::runtime_error("iteration failed");
      finished.fetch_add(1);
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "iteration failed");
  }
  // No iteration is still running once the caller sees the failure.
  EXPECT_EQ(finished.load(), 196);
  // The pool still works afterwards.
  EXPECT_EQ(run_counts(&pool, 64), std::vector<int>(64, 1));
}

TEST(ComputePool, LoopsSideBySideAndInsideOneAnother) {
  ComputePool pool(3);
  constexpr size_t CALLERS = 6, OUTER = 20, INNER = 50;
  std::vector<std::atomic<int>> hits(CALLERS * OUTER * INNER);
  {
    std::vector<std::jthread> callers;
    for (size_t c = 0; c < CALLERS; ++c)
      callers.emplace_back([&, c] {
        parallel_for(&pool, OUTER, [&](size_t o) {
          parallel_for(&pool, INNER, [&](size_t i) { hits[(c * OUTER + o) * INNER + i].fetch_add(1); });
        });
      });
  }
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "at " << i;
}

