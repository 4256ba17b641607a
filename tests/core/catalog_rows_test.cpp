// Tag enumerations and the aliased column list.
#include <gtest/gtest.h>

#include "core/catalog.h"

using namespace tessiva;
using namespace tessiva::core;

// Checks how stored tag texts become enumerations and how the media columns are listed under the
// alias m. Known kinds must survive the trip through parse_media_kind and back through to_text,
// while an unknown, differently capitalised or empty text gives an error that quotes it.
TEST(CatalogTags, UnknownTextsAreErrorsNotDefaults) {
  struct Case {
    const char* text;
    const char* want_error;
  };
  const Case kinds[] = {{"image", nullptr},
                        {"video", nullptr},
                        {"audio", nullptr},
                        {"Image", "unknown kind tag: Image"},
                        {"", "unknown kind tag: "}};
  for (auto& c : kinds) {
    SCOPED_TRACE(c.text);
    auto r = parse_media_kind(c.text);
    if (c.want_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want_error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_STREQ(to_text(*r), c.text);
    }
  }
  EXPECT_EQ(parse_media_status("Done").error().text(), "unknown status tag: Done");
  EXPECT_EQ(parse_media_source("remote").error().text(), "unknown source tag: remote");
  EXPECT_EQ(parse_embed_kind("pet").error().text(), "unknown embed_kind tag: pet");
}

TEST(CatalogTags, AliasedColumnListKeepsOrder) {
  auto s = media_column_list_aliased();
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(s.rfind("m.id, m.source, m.kind, ", 0), 0u);
  EXPECT_NE(s.find("m.error, m.updated_unix"), std::string::npos);
  // A doubled alias would mean that a column had been prefixed twice.
  EXPECT_EQ(s.find("m.m."), std::string::npos);
}
