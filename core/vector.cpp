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

std::vector<ScoredItem> top_k(std::span<const CandidateRun> runs, size_t dim, std::span<const float> query, size_t k) {
  std::vector<ScoredItem> out;
  size_t total = 0;
  bool any_dead = false;
  for (const auto& r : runs) {
    total += r.count;
    any_dead = any_dead || r.dead;
  }
  if (k == 0 || total == 0) return out;
  EmbeddingBlob q = quantize_i8(query);
  std::vector<float> scores(total);
  std::vector<uint8_t> dead;
  if (any_dead) dead.assign(total, 0);
  size_t at = 0;
  for (const auto& r : runs) {
    score_rows(r.data, r.count, dim, q.data(), std::min(dim, q.size()), scores.data() + at);
    if (r.dead) std::memcpy(dead.data() + at, r.dead, r.count);
    at += r.count;
  }
  auto order = rank(scores, k, any_dead ? &dead : nullptr);
  out.reserve(order.size());
  for (uint32_t i : order) {
    size_t run = 0, local = i;
    while (local >= runs[run].count) local -= runs[run++].count;
    out.push_back(ScoredItem{std::string(runs[run].id(runs[run].owner, local)), scores[i]});
  }
  return out;
}

}  // namespace vector

}  // namespace tessiva::core
