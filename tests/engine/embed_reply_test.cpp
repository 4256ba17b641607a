// The quick reading of embedding replies: the same floats, to the bit, as the
// general JSON parser with its strtod gives for every number form the server
// may write, and every reply out of the ordinary left to the general parser.
#include "app/engine/embed_reply.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace tessiva {
namespace {

using Vectors = std::vector<std::vector<float>>;

// What the general parser reads: every number through nlohmann (strtod for
// the non-integers), then to double, then to float.
Vectors general(const std::string& body) {
  Vectors out;
  const auto doc = nlohmann::json::parse(body);
  for (const auto& entry : doc.at("data")) {
    std::vector<float> v;
    for (const auto& x : entry.at("embedding")) {
      if (x.is_number_unsigned())
        v.push_back(static_cast<float>(static_cast<double>(x.get<uint64_t>())));
      else if (x.is_number_integer())
        v.push_back(static_cast<float>(static_cast<double>(x.get<int64_t>())));
      else
        v.push_back(static_cast<float>(x.get<double>()));
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::vector<uint32_t>> bits(const Vectors& vs) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& v : vs) {
    out.emplace_back();
    for (float f : v) out.back().push_back(std::bit_cast<uint32_t>(f));
  }
  return out;
}

std::string reply(const std::vector<std::string>& embeddings) {
  std::string s = R"({"model":"embed-v1","object":"list","data":[)";
  for (size_t i = 0; i < embeddings.size(); ++i) {
    if (i) s += ",";
    s += R"({"index":)" + std::to_string(i) + R"(,"object":"embedding","embedding":[)" + embeddings[i] + "]}";
  }
  return s + R"(],"usage":{"prompt_tokens":7,"total_tokens":7}})";
}

TEST(QuickEmbeddingVectors, GiveTheGeneralParsersFloatsForEveryNumberForm) {
  const std::string forms[] = {
      "0.5,-1,2e-3,-0,1E+2,0,-0.0,3.0",
      // Integers past 64 bits, and the edges of both integer types.
      "18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,"
      "123456789012345678901234567890",
      // Halfway and near-halfway cases between floats, and subnormal floats.
      "0.100000001490116119384765625,16777217,16777217.0,1.00000005960464477539062,3.4028235e38,1e-40,1.4e-45,"
      "7.0064923216240854e-46,2.2250738585072014e-308",
      // The spacing and case of what servers write.
      " 1.5 , -2.25e+00 ,\n4E-1\t",
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f);
    const std::string body = reply({f, "1,2"});
    const auto quick = app::quick_embedding_vectors(body);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(bits(*quick), bits(general(body)));
  }
  // "-0" is the integer zero, as the general parser takes it: +0.
  const auto zero = app::quick_embedding_vectors(reply({"-0"}));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(std::bit_cast<uint32_t>((*zero)[0][0]), 0u);
}

TEST(QuickEmbeddingVectors, MatchStrtodOnManyRandomVectors) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> g;
  std::uniform_int_distribution<int> exponent(-45, 38);
  const char* formats[] = {"%.9g", "%.17g", "%.6e", "%.3f", "%.12g"};
  std::vector<std::string> vectors;
  for (int v = 0; v < 32; ++v) {
    std::string text;
    for (int i = 0; i < 768; ++i) {
      char buf[64];
      const double x = g(rng) * std::pow(10.0, exponent(rng) / 4);
      std::snprintf(buf, sizeof buf, formats[(v + i) % 5], i % 7 == 0 ? static_cast<double>(static_cast<float>(x)) : x);
      if (i) text += ",";
      text += buf;
    }
    vectors.push_back(std::move(text));
  }
  const std::string body = reply(vectors);
  const auto quick = app::quick_embedding_vectors(body);
  ASSERT_TRUE(quick.has_value());
  ASSERT_EQ(quick->size(), 32u);
  EXPECT_EQ(bits(*quick), bits(general(body)));
}

TEST(QuickEmbeddingVectors, LeaveEveryUnusualReplyToTheGeneralParser) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"not JSON", "<html>busy</html>"},
      {"cut short", R"({"data":[{"embedding":[1,2)"},
      {"something after the object", reply({"1"}) + " x"},
      {"no data", R"({"embedding":[1]})"},
      {"data not an array", R"({"data":{"embedding":[1]}})"},
      {"empty data", R"({"data":[]})"},
      {"data twice", R"({"data":[{"embedding":[1]}],"data":[{"embedding":[2]}]})"},
      {"an escaped key", R"({"dat\u0061":[{"embedding":[1]}]})"},
      {"an entry without embedding", R"({"data":[{"embedding":[1]},{"index":1}]})"},
      {"embedding twice", R"({"data":[{"embedding":[1],"embedding":[2]}]})"},
      {"an empty vector", R"({"data":[{"embedding":[]}]})"},
      {"a string in the vector", R"({"data":[{"embedding":[1,"2"]}]})"},
      {"null in the vector", R"({"data":[{"embedding":[1,null]}]})"},
      {"a number past double", R"({"data":[{"embedding":[1e400]}]})"},
      {"a leading zero", R"({"data":[{"embedding":[01]}]})"},
      {"a bare point", R"({"data":[{"embedding":[1.]}]})"},
      {"a plus sign", R"({"data":[{"embedding":[+1]}]})"},
      {"a trailing comma", R"({"data":[{"embedding":[1,]}]})"},
      {"non-ASCII text", "{\"model\":\"caf\xc3\xa9\",\"data\":[{\"embedding\":[1]}]}"},
      {"a control character in text", "{\"model\":\"a\tb\",\"data\":[{\"embedding\":[1]}]}"},
      {"a bad escape", R"({"model":"a\qb","data":[{"embedding":[1]}]})"},
      {"a top-level array", R"([{"embedding":[1]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(app::quick_embedding_vectors(c.body).has_value());
  }
  // Nested and odd values elsewhere are passed over.
  const auto nested =
      app::quick_embedding_vectors(R"({"x":{"y":[true,false,null,"s\"\\\/\b\f\n\r\t\u00e9",[[]],{}]},)"
                                   R"("data":[{"o":{"p":[1,-2.5e-3]},"embedding":[7]}]})");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, (Vectors{{7.0f}}));
}

}  // namespace
}  // namespace tessiva
