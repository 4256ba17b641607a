// Event names: what the bus accepts as a name.
#include "app/base/event_name.h"

#include <gtest/gtest.h>

namespace tessiva::app {
namespace {

TEST(EventName, Rules) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"index:progress", true},
      {"enrich:videofaces", true},
      {"a-b/c_d:9", true},
      {"\xC3\xA9v\xC3\xA9nement:fin", true},  // letters of another script
      {"", false},
      {"has space", false},
      {"dot.name", false},
      {"quote\"", false},
      {"new\nline", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_event_name(c.name), c.want);
  }
}

}  // namespace
}  // namespace tessiva::app
