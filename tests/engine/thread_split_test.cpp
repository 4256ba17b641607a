// The split of the machine's cores between the AI programs.
#include "app/engine/thread_split.h"

#include <gtest/gtest.h>

namespace tessiva::app {
namespace {

TEST(ThreadSplit, EachMachineGetsItsRow) {
  struct Case {
    unsigned cores;
    ThreadSplit want;
  };
  const Case cases[] = {
      // Below four cores each program still needs one thread.
      {0, {1, 1, 1, 1, 1}},
      {1, {1, 1, 1, 1, 1}},
      {3, {3, 1, 1, 1, 1}},
      {4, {4, 1, 1, 1, 1}},
      // Between rows the spare cores go to vision.
      {5, {5, 2, 1, 1, 1}},
      {8, {8, 4, 1, 2, 1}},
      {10, {10, 6, 1, 2, 1}},
      {16, {16, 8, 2, 4, 2}},
      {64, {64, 54, 2, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores);
    const ThreadSplit got = thread_split(c.cores);
    EXPECT_EQ(got.cores, c.want.cores);
    EXPECT_EQ(got.vision, c.want.vision);
    EXPECT_EQ(got.embed, c.want.embed);
    EXPECT_EQ(got.whisper, c.want.whisper);
    EXPECT_EQ(got.onnx, c.want.onnx);
  }
}

TEST(ThreadSplit, NeverMoreThreadsThanCoresFromFourOnAndVisionGetsMost) {
  for (unsigned cores = 4; cores <= 128; ++cores) {
    SCOPED_TRACE(cores);
    const ThreadSplit s = thread_split(cores);
    EXPECT_LE(s.vision + s.embed + s.whisper + s.onnx, cores);
    EXPECT_GE(s.embed, 1u);
    EXPECT_GE(s.whisper, 1u);
    EXPECT_GE(s.onnx, 1u);
    EXPECT_GE(s.vision, s.whisper);
    EXPECT_GE(s.whisper, s.embed);
  }
}

}  // namespace
}  // namespace tessiva::app
