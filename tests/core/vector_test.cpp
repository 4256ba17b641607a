// Eight-bit quantisation, the int8 dot kernels and the top-k selection.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "core/vector.h"

using namespace tessiva::core;

namespace {

std::vector<int8_t> bytes(std::initializer_list<int> v) {
  std::vector<int8_t> out;
  for (int x : v) out.push_back(static_cast<int8_t>(x));
  return out;
}

std::vector<std::string> ids_of(const std::vector<ScoredItem>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.item_id);
  return out;
}

}  // namespace

TEST(Quantize, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> in;
    std::vector<int8_t> want;
  };
  const Case cases[] = {
      {"worked example", {3, 4}, bytes({76, 102})},
      {"sign kept", {-3, 4}, bytes({-76, 102})},
      {"one component is the full scale", {0, -0.25f, 0}, bytes({0, -127, 0})},
      {"empty", {}, {}},
      {"all zeros stay zeros of the same length", {0, 0, 0, 0}, bytes({0, 0, 0, 0})},
      // 809/|(809,72)| × 127 is exactly 126.5 in 32-bit floats, 1226/|(1226,1837)| × 127
      // exactly 70.5: halves go away from zero, not to the even neighbour.
      {"half rounds up", {809, 72}, bytes({127, 11})},
      {"negative half rounds down", {-809, 72}, bytes({-127, 11})},
      {"half below even", {1226, 1837}, bytes({71, 106})},
      {"a NaN poisons the norm and gives zeros", {nan, 1}, bytes({0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vector::quantize_i8(c.in), c.want);
  }
}

TEST(Quantize, NeverLeavesTheSymmetricRange) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0, 1);
  for (int round = 0; round < 200; ++round) {
    std::vector<float> v(1 + round % 9);
    for (auto& x : v) x = d(rng);
    for (int8_t q : vector::quantize_i8(v)) {
      EXPECT_GE(q, -127);
      EXPECT_LE(q, 127);
    }
  }
}

TEST(DotKernel, MatchesPlainCodeAcrossLengthsAndExtremes) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> d(-128, 127);
  // Odd lengths exercise the tails; 200,003 crosses the 65,536-element blocks.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 768u, 1000u, 200003u}) {
    SCOPED_TRACE(n);
    std::vector<int8_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<int8_t>(d(rng)), b[i] = static_cast<int8_t>(d(rng));
    EXPECT_EQ(vector::dot_i8(a.data(), b.data(), n), vector::dot_i8_portable(a.data(), b.data(), n));
  }
  // -128 × -128 everywhere: 200,003 × 16,384 overflows 32 bits, not 64.
  std::vector<int8_t> m(200003, -128);
  EXPECT_EQ(vector::dot_i8(m.data(), m.data(), m.size()), int64_t(200003) * 16384);
  EXPECT_EQ(vector::dot_i8_portable(m.data(), m.data(), m.size()), int64_t(200003) * 16384);
}

// Every row scorer this processor can run against the plain 64-bit loop, bit
// for bit: lengths around the vector widths (16, 32, 64 bytes) and across the
// 65,536-element block, rows wider than the compared prefix, random bytes and
// the extremes (a stored row may hold -128 even though quantisation never
// writes it; a query never does).
TEST(ScoreKernels, EveryAvailableKernelMatchesThePlainLoop) {
  struct Case {
    const char* name;
    size_t n, stride;
    int fill;  // 0: random bytes; otherwise every row byte is `fill` and every query byte is `qfill`
    int qfill;
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, 0},
      {"one", 1, 1, 0, 0},
      {"below one register", 15, 15, 0, 0},
      {"sixteen", 16, 16, 0, 0},
      {"one past", 33, 33, 0, 0},
      {"below sixty-four", 63, 63, 0, 0},
      {"sixty-four", 64, 64, 0, 0},
      {"sixty-five", 65, 65, 0, 0},
      {"hundred twenty-seven", 127, 127, 0, 0},
      {"embedding size", 768, 768, 0, 0},
      {"odd size", 1000, 1000, 0, 0},
      {"prefix of wider rows", 100, 768, 0, 0},
      {"max times max", 768, 768, 127, 127},
      {"max times min", 769, 769, 127, -127},
      {"min times min", 130, 130, -127, -127},
      {"stored -128 times min", 200, 200, -128, -127},
      {"stored -128 times max", 64, 64, -128, 127},
      {"across the block", 70001, 70001, -128, -127},
  };
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> row_byte(-128, 127), query_byte(-127, 127);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rows = c.n > 10000 ? 2 : 37;
    std::vector<int8_t> data(rows * c.stride), q(c.stride);
    for (auto& b : data) b = static_cast<int8_t>(c.fill ? c.fill : row_byte(rng));
    for (auto& b : q) b = static_cast<int8_t>(c.fill ? c.qfill : query_byte(rng));
    std::vector<float> want(rows);
    for (size_t r = 0; r < rows; ++r)
      want[r] =
          static_cast<float>(vector::dot_i8_portable(data.data() + r * c.stride, q.data(), c.n)) / vector::SCORE_SCALE;
    for (const auto& k : vector::score_kernels()) {
      if (!k.available) continue;
      SCOPED_TRACE(k.name);
      std::vector<float> got(rows, -1.0f);
      k.fn(data.data(), rows, c.stride, q.data(), c.n, got.data());
      for (size_t r = 0; r < rows; ++r)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[r]), std::bit_cast<uint32_t>(want[r])) << "row " << r;
    }
    std::vector<float> chosen(rows, -1.0f);
    vector::score_rows(data.data(), rows, c.stride, q.data(), c.n, chosen.data());
    EXPECT_EQ(chosen, want);
  }
  // The baseline runs everywhere, so no case above went unchecked.
  EXPECT_TRUE(vector::score_kernels().back().available);
}

TEST(VectorIndex, FirstLengthWinsAndOthersAreDropped) {
  VectorIndex idx;
  EXPECT_FALSE(idx.dim());
  idx.push("a", bytes({1, 2, 3}));
  idx.push("short", bytes({1, 2}));
  idx.push("b", bytes({4, 5, 6}));
  idx.push("long", bytes({1, 2, 3, 4}));
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(*idx.dim(), 3u);
  EXPECT_EQ(idx.id(1), "b");
  EXPECT_EQ(std::vector<int8_t>(idx.vec(1).begin(), idx.vec(1).end()), bytes({4, 5, 6}));
  // Contiguous: entry 1 starts right after entry 0.
  EXPECT_EQ(idx.vec(1).data(), idx.data() + 3);
}

TEST(TopK, ScoresOrderAndTies) {
  VectorIndex idx;
  idx.push("x", vector::quantize_i8(std::vector<float>{1, 0}));
  idx.push("y", vector::quantize_i8(std::vector<float>{0, 1}));
  idx.push("x2", vector::quantize_i8(std::vector<float>{1, 0}));
  idx.push("diag", vector::quantize_i8(std::vector<float>{1, 1}));
  idx.push("x3", vector::quantize_i8(std::vector<float>{2, 0}));
  const std::vector<float> q{5, 0};

  struct Case {
    const char* name;
    size_t k;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"k above the count keeps all, ties in index order", 10, {"x", "x2", "x3", "diag", "y"}},
      {"k equal to the count", 5, {"x", "x2", "x3", "diag", "y"}},
      {"cut inside a tie keeps the earliest entries", 2, {"x", "x2"}},
      {"cut right after the tie", 4, {"x", "x2", "x3", "diag"}},
      {"k of one", 1, {"x"}},
      {"k of zero", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(vector::top_k(idx, q, c.k)), c.want);
  }
  auto all = vector::top_k(idx, q, 10);
  EXPECT_FLOAT_EQ(all[0].score, 127.0f * 127.0f / 16129.0f);
  EXPECT_FLOAT_EQ(all[3].score, 127.0f * 90.0f / 16129.0f);  // 127 × round(127/√2)
  EXPECT_FLOAT_EQ(all[4].score, 0.0f);
}

TEST(TopK, EmptyIndexZeroQueryAndOtherQueryLengths) {
  VectorIndex empty;
  EXPECT_TRUE(vector::top_k(empty, std::vector<float>{1, 2}, 5).empty());

  VectorIndex idx;
  idx.push("a", bytes({127, 0, 0}));
  idx.push("b", bytes({0, 127, 0}));
  idx.push("c", bytes({0, 0, 127}));
  // A zero query scores everything 0; all stay, in index order.
  auto zero = vector::top_k(idx, std::vector<float>{0, 0, 0}, 3);
  EXPECT_EQ(ids_of(zero), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& h : zero) EXPECT_EQ(h.score, 0.0f);
  // A shorter query is compared over its own length: c's third component is
  // beyond it.
  auto shorter = vector::top_k(idx, std::vector<float>{0, 1}, 3);
  EXPECT_EQ(ids_of(shorter), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_FLOAT_EQ(shorter[0].score, 1.0f);
  // A longer query is compared over the index's length; its extra components
  // still count in its normalisation.
  auto longer = vector::top_k(idx, std::vector<float>{0, 0, 3, 4}, 3);
  EXPECT_EQ(longer[0].item_id, "c");
  EXPECT_FLOAT_EQ(longer[0].score, 127.0f * 76.0f / 16129.0f);
}

TEST(TopK, IdenticalUnitVectorsScoreAboutOne) {
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(768);
  for (auto& x : v) x = d(rng);
  VectorIndex idx;
  idx.push("self", vector::quantize_i8(v));
  auto hits = vector::top_k(idx, v, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].score, 1.0f, 0.01f);
}

TEST(TopK, ScoresEqualPlainDotProductsForEveryLength) {
  // Lengths with an even and an odd number of 16-byte steps and with tails, the
  // query shorter and longer than the index.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(-127, 127);
  std::normal_distribution<float> f(0, 1);
  for (size_t dim : {1u, 16u, 33u, 48u, 50u, 768u}) {
    for (size_t qlen : {dim, dim + 5, dim / 2}) {
      SCOPED_TRACE(testing::Message() << "dim " << dim << " query " << qlen);
      VectorIndex idx;
      for (int i = 0; i < 40; ++i) {
        std::vector<int8_t> v(dim);
        for (auto& x : v) x = static_cast<int8_t>(d(rng));
        idx.push(std::to_string(i), v);
      }
      std::vector<float> q(qlen);
      for (auto& x : q) x = f(rng);
      auto qq = vector::quantize_i8(q);
      size_t n = std::min(dim, qlen);
      for (const auto& hit : vector::top_k(idx, q, 40)) {
        size_t i = std::stoul(hit.item_id);
        float want = static_cast<float>(vector::dot_i8_portable(idx.vec(i).data(), qq.data(), n)) / 16129.0f;
        EXPECT_EQ(hit.score, want) << hit.item_id;
      }
    }
  }
}

TEST(TopK, EqualsAStableSortCutToK) {
  // Vectors drawn from a small pool, so most scores are tied with others.
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> pick(0, 3), d(-127, 127);
  std::vector<std::vector<int8_t>> pool(4, std::vector<int8_t>(24));
  for (auto& v : pool)
    for (auto& x : v) x = static_cast<int8_t>(d(rng));
  VectorIndex idx;
  for (int i = 0; i < 500; ++i) idx.push(std::to_string(i), pool[pick(rng)]);
  std::vector<float> q(24);
  for (auto& x : q) x = static_cast<float>(d(rng));
  auto qq = vector::quantize_i8(q);

  std::vector<std::pair<float, std::string>> all;
  for (size_t i = 0; i < idx.size(); ++i)
    all.emplace_back(static_cast<float>(vector::dot_i8_portable(idx.vec(i).data(), qq.data(), 24)) / 16129.0f,
                     idx.id(i));
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  for (size_t k : {1u, 2u, 3u, 50u, 124u, 125u, 126u, 499u, 500u, 501u}) {
    SCOPED_TRACE(k);
    std::vector<std::string> want;
    for (size_t i = 0; i < std::min(k, all.size()); ++i) want.push_back(all[i].second);
    EXPECT_EQ(ids_of(vector::top_k(idx, q, k)), want);
  }
}
