// The JSON writer: number forms, string escapes and container punctuation.
#include "app/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace tessiva::app {
namespace {

struct F32Case {
  const char* name;
  float in;
  const char* want;
};

TEST(JsonWriterNumbers, Float32ShortestForm) {
  const F32Case cases[] = {
      {"tenth stays short", 0.1f, "0.1"},   {"quarter", 0.25f, "0.25"},
      {"integral keeps .0", 12.0f, "12.0"}, {"zero", 0.0f, "0.0"},
      {"negative zero", -0.0f, "-0.0"},     {"negative", -3.5f, "-3.5"},
      {"third", 1.0f / 3.0f, "0.33333334"}, {"small plain", 0.00001f, "0.00001"},
      {"tiny scientific", 1e-7f, "1e-7"},   {"large plain", 1e12f, "1000000000000.0"},
      {"large scientific", 1e14f, "1e14"},  {"max float", std::numeric_limits<float>::max(), "3.4028235e38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_f32(c.in), c.want);
    // Whatever the layout, the text reads back to the same 32-bit value.
    EXPECT_EQ(static_cast<float>(std::stod(c.want)), c.in);
  }
}

struct F64Case {
  const char* name;
  double in;
  const char* want;
};

TEST(JsonWriterNumbers, Float64ShortestForm) {
  const F64Case cases[] = {
      {"tenth", 0.1, "0.1"},
      {"integral keeps .0", 12.0, "12.0"},
      {"latitude", 48.858222, "48.858222"},
      {"widest plain integral", 1e15, "1000000000000000.0"},
      {"scientific above", 1e16, "1e16"},
      {"scientific with fraction", 1.5e21, "1.5e21"},
      {"small plain", 0.0001, "0.0001"},
      {"small scientific", 1.5e-7, "1.5e-7"},
      {"negative", -122.4194, "-122.4194"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_f64(c.in), c.want);
    EXPECT_EQ(std::stod(c.want), c.in);
  }
}

TEST(JsonWriterNumbers, NonFiniteIsNullEverywhere) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  JsonWriter w;
  w.begin_array().f32(nan).f64(inf).f64(-inf).f32(1.5f).end_array();
  EXPECT_EQ(w.text(), "[null,null,null,1.5]");
  EXPECT_EQ(format_f32(nan), "null");
}

TEST(JsonWriterNumbers, Integers) {
  JsonWriter w;
  w.begin_array()
      .i64(-42)
      .i64(std::numeric_limits<int64_t>::min())
      .u64(std::numeric_limits<uint64_t>::max())
      .u64(0)
      .end_array();
  EXPECT_EQ(w.text(), "[-42,-9223372036854775808,18446744073709551615,0]");
}

struct StrCase {
  const char* name;
  std::string in;
  const char* want;
};

TEST(JsonWriterStrings, Escapes) {
  const StrCase cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line breaks and tab", "l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {"other control characters", std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {"slash untouched", "a/b", R"("a/b")"},
      {"non-ASCII untouched", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7\""},
      {"invalid byte replaced",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"truncated sequence replaced", "x\xE2\x82", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong form replaced", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"NUL escaped", std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter w;
    w.str(c.in);
    EXPECT_EQ(w.text(), c.want);
    // The output always parses.
    EXPECT_FALSE(nlohmann::json::parse(w.text(), nullptr, false).is_discarded());
  }
}

TEST(JsonWriterContainers, KeyOrderAndCommas) {
  JsonWriter w;
  w.begin_object();
  w.key("zeta").u64(1);
  w.key("alpha").begin_array().end_array();
  w.key("nested").begin_object().key("b").null().key("a").boolean(false).end_object();
  w.key("list").begin_array().begin_object().end_object().str("x").opt_str(std::nullopt).end_array();
  w.key("raw").raw(R"({"k":[1,2]})");
  w.end_object();
  EXPECT_EQ(w.text(), R"({"zeta":1,"alpha":[],"nested":{"b":null,"a":false},"list":[{},"x",null],"raw":{"k":[1,2]}})");
}

TEST(JsonWriterContainers, ReplyHelpers) {
  EXPECT_EQ(json_null().text, "null");
  EXPECT_EQ(json_count(7).text, "7");
  EXPECT_EQ(json_string("a\"").text, R"("a\"")");
  EXPECT_EQ(json_optional_string(std::nullopt).text, "null");
  EXPECT_EQ(json_string_list({"a", "b"}).text, R"(["a","b"])");
  EXPECT_EQ(json_string_list({}).text, "[]");
}

}  // namespace
}  // namespace tessiva::app
