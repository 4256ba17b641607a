// Quantisation, the contiguous candidate index and the top-k scan.
#include "core/vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessiva::core {

void VectorIndex::push(std::string_view id, std::span<const int8_t> vec) {
  if (!dim_) dim_ = vec.size();
  if (vec.size() != *dim_) return;
  ids_.emplace_back(id);
  data_.insert(data_.end(), vec.begin(), vec.end());
}

void VectorIndex::reserve(size_t n, size_t dim) {
  ids_.reserve(n);
  data_.reserve(n * dim);
}

std::span<const int8_t> VectorIndex::vec(size_t i) const {
  size_t d = dim_.value_or(0);
  return {data_.data() + i * d, d};
}

namespace vector {

EmbeddingBlob quantize_i8(std::span<const float> v) {
  EmbeddingBlob out(v.size(), 0);
  if (v.empty()) return out;
  float s = 0.0f;
  for (float x : v) s += x * x;
  if (s == 0.0f) return out;
  float n = std::sqrt(s);
  for (size_t i = 0; i < v.size(); ++i) {
    float q = std::round((v[i] / n) * 127.0f);  // std::round: halves away from zero
    if (std::isnan(q)) continue;
    out[i] = static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f));
  }
  return out;
}

namespace {

// Elements per block summed in 32 bits: 65536 products of at most 128 × 128 stay
// below 2^31, so no block can overflow whatever the bytes hold.
constexpr size_t BLOCK = 65536;

int64_t dot_scalar(const int8_t* a, const int8_t* b, size_t n) {
  int64_t total = 0;
  for (size_t start = 0; start < n; start += BLOCK) {
    size_t end = std::min(n, start + BLOCK);
    int32_t acc = 0;
    for (size_t i = start; i < end; ++i) acc += int32_t(a[i]) * int32_t(b[i]);
    total += acc;
  }
  return total;
}

#if defined(__x86_64__)
// AVX2: sixteen bytes at a time widened to 16 bits, multiplied and added in
// pairs into eight 32-bit lanes. A lane takes at most 2 × 16384 per step, so a
// block of 65536 elements (4096 steps) cannot overflow it; each block is then
// summed into 64 bits.
[[gnu::target("avx2"), gnu::always_inline]] inline int64_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

[[gnu::target("avx2")]] int64_t dot_avx2(const int8_t* a, const int8_t* b, size_t n) {
  int64_t total = 0;
  size_t i = 0;
  while (i + 16 <= n) {
    size_t end = std::min(n, i + BLOCK);
    __m256i acc = _mm256_setzero_si256();
    for (; i + 16 <= end; i += 16) {
      __m256i va = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
      __m256i vb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(va, vb));
    }
    total += hsum_epi32(acc);
  }
  for (; i < n; ++i) total += int64_t(a[i]) * int64_t(b[i]);
  return total;
}

#endif

// Scoring of many rows against one query. The query is widened to 16 bits
// once; each row is then a plain loop of 16-bit products summed in 32 bits,
// which the compiler turns into sign-extending loads and multiply-add pairs at
// whatever width the target offers. Every kernel is this same code built for
// another instruction set, so all of them give the same exact sums; only the
// speed differs. A row sums at most BLOCK elements in 32 bits before they are
// carried into 64, so no byte values can overflow it.
[[gnu::always_inline]] inline float score_row(const int8_t* v, const int16_t* q, size_t n) {
  int64_t total = 0;
  for (size_t start = 0; start < n; start += BLOCK) {
    size_t end = std::min(n, start + BLOCK);
    int32_t acc = 0;
    for (size_t i = start; i < end; ++i) acc += int32_t(q[i]) * int32_t(int16_t(v[i]));
    total += acc;
  }
  return static_cast<float>(total) / vector::SCORE_SCALE;
}

// A scan of a large table is bound by how fast its bytes arrive, not by the
// arithmetic, and one sequential stream leaves most of the memory system idle.
// So four far-apart runs of rows are scored in turn, and each row's bytes a
// little further on are asked for ahead of use. The order of scoring does not
// change any score.
constexpr size_t RUNS = 4;
constexpr size_t AHEAD_BYTES = 2048;
constexpr size_t CACHE_LINE = 64;

[[gnu::always_inline]] inline void score_rows_body(const int8_t* base, size_t count, size_t stride, const int8_t* query,
                                                   size_t n, float* out) {
  std::vector<int16_t> wide(query, query + n);
  const int16_t* q = wide.data();
  const size_t table_bytes = count * stride;
  const size_t part = count / RUNS;
  for (size_t r = 0; r < part; ++r) {
    for (size_t run = 0; run < RUNS; ++run) {
      const size_t row = run * part + r;
      const size_t ahead = row * stride + AHEAD_BYTES;
      if (ahead + stride <= table_bytes)
        for (size_t off = 0; off < stride; off += CACHE_LINE) __builtin_prefetch(base + ahead + off, 0, 3);
      out[row] = score_row(base + row * stride, q, n);
    }
  }
  for (size_t row = RUNS * part; row < count; ++row) out[row] = score_row(base + row * stride, q, n);
}

// The loop vectorises only under the full optimiser's cost model, whatever the
// build type, hence the per-function optimisation level.
#if defined(__GNUC__) && !defined(__clang__)
#define KERNEL_OPT gnu::optimize("O3")
#else
#define KERNEL_OPT
#endif

#if defined(__x86_64__)
[[gnu::target("avx512bw"), KERNEL_OPT]] void score_rows_avx512bw(const int8_t* base, size_t count, size_t stride,
                                                                 const int8_t* q, size_t n, float* out) {
  score_rows_body(base, count, stride, q, n, out);
}

[[gnu::target("avx2"), KERNEL_OPT]] void score_rows_avx2(const int8_t* base, size_t count, size_t stride,
                                                         const int8_t* q, size_t n, float* out) {
  score_rows_body(base, count, stride, q, n, out);
}
#endif

// The instruction set every x86-64 processor has (SSE2), or the target's own.
[[KERNEL_OPT]] void score_rows_baseline(const int8_t* base, size_t count, size_t stride, const int8_t* q, size_t n,
                                        float* out) {
  score_rows_body(base, count, stride, q, n, out);
}

#undef KERNEL_OPT

// Widest first; searches use the first one the processor can run. The answers
// of the processor are read once.
std::span<const vector::ScoreKernel> kernel_table() {
  static const vector::ScoreKernel table[] = {
#if defined(__x86_64__)
    {"avx512bw", &score_rows_avx512bw, __builtin_cpu_supports("avx512bw") != 0},
    {"avx2", &score_rows_avx2, __builtin_cpu_supports("avx2") != 0},
#endif
    {"baseline", &score_rows_baseline, true},
  };
  return table;
}

vector::ScoreRowsFn chosen_kernel() {
  static const vector::ScoreRowsFn fn = [] {
    for (const auto& k : kernel_table())
      if (k.available) return k.fn;
    return &score_rows_baseline;
  }();
  return fn;
}

bool have_avx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace

int64_t dot_i8(const int8_t* a, const int8_t* b, size_t n) {
#if defined(__x86_64__)
  if (have_avx2()) return dot_avx2(a, b, n);
#endif
  return dot_scalar(a, b, n);
}

int64_t dot_i8_portable(const int8_t* a, const int8_t* b, size_t n) { return dot_scalar(a, b, n); }

// Positions of the k best scores, best first; equal scores keep position order,
// across the cut at k too, so the result is a stable sort cut to k. One pass
// with a heap of the k best so far: a candidate enters only when it beats the
// worst kept one, and a later position never beats an equal score.
// Entries whose byte in `dead` is set (when given) take no part.
static std::vector<uint32_t> rank(const std::vector<float>& scores, size_t k,
                                  const std::vector<uint8_t>* dead = nullptr) {
  auto better = [&](uint32_t a, uint32_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return a < b;
  };
  std::vector<uint32_t> kept;
  kept.reserve(std::min(k, scores.size()));
  // A max-heap under `better` keeps the worst kept candidate at the front.
  for (uint32_t i = 0; i < scores.size(); ++i) {
    if (dead && (*dead)[i]) continue;
    if (kept.size() < k) {
      kept.push_back(i);
      std::push_heap(kept.begin(), kept.end(), better);
    } else if (better(i, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), better);
      kept.back() = i;
      std::push_heap(kept.begin(), kept.end(), better);
    }
  }
  std::sort(kept.begin(), kept.end(), better);
  return kept;
}

std::span<const ScoreKernel> score_kernels() { return kernel_table(); }

void score_rows(const int8_t* rows, size_t count, size_t stride, const int8_t* query, size_t n, float* out) {
  if (count == 0) return;
  chosen_kernel()(rows, count, stride, query, n, out);
}

std::vector<ScoredItem> top_k(const VectorIndex& index, std::span<const float> query, size_t k) {
  std::vector<ScoredItem> out;
  if (k == 0 || index.empty()) return out;
  EmbeddingBlob q = quantize_i8(query);
  size_t stride = index.dim().value_or(0);
  std::vector<float> scores(index.size());
  score_rows(index.data(), index.size(), stride, q.data(), std::min(stride, q.size()), scores.data());
  auto order = rank(scores, k);
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(ScoredItem{index.id(i), scores[i]});
  return out;
}

std::vector<ScoredItem> top_k(std::span<const CandidateRun> runs, size_t dim, std::span<const float> query, size_t k,
                              WorkPool* pool) {
  std::vector<ScoredItem> out;
  std::vector<size_t> first(runs.size());  // each run's first position
  size_t total = 0;
  bool any_dead = false;
  for (size_t r = 0; r < runs.size(); ++r) {
    first[r] = total;
    total += runs[r].count;
    any_dead = any_dead || runs[r].dead;
  }
  if (k == 0 || total == 0) return out;
  EmbeddingBlob q = quantize_i8(query);
  std::vector<float> scores(total);
  std::vector<uint8_t> dead;
  if (any_dead) dead.assign(total, 0);
  // Each run writes its own stretch of the scores, so how the runs are shared
  // out changes nothing.
  parallel_for(pool, runs.size(), [&](size_t r) {
    const auto& run = runs[r];
    score_rows(run.data, run.count, dim, q.data(), std::min(dim, q.size()), scores.data() + first[r]);
    if (run.dead) std::memcpy(dead.data() + first[r], run.dead, run.count);
  });
  auto order = rank(scores, k, any_dead ? &dead : nullptr);
  out.reserve(order.size());
  for (uint32_t i : order) {
    size_t run = 0, local = i;
    while (local >= runs[run].count) local -= runs[run++].count;
    out.push_back(ScoredItem{std::string(runs[run].id(runs[run].owner, local)), scores[i]});
  }
  return out;
}

// ---- Many rows against many references

size_t wide_stride(size_t dim) { return (dim + WIDE_STEP - 1) / WIDE_STEP * WIDE_STEP; }

void append_wide(std::span<const int8_t> q, size_t stride, std::vector<int16_t>& out) {
  const size_t at = out.size();
  out.resize(at + stride, 0);
  for (size_t k = 0; k < q.size(); ++k) out[at + k] = q[k];
}

namespace {

float wide_score(int32_t sum) { return static_cast<float>(sum) / SCORE_SCALE; }

#if defined(__x86_64__)
// The eight 32-bit lanes of v added together.
[[gnu::target("avx2")]] inline int32_t lane_sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// R rows against C references, every accumulator in a register.
template <int R, int C>
[[gnu::target("avx2")]] inline void wide_tile(const int16_t* rows, const int16_t* refs, size_t stride, float* out,
                                              size_t out_stride) {
  // The small loops are unrolled whole so the accumulators stay in registers.
  __m256i acc[R][C];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_si256();
  for (size_t k = 0; k < stride; k += WIDE_STEP) {
    __m256i b[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) b[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(refs + c * stride + k));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + r * stride + k));
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_add_epi32(acc[r][c], _mm256_madd_epi16(a, b[c]));
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) out[r * out_stride + c] = wide_score(lane_sum(acc[r][c]));
}

[[gnu::target("avx2")]] void wide_scores_avx2(const int16_t* rows, size_t nrows, const int16_t* refs, size_t nrefs,
                                              size_t stride, float* out, size_t out_stride) {
  size_t r = 0;
  for (; r + 4 <= nrows; r += 4) {
    size_t c = 0;
    for (; c + 2 <= nrefs; c += 2)
      wide_tile<4, 2>(rows + r * stride, refs + c * stride, stride, out + r * out_stride + c, out_stride);
    for (; c < nrefs; ++c)
      wide_tile<4, 1>(rows + r * stride, refs + c * stride, stride, out + r * out_stride + c, out_stride);
  }
  for (; r < nrows; ++r)
    for (size_t c = 0; c < nrefs; ++c)
      wide_tile<1, 1>(rows + r * stride, refs + c * stride, stride, out + r * out_stride + c, out_stride);
}
#endif

}  // namespace

void wide_scores_portable(const int16_t* rows, size_t nrows, const int16_t* refs, size_t nrefs, size_t stride,
                          float* out, size_t out_stride) {
  for (size_t r = 0; r < nrows; ++r)
    for (size_t c = 0; c < nrefs; ++c) {
      const int16_t* a = rows + r * stride;
      const int16_t* b = refs + c * stride;
      int32_t sum = 0;
      for (size_t k = 0; k < stride; ++k) sum += int32_t(a[k]) * int32_t(b[k]);
      out[r * out_stride + c] = wide_score(sum);
    }
}

void wide_scores(const int16_t* rows, size_t nrows, const int16_t* refs, size_t nrefs, size_t stride, float* out,
                 size_t out_stride) {
#if defined(__x86_64__)
  if (have_avx2()) return wide_scores_avx2(rows, nrows, refs, nrefs, stride, out, out_stride);
#endif
  wide_scores_portable(rows, nrows, refs, nrefs, stride, out, out_stride);
}


// ---- Float kernels of the clustering
//
// Every kernel keeps each sum's own order of additions, one sum per vector
// lane, with separate multiplies and adds, so its results are those of the
// plain scalar loops below bit for bit.

namespace {

// Similarity matrix fill. Each lane of a vector register accumulates the dot
// product of one pair in index order, so the sums are exactly those of the
// scalar loop in cosine() while eight pairs advance at once.

constexpr size_t kLanes = SIM_LANES;
constexpr size_t kBlocks = 2;  // table blocks per pass: 4 × 2 independent accumulators

typedef float Lanes __attribute__((vector_size(32), aligned(4), may_alias));

// Dot products of the SIM_ROWS vectors a[0..3] with the vectors of blocks [b0, nb)
// of the transposed table `t` (block b holds dim rows of kLanes floats:
// component k of vectors b*kLanes .. b*kLanes+7). Writes
// out[r * out_stride + (b - b0) * kLanes + lane].
#define TESSIVA_DOT_BLOCKS_BODY                                                           \
  const size_t stride = dim * kLanes;                                                     \
  for (size_t b = b0; b < nb; b += kBlocks) {                                             \
    const bool two = b + 1 < nb;                                                          \
    const float* t0 = t + b * stride;                                                     \
    const float* t1 = two ? t0 + stride : t0;                                             \
    Lanes c00 = {}, c01 = {}, c10 = {}, c11 = {}, c20 = {}, c21 = {}, c30 = {}, c31 = {}; \
    for (size_t k = 0; k < dim; ++k) {                                                    \
      const Lanes x0 = *reinterpret_cast<const Lanes*>(t0 + k * kLanes);                  \
      const Lanes x1 = *reinterpret_cast<const Lanes*>(t1 + k * kLanes);                  \
      const float a0 = a[0][k], a1 = a[1][k], a2 = a[2][k], a3 = a[3][k];                 \
      c00 += a0 * x0;                                                                     \
      c01 += a0 * x1;                                                                     \
      c10 += a1 * x0;                                                                     \
      c11 += a1 * x1;                                                                     \
      c20 += a2 * x0;                                                                     \
      c21 += a2 * x1;                                                                     \
      c30 += a3 * x0;                                                                     \
      c31 += a3 * x1;                                                                     \
    }                                                                                     \
    float* o = out + (b - b0) * kLanes;                                                   \
    std::memcpy(o, &c00, sizeof c00);                                                     \
    std::memcpy(o + out_stride, &c10, sizeof c10);                                        \
    std::memcpy(o + 2 * out_stride, &c20, sizeof c20);                                    \
    std::memcpy(o + 3 * out_stride, &c30, sizeof c30);                                    \
    if (two) {                                                                            \
      std::memcpy(o + kLanes, &c01, sizeof c01);                                          \
      std::memcpy(o + out_stride + kLanes, &c11, sizeof c11);                             \
      std::memcpy(o + 2 * out_stride + kLanes, &c21, sizeof c21);                         \
      std::memcpy(o + 3 * out_stride + kLanes, &c31, sizeof c31);                         \
    }                                                                                     \
  }

// Separate multiplies and adds only: no fused multiply-add, whose single rounding
// would change the sums.
__attribute__((target("avx2"))) void dot_blocks_avx2(const float* const* a, const float* t, size_t b0, size_t nb,
                                                     size_t dim, float* out, size_t out_stride) {
  TESSIVA_DOT_BLOCKS_BODY
}

void dot_blocks_generic(const float* const* a, const float* t, size_t b0, size_t nb, size_t dim, float* out,
                        size_t out_stride) {
  TESSIVA_DOT_BLOCKS_BODY
}

#undef TESSIVA_DOT_BLOCKS_BODY

// Linkage sums of a new cluster. A pair's sum is one float accumulator
// that runs over the outer cluster's members in order and, for each of them,
// over all the inner cluster's members in order. The new cluster is always the
// inner side (it goes to the end of the list), and its members are the first
// part's followed by the second part's. So with a single item on the outer
// side the sum is the item's sum with the first part, run on over the second
// part; with two or more outer members the first member's run already covers
// both parts before the second member starts, and the sum with the first part
// cannot be run on: it is formed anew. The kernels keep each pair's order and
// advance eight pairs at once, one per vector lane; lanes never mix.

// acc[k] += S[b][cols[k]] for each b of `by` in order, for every k < count.
void run_on_generic(const float* cells, size_t m, const uint32_t* cols, size_t count, const uint32_t* by, size_t nby,
                    float* acc) {
  for (size_t t = 0; t < nby; ++t) {
    const float* row = cells + size_t{by[t]} * m;
    for (size_t k = 0; k < count; ++k) acc[k] += row[cols[k]];
  }
}

__attribute__((target("avx2"))) void run_on_avx2(const float* cells, size_t m, const uint32_t* cols, size_t count,
                                                 const uint32_t* by, size_t nby, float* acc) {
  size_t k = 0;
  for (; k + 32 <= count; k += 32) {
    const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols + k));
    const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols + k + 8));
    const __m256i i2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols + k + 16));
    const __m256i i3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols + k + 24));
    __m256 a0 = _mm256_loadu_ps(acc + k), a1 = _mm256_loadu_ps(acc + k + 8);
    __m256 a2 = _mm256_loadu_ps(acc + k + 16), a3 = _mm256_loadu_ps(acc + k + 24);
    for (size_t t = 0; t < nby; ++t) {
      const float* row = cells + size_t{by[t]} * m;
      a0 = _mm256_add_ps(a0, _mm256_i32gather_ps(row, i0, 4));
      a1 = _mm256_add_ps(a1, _mm256_i32gather_ps(row, i1, 4));
      a2 = _mm256_add_ps(a2, _mm256_i32gather_ps(row, i2, 4));
      a3 = _mm256_add_ps(a3, _mm256_i32gather_ps(row, i3, 4));
    }
    _mm256_storeu_ps(acc + k, a0);
    _mm256_storeu_ps(acc + k + 8, a1);
    _mm256_storeu_ps(acc + k + 16, a2);
    _mm256_storeu_ps(acc + k + 24, a3);
  }
  for (; k + 8 <= count; k += 8) {
    const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols + k));
    __m256 a0 = _mm256_loadu_ps(acc + k);
    for (size_t t = 0; t < nby; ++t) a0 = _mm256_add_ps(a0, _mm256_i32gather_ps(cells + size_t{by[t]} * m, i0, 4));
    _mm256_storeu_ps(acc + k, a0);
  }
  if (k < count) run_on_generic(cells, m, cols + k, count - k, by, nby, acc + k);
}

// out[r] = the sum of outer cluster r with the cluster of members `inner`.
void outer_sums_generic(const float* cells, size_t m, const std::vector<std::vector<uint32_t>>& members,
                        const std::vector<uint32_t>& outer, const std::vector<uint32_t>& inner, float* out) {
  for (uint32_t r : outer) {
    float s = 0;
    for (uint32_t a : members[r]) {
      const float* row = cells + size_t{a} * m;
      for (uint32_t c : inner) s += row[c];
    }
    out[r] = s;
  }
}

// Outer clusters come largest first and go eight to a block, so the lanes of
// a block run about as long; up to four blocks advance together, so that
// their additions overlap. A group's plan holds, for each step t, block and
// lane, where the t-th member of the lane's cluster is read, or -1 once it
// has none.
constexpr size_t kGroupBlocks = 4;

// Inner clusters up to this size are read from their own rows (10 MB at most
// for a full chunk), which then stay in cache while every outer member is
// looked up in them; larger ones from the rows of the outer members, each
// read once.
constexpr size_t kInnerRowsMax = 512;

// Sums of the `g` (at most four) blocks whose plan starts at `where`; block b
// has members for steps[b] steps, longest first. A lane past its cluster's end
// gathers -0.0, which leaves its sum as it is. Reads S at base(c) + where,
// base(c) = cells + c × stride.
__attribute__((target("avx2"))) void outer_group_avx2(const float* cells, size_t stride, const uint32_t* inner,
                                                      size_t k, const int32_t* where, size_t g, const size_t* steps,
                                                      float* got) {
  const __m256 pad = _mm256_set1_ps(-0.0f);
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t t = 0; t < steps[0]; ++t) {
    size_t active = 1;
    while (active < g && steps[active] > t) ++active;
    const int32_t* w = where + t * g * 8;
    // A lane reads when its index is not -1: the mask is the index inverted.
    __m256i i[4];
    __m256 m[4];
    for (size_t b = 0; b < 4; ++b) {
      i[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + std::min(b, active - 1) * 8));
      m[b] = _mm256_castsi256_ps(_mm256_xor_si256(i[b], ones));
    }
#define TESSIVA_GATHER_ADD(acc, b) acc = _mm256_add_ps(acc, _mm256_mask_i32gather_ps(pad, base, i[b], m[b], 4))
    switch (active) {
      case 4:
        for (size_t j = 0; j < k; ++j) {
          const float* base = cells + size_t{inner[j]} * stride;
          TESSIVA_GATHER_ADD(a0, 0);
          TESSIVA_GATHER_ADD(a1, 1);
          TESSIVA_GATHER_ADD(a2, 2);
          TESSIVA_GATHER_ADD(a3, 3);
        }
        break;
      case 3:
        for (size_t j = 0; j < k; ++j) {
          const float* base = cells + size_t{inner[j]} * stride;
          TESSIVA_GATHER_ADD(a0, 0);
          TESSIVA_GATHER_ADD(a1, 1);
          TESSIVA_GATHER_ADD(a2, 2);
        }
        break;
      case 2:
        for (size_t j = 0; j < k; ++j) {
          const float* base = cells + size_t{inner[j]} * stride;
          TESSIVA_GATHER_ADD(a0, 0);
          TESSIVA_GATHER_ADD(a1, 1);
        }
        break;
      default:
        for (size_t j = 0; j < k; ++j) {
          const float* base = cells + size_t{inner[j]} * stride;
          TESSIVA_GATHER_ADD(a0, 0);
        }
        break;
    }
#undef TESSIVA_GATHER_ADD
  }
  _mm256_storeu_ps(got, a0);
  _mm256_storeu_ps(got + 8, a1);
  _mm256_storeu_ps(got + 16, a2);
  _mm256_storeu_ps(got + 24, a3);
}

__attribute__((target("avx2"))) void outer_sums_avx2(const float* cells, size_t m,
                                                     const std::vector<std::vector<uint32_t>>& members,
                                                     const std::vector<uint32_t>& outer,
                                                     const std::vector<uint32_t>& inner, OuterPlan& plan, float* out) {
  if (outer.empty()) return;
  const size_t k = inner.size();
  // Indices of 32 bits: the outer members' rows only while every cell offset fits.
  const bool inner_rows = k <= kInnerRowsMax || m * m > size_t{INT32_MAX};
  const size_t stride = inner_rows ? m : 1;
  const size_t scale = inner_rows ? 1 : m;

  const size_t count = outer.size();
  const size_t blocks = (count + 7) / 8;
  plan.got.resize(kGroupBlocks * 8);
  for (size_t b0 = 0; b0 < blocks; b0 += kGroupBlocks) {
    const size_t g = std::min(kGroupBlocks, blocks - b0);
    const size_t first = b0 * 8, last = std::min(count, (b0 + g) * 8);
    size_t steps[kGroupBlocks];
    for (size_t b = 0; b < g; ++b) steps[b] = members[outer[first + b * 8]].size();
    plan.where.assign(steps[0] * g * 8, -1);
    for (size_t x = first; x < last; ++x) {
      const auto& mem = members[outer[x]];
      const size_t lane = x - first;  // block (lane / 8), lane within it (lane % 8)
      for (size_t t = 0; t < mem.size(); ++t)
        plan.where[(t * g + lane / 8) * 8 + lane % 8] = static_cast<int32_t>(size_t{mem[t]} * scale);
    }
    outer_group_avx2(cells, stride, inner.data(), k, plan.where.data(), g, steps, plan.got.data());
    for (size_t x = first; x < last; ++x) out[outer[x]] = plan.got[x - first];
  }
}


}  // namespace

void dot_blocks(const float* const* a, const float* t, size_t b0, size_t nb, size_t dim, float* out,
                size_t out_stride) {
#if defined(__x86_64__)
  if (have_avx2()) return dot_blocks_avx2(a, t, b0, nb, dim, out, out_stride);
#endif
  dot_blocks_generic(a, t, b0, nb, dim, out, out_stride);
}

void dot_blocks_portable(const float* const* a, const float* t, size_t b0, size_t nb, size_t dim, float* out,
                         size_t out_stride) {
  for (size_t r = 0; r < SIM_ROWS; ++r)
    for (size_t b = b0; b < nb; ++b)
      for (size_t lane = 0; lane < SIM_LANES; ++lane) {
        const float* col = t + b * dim * SIM_LANES + lane;
        float c = 0;
        for (size_t k = 0; k < dim; ++k) {
          const float p = a[r][k] * col[k * SIM_LANES];
          c += p;
        }
        out[r * out_stride + (b - b0) * SIM_LANES + lane] = c;
      }
}

void run_on(const float* cells, size_t m, const uint32_t* cols, size_t count, const uint32_t* by, size_t nby,
            float* acc) {
#if defined(__x86_64__)
  if (have_avx2()) return run_on_avx2(cells, m, cols, count, by, nby, acc);
#endif
  run_on_generic(cells, m, cols, count, by, nby, acc);
}

void run_on_portable(const float* cells, size_t m, const uint32_t* cols, size_t count, const uint32_t* by,
                     size_t nby, float* acc) {
  run_on_generic(cells, m, cols, count, by, nby, acc);
}

void outer_sums(const float* cells, size_t m, const std::vector<std::vector<uint32_t>>& members,
                const std::vector<uint32_t>& outer, const std::vector<uint32_t>& inner, OuterPlan& plan, float* out) {
#if defined(__x86_64__)
  if (have_avx2()) return outer_sums_avx2(cells, m, members, outer, inner, plan, out);
#endif
  outer_sums_generic(cells, m, members, outer, inner, out);
}

void outer_sums_portable(const float* cells, size_t m, const std::vector<std::vector<uint32_t>>& members,
                         const std::vector<uint32_t>& outer, const std::vector<uint32_t>& inner, float* out) {
  outer_sums_generic(cells, m, members, outer, inner, out);
}

}  // namespace vector

}  // namespace tessiva::core
