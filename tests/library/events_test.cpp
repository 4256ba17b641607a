// Event emission: every listener hears a library event, and a bad name is refused.
#include "app/library/events.h"

#include <gtest/gtest.h>

#include "app/runtime/events.h"

namespace tessiva::app {
namespace {

TEST(EventEmit, ReachesEveryListenerAndRefusesBadNames) {
  platform::EventBus bus;
  std::vector<std::string> a, b;
  bus.subscribe([&](const platform::Event& e) { a.push_back(e.name + " " + e.payload_json); });
  bus.subscribe([&](const platform::Event& e) { b.push_back(e.name + " " + e.payload_json); });

  ASSERT_TRUE(emit_index_progress(bus, IndexProgress{250}).ok());
  auto bad = emit_event(bus, "bad name", "{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid event name: bad name");

  const std::vector<std::string> want = {R"(index:progress {"found":250})"};
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
}

}  // namespace
}  // namespace tessiva::app
