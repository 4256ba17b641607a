// The many-at-once kernels of core/vector (16-bit tiles of the subject
// scoring, the clustering's float kernels) against their plain scalar forms,
// bit for bit, on random and edge inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/vector.h"

using namespace tessiva::core;

namespace {

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "at " << i;
}

// Vectors of random floats, with every fourth one scaled far up or down so
// that the sums round differently in every order but their own.
std::vector<float> random_floats(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = d(rng) * (i % 4 == 0 ? 1e3f : i % 4 == 1 ? 1e-3f : 1.0f);
  return v;
}

}  // namespace

// The tiles give the scalar sums, and each score equals score_rows' for the
// same two 8-bit vectors: lengths around the register width (padded to 16),
// one row or one reference, none at all, zero vectors and the byte extremes.
TEST(WideScores, TilesMatchThePlainLoopAndScoreRows) {
  struct Case {
    const char* name;
    size_t dim, rows, refs;
    int fill;  // 0: random bytes; else every row byte is `fill`, every reference byte `ref_fill`
    int ref_fill;
  };
  const Case cases[] = {
      {"empty: no rows", 16, 0, 3, 0, 0},
      {"empty: no references", 16, 5, 0, 0, 0},
      {"one row, one reference", 16, 1, 1, 0, 0},
      {"length 1", 1, 9, 5, 0, 0},
      {"length below a register", 15, 9, 5, 0, 0},
      {"length one past", 17, 9, 5, 0, 0},
      {"embedding size", 512, 13, 7, 0, 0},
      {"odd size", 771, 6, 3, 0, 0},
      {"zero vectors", 64, 5, 4, 0x100, 0x100},
      {"max times max", 512, 5, 3, 127, 127},
      {"min times min", 512, 6, 2, -128, -128},
      {"min times max", 513, 4, 4, -128, 127},
      {"longest, min times min", vector::WIDE_MAX_DIM, 2, 2, -128, -128},
  };
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(-128, 127);
  auto fill_byte = [&](int fill) {
    if (fill == 0x100) return int8_t{0};
    return static_cast<int8_t>(fill ? fill : byte(rng));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t stride = vector::wide_stride(c.dim);
    ASSERT_EQ(stride % vector::WIDE_STEP, 0u);
    ASSERT_GE(stride, c.dim);
    std::vector<std::vector<int8_t>> rows(c.rows, std::vector<int8_t>(c.dim)), refs(c.refs, std::vector<int8_t>(c.dim));
    std::vector<int16_t> wide_rows, wide_refs;
    for (auto& r : rows) {
      for (auto& b : r) b = fill_byte(c.fill);
      vector::append_wide(r, stride, wide_rows);
    }
    for (auto& r : refs) {
      for (auto& b : r) b = fill_byte(c.ref_fill);
      vector::append_wide(r, stride, wide_refs);
    }
    ASSERT_EQ(wide_rows.size(), c.rows * stride);
    // The output is wider than the references, as the callers lay it out.
    const size_t out_stride = c.refs + 3;
    std::vector<float> got(c.rows * out_stride, -7.0f), want(c.rows * out_stride, -7.0f);
    vector::wide_scores(wide_rows.data(), c.rows, wide_refs.data(), c.refs, stride, got.data(), out_stride);
    vector::wide_scores_portable(wide_rows.data(), c.rows, wide_refs.data(), c.refs, stride, want.data(), out_stride);
    expect_same_bits(got, want);
    // Each reference against all rows with score_rows: the very same floats.
    std::vector<int8_t> row_bytes;
    for (const auto& r : rows) row_bytes.insert(row_bytes.end(), r.begin(), r.end());
    for (size_t k = 0; k < c.refs; ++k) {
      std::vector<float> by_rows(c.rows);
      vector::score_rows(row_bytes.data(), c.rows, c.dim, refs[k].data(), c.dim, by_rows.data());
      for (size_t r = 0; r < c.rows; ++r)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[r * out_stride + k]), std::bit_cast<uint32_t>(by_rows[r]))
            << "row " << r << ", reference " << k;
    }
  }
}

// Four query vectors against blocks of a transposed table, over lengths that
// are and are not multiples of the lanes, a first block other than 0, a last
// block alone, and zero vectors.
TEST(DotBlocks, MatchesThePlainLoop) {
  struct Case {
    const char* name;
    size_t dim, vectors, b0;
    bool zeros;
  };
  const Case cases[] = {
      {"length 1", 1, 8, 0, false},      {"length 7, partial block", 7, 13, 0, false},
      {"odd blocks", 33, 40, 0, false},  {"from block 2", 128, 57, 2, false},
      {"one block only", 64, 8, 0, false}, {"last block alone", 20, 24, 2, false},
      {"zero vectors", 16, 16, 0, true},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t nb = (c.vectors + vector::SIM_LANES - 1) / vector::SIM_LANES;
    std::vector<float> table(nb * c.dim * vector::SIM_LANES, 0.0f);
    for (size_t j = 0; j < c.vectors; ++j) {
      auto v = c.zeros ? std::vector<float>(c.dim, 0.0f) : random_floats(rng, c.dim);
      for (size_t k = 0; k < c.dim; ++k)
        table[(j / vector::SIM_LANES) * c.dim * vector::SIM_LANES + k * vector::SIM_LANES + j % vector::SIM_LANES] = v[k];
    }
    std::vector<std::vector<float>> queries;
    const float* a[vector::SIM_ROWS];
    for (size_t r = 0; r < vector::SIM_ROWS; ++r) queries.push_back(random_floats(rng, c.dim));
    for (size_t r = 0; r < vector::SIM_ROWS; ++r) a[r] = queries[r].data();
    const size_t out_stride = nb * vector::SIM_LANES;
    std::vector<float> got(vector::SIM_ROWS * out_stride, -1.0f), want(got);
    vector::dot_blocks(a, table.data(), c.b0, nb, c.dim, got.data(), out_stride);
    vector::dot_blocks_portable(a, table.data(), c.b0, nb, c.dim, want.data(), out_stride);
    expect_same_bits(got, want);
  }
}

// Running sums on over more rows: column counts around the 8- and 32-wide
// steps, no rows to add, and one.
TEST(RunOn, MatchesThePlainLoop) {
  constexpr size_t M = 70;
  std::mt19937 rng(9);
  const auto cells = random_floats(rng, M * M);
  std::uniform_int_distribution<uint32_t> col(0, M - 1);
  for (size_t count : {0, 1, 7, 8, 9, 31, 32, 33, 45, 70}) {
    for (size_t nby : {0, 1, 5}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", rows " + std::to_string(nby));
      std::vector<uint32_t> cols(count), by(nby);
      for (auto& x : cols) x = col(rng);
      for (auto& x : by) x = col(rng);
      auto start = random_floats(rng, count);
      auto got = start, want = start;
      vector::run_on(cells.data(), M, cols.data(), count, by.data(), nby, got.data());
      vector::run_on_portable(cells.data(), M, cols.data(), count, by.data(), nby, want.data());
      expect_same_bits(got, want);
    }
  }
}

// Sums of outer clusters with an inner one over a symmetric matrix: clusters of unequal sizes eight
// to a block and beyond four blocks, a single outer cluster, none, and an
// inner cluster large enough to be read through the outer members' rows.
TEST(OuterSums, MatchTheScalarSums) {
  struct Case {
    const char* name;
    size_t m;
    std::vector<size_t> outer_sizes;  // largest first, as the clustering lists them
    size_t inner;
  };
  const Case cases[] = {
      {"no outer cluster", 40, {}, 3},
      {"one outer cluster", 40, {3}, 4},
      {"one block of unequal sizes", 64, {9, 7, 7, 5, 3, 2, 2, 2}, 6},
      {"five blocks", 200, std::vector<size_t>(37, 2), 5},
      {"ragged blocks", 300, {20, 11, 9, 9, 8, 6, 6, 5, 5, 4, 4, 3, 3, 3, 2, 2, 2, 2, 2}, 17},
      {"large inner cluster", 900, {4, 3, 2, 2, 2}, 600},
  };
  std::mt19937 rng(21);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A similarity matrix: symmetric, as the kernel may read either half.
    auto cells = random_floats(rng, c.m * c.m);
    for (size_t i = 0; i < c.m; ++i)
      for (size_t j = 0; j < i; ++j) cells[i * c.m + j] = cells[j * c.m + i];
    std::vector<uint32_t> order(c.m);
    for (size_t i = 0; i < c.m; ++i) order[i] = static_cast<uint32_t>(i);
    std::shuffle(order.begin(), order.end(), rng);
    size_t used = 0;
    auto take = [&](size_t n) {
      std::vector<uint32_t> out(order.begin() + static_cast<std::ptrdiff_t>(used),
                                order.begin() + static_cast<std::ptrdiff_t>(used + n));
      used += n;
      return out;
    };
    // Slots 0..k-1 hold the outer clusters, listed in that order.
    std::vector<std::vector<uint32_t>> members;
    std::vector<uint32_t> outer;
    for (size_t s : c.outer_sizes) {
      outer.push_back(static_cast<uint32_t>(members.size()));
      members.push_back(take(s));
    }
    const auto inner = take(c.inner);
    std::vector<float> got(members.size(), -1.0f), want(members.size(), -1.0f);
    vector::OuterPlan plan;
    vector::outer_sums(cells.data(), c.m, members, outer, inner, plan, got.data());
    vector::outer_sums_portable(cells.data(), c.m, members, outer, inner, want.data());
    expect_same_bits(got, want);
  }
}
