// Cosine, best match and average-linkage clustering of float embeddings.
//
// A pair's linkage is the sum of its members' similarities taken in 32-bit
// floats, outer cluster's members in order around the inner one's, divided by
// the pair count. Float sums depend on their order, so each sum is formed
// exactly in that order: when two clusters merge, the new one (last in the
// list, so always the inner side) gets a fresh sum with every other cluster.
// With a single item on the outer side the order is the new cluster's member
// order, so its sum with the merge's first part runs on over the second part;
// a merged outer cluster's sum is formed anew, read straight from the matrix
// with eight outer clusters to a vector register. A merged cluster's sums
// take over a row left by a cluster merged away, so that merging needs little
// memory beyond the matrix. Every cluster keeps its best partner later in the
// list, so each merge costs one pass over the live clusters besides those
// sums rather than a rescan of every pair; the highest average wins, and among
// equal averages the earliest pair in list order. The similarity matrix is
// filled, and the first best partners found, by several threads; each cell
// and each row's partner is computed exactly as a single thread would, so the
// result never depends on the number of threads.
#include "core/cluster.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace tessiva::core::vector {

namespace {

// Σ v² in index order, as cosine() takes it.
float sum_squares(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

// ---- Similarity matrix fill. Each lane of a vector register accumulates the dot
// product of one pair in index order, so the sums are exactly those of the
// scalar loop in cosine() while eight pairs advance at once.

constexpr size_t kLanes = 8;
constexpr size_t kRows = 4;    // query vectors per pass: each table load serves four rows
constexpr size_t kBlocks = 2;  // table blocks per pass: 4 × 2 independent accumulators

typedef float Lanes __attribute__((vector_size(32), aligned(4), may_alias));

// Dot products of the kRows vectors a[0..3] with the vectors of blocks [b0, nb)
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

// ---- Work shared between threads. Every piece of work writes cells of its own
// only, so the result never depends on how many threads took part or in which
// order they ran.

// Rows of a chunk below which one thread does all the work.
constexpr size_t kRowsPerWorker = 64;
constexpr size_t kMaxWorkers = 16;

size_t worker_count(size_t rows) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({cores, kMaxWorkers, rows / kRowsPerWorker}));
}

// Runs work(worker) on up to `workers` threads, this one included. The work
// hands out its pieces itself (an atomic counter), so a thread that cannot be
// started only means fewer hands.
template <class Work>
void in_parallel(size_t workers, Work work) {
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(size_t{0});
  for (auto& t : threads) t.join();
}

// The similarity matrix: one block, uninitialised (every cell read is written
// first), asked to be backed by huge pages, since merging reads it far and wide.
class MatrixBlock {
 public:
  explicit MatrixBlock(size_t floats) {
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t bytes = std::max(kHuge, (floats * sizeof(float) + kHuge - 1) / kHuge * kHuge);
    data_ = static_cast<float*>(std::aligned_alloc(kHuge, bytes));
    if (!data_) throw std::bad_alloc();
    madvise(data_, bytes, MADV_HUGEPAGE);  // only a hint: without it the pages are just smaller
  }
  ~MatrixBlock() { std::free(data_); }
  MatrixBlock(const MatrixBlock&) = delete;
  MatrixBlock& operator=(const MatrixBlock&) = delete;
  float* data() { return data_; }
  const float* data() const { return data_; }

 private:
  float* data_;
};

// The similarities, n × n (row stride `m`), and the linkage sums of live
// clusters. Between two single items the sum is their similarity. A merged
// cluster keeps its sums with every cluster alive when it was formed in a row
// of its own, by slot; between two clusters the newer one's row holds their
// sum (a cluster never changes after it is formed). The matrix itself is never
// written after the fill: merged sums are formed from it. Rows come from one
// block with room for n / 2 of them, as many merged clusters as can be alive
// at once, and only the rows ever used take memory. The row of a cluster
// merged away serves a later cluster as it is, never cleared: a row is only
// read at the slots written for its current cluster.
struct Sums {
  size_t n, m;
  MatrixBlock cells;
  std::vector<uint32_t> stamp;  // 0 for a single item; later clusters higher
  MatrixBlock row_block;
  std::vector<float*> rows;   // a merged cluster's sums, by slot; null for a single item
  std::vector<float*> spare;  // rows of clusters merged away
  size_t rows_used = 0;       // rows of the block handed out so far
  uint32_t clock = 0;

  explicit Sums(size_t n_)
      : n(n_), m(n_ + (n_ & 1)), cells(n_ * m), stamp(n_, 0), row_block(n_ / 2 * n_), rows(n_, nullptr) {}

  float* row(size_t a) { return cells.data() + a * m; }
  const float* row(size_t a) const { return cells.data() + a * m; }
  float get(size_t a, size_t b) const {
    if (stamp[a] > stamp[b]) return rows[a][b];
    if (stamp[b] > stamp[a]) return rows[b][a];
    return row(a)[b];
  }
  float* take_row() {
    if (spare.empty()) return row_block.data() + rows_used++ * n;
    float* r = spare.back();
    spare.pop_back();
    return r;
  }
};

// ---- Linkage sums of a new cluster. A pair's sum is one float accumulator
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
struct OuterPlan {
  std::vector<int32_t> where;  // steps × blocks × 8
  std::vector<float> got;      // the group's sums, block by block
};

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

// Fills the matrix with cosine(items[i].vec, items[j].vec) for every i ≠ j.
void fill_similarities(const std::vector<Labelled>& items, Sums& sums) {
  const size_t n = items.size();
  const size_t m = sums.m;
  const size_t workers = worker_count(n);
  std::vector<float> sq(n), root(n);
  for (size_t i = 0; i < n; ++i) {
    sq[i] = sum_squares(items[i].vec);
    root[i] = std::sqrt(sq[i]);
  }
  const size_t dim = items[0].vec.size();
  bool same_dim = true;
  for (const auto& it : items) same_dim = same_dim && it.vec.size() == dim;

  std::atomic<size_t> next{0};
  if (!same_dim || dim == 0) {
    in_parallel(workers, [&](size_t) {
      for (size_t i; (i = next.fetch_add(1)) + 1 < n;) {
        float* out = sums.row(i);
        for (size_t j = i + 1; j < n; ++j) out[j] = cosine(items[i].vec, items[j].vec);
      }
    });
  } else {
    const size_t nb = (n + kLanes - 1) / kLanes;
    std::vector<float> table(nb * dim * kLanes, 0.0f);
    for (size_t j = 0; j < n; ++j) {
      const size_t b = j / kLanes, lane = j % kLanes;
      float* block = table.data() + b * dim * kLanes;
      for (size_t k = 0; k < dim; ++k) block[k * kLanes + lane] = items[j].vec[k];
    }
    const bool avx2 = __builtin_cpu_supports("avx2");
    const size_t out_stride = nb * kLanes;
    const size_t passes = (n - 1 + kRows - 1) / kRows;
    // Each worker's buffer is made here: a worker thread allocates nothing.
    std::vector<std::vector<float>> buffers(workers, std::vector<float>(kRows * out_stride));
    in_parallel(workers, [&](size_t worker) {
      std::vector<float>& dots = buffers[worker];
      for (size_t pass; (pass = next.fetch_add(1)) < passes;) {
        const size_t i0 = pass * kRows;
        // Rows past the end repeat the last one; their results are not used.
        const float* a[kRows];
        for (size_t r = 0; r < kRows; ++r) a[r] = items[std::min(i0 + r, n - 1)].vec.data();
        const size_t b0 = (i0 + 1) / kLanes;
        if (avx2)
          dot_blocks_avx2(a, table.data(), b0, nb, dim, dots.data(), out_stride);
        else
          dot_blocks_generic(a, table.data(), b0, nb, dim, dots.data(), out_stride);
        for (size_t r = 0; r < kRows && i0 + r + 1 < n; ++r) {
          const size_t i = i0 + r;
          const float* d = dots.data() + r * out_stride;  // column j at d[j - b0 * kLanes]
          float* out = sums.row(i);
          // As cosine(): d ÷ (√sb × √sa), 0 for a zero norm.
          for (size_t j = i + 1; j < n; ++j)
            out[j] = (sq[i] == 0 || sq[j] == 0) ? 0.0f : d[j - b0 * kLanes] / (root[j] * root[i]);
        }
      }
    });
  }

  // The lower triangle mirrors the upper one, copied tile by tile so both
  // sides stay in cache; each tile row of the upper side is one piece of work.
  constexpr size_t kTile = 64;
  const size_t tiles = (n + kTile - 1) / kTile;
  std::atomic<size_t> next_tile{0};
  float* cells = sums.cells.data();
  in_parallel(workers, [&](size_t) {
    for (size_t ti; (ti = next_tile.fetch_add(1)) < tiles;) {
      const size_t i0 = ti * kTile, i1 = std::min(n, i0 + kTile);
      for (size_t j0 = i0; j0 < n; j0 += kTile) {
        const size_t j1 = std::min(n, j0 + kTile);
        for (size_t i = i0; i < i1; ++i)
          for (size_t j = std::max(j0, i + 1); j < j1; ++j) cells[j * m + i] = cells[i * m + j];
      }
    }
  });
}

}  // namespace

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float d = 0, sa = 0, sb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    d += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  if (sa == 0 || sb == 0) return 0.0f;
  return d / (std::sqrt(sb) * std::sqrt(sa));
}

std::optional<Match> best_match(const std::vector<float>& query, const std::vector<Labelled>& pool) {
  if (pool.empty()) return std::nullopt;
  size_t best = 0;
  float best_sim = cosine(query, pool[0].vec);
  for (size_t i = 1; i < pool.size(); ++i) {
    const float s = cosine(query, pool[i].vec);
    // A later candidate wins unless the current best is strictly greater.
    if (!(best_sim > s)) {
      best = i;
      best_sim = s;
    }
  }
  return Match{pool[best].id, best_sim};
}

std::vector<std::vector<std::string>> cluster_chunk(const std::vector<Labelled>& items, float threshold) {
  const size_t n = items.size();
  if (n == 0) return {};
  if (n == 1) return {{items[0].id}};

  Sums sums(n);
  fill_similarities(items, sums);

  // Slots hold clusters; a merged cluster takes over the slot of its first part.
  // `order` lists the live slots in list order (merged clusters at the end).
  std::vector<uint32_t> order(n);
  std::vector<std::vector<uint32_t>> members(n);
  std::vector<int64_t> size(n, 1);
  for (size_t i = 0; i < n; ++i) {
    order[i] = static_cast<uint32_t>(i);
    members[i] = {static_cast<uint32_t>(i)};
  }
  constexpr int64_t kNone = -1;
  std::vector<int64_t> best(n, kNone);
  std::vector<float> best_link(n, 0.0f);

  // The list always starts with the single items still alone, in slot order
  // (merged clusters are only ever appended), followed by the merged clusters
  // from the oldest to the newest; `singles` counts the former.
  size_t singles = n;

  // Best partner of order[pos] among the clusters after it: the highest
  // average, the earliest on ties; a NaN average is never a candidate.
  auto rescan = [&](size_t pos) {
    const uint32_t r = order[pos];
    int64_t b = kNone;
    float bl = 0.0f;
    auto consider = [&](uint32_t s, float l) {
      if (b == kNone ? !std::isnan(l) : l > bl) {
        b = s;
        bl = l;
      }
    };
    size_t k = pos + 1;
    const size_t end = order.size();
    if (sums.stamp[r] == 0) {
      // Between two single items the average is their similarity itself.
      const float* row = sums.row(r);
      for (; k < singles; ++k) consider(order[k], row[order[k]]);
      for (; k < end; ++k) {
        const uint32_t s = order[k];
        consider(s, sums.rows[s][r] / static_cast<float>(size[s]));
      }
    } else {
      // Every cluster after a merged one is newer: its row holds the sum.
      for (; k < end; ++k) {
        const uint32_t s = order[k];
        consider(s, sums.rows[s][r] / static_cast<float>(size[r] * size[s]));
      }
    }
    best[r] = b;
    best_link[r] = bl;
  };
  // At first every cluster is a single item and the list is in slot order:
  // a row's candidates are the rest of its matrix row, each row a piece of work.
  {
    std::atomic<size_t> next{0};
    in_parallel(worker_count(n), [&](size_t) {
      for (size_t r; (r = next.fetch_add(1)) < n;) {
        const float* s = sums.row(r);
        int64_t b = kNone;
        float bl = 0.0f;
        for (size_t k = r + 1; k < n; ++k) {
          const float l = s[k];
          if (std::isnan(l)) continue;
          if (b == kNone || l > bl) {
            b = static_cast<int64_t>(k);
            bl = l;
          }
        }
        best[r] = b;
        best_link[r] = bl;
      }
    });
  }

  const bool avx2 = __builtin_cpu_supports("avx2");
  std::vector<float> single_sums;
  OuterPlan plan;
  // The merged clusters alive, largest first (by slot on equal sizes).
  std::vector<uint32_t> by_size;
  auto larger = [&](uint32_t x, uint32_t y) {
    return members[x].size() != members[y].size() ? members[x].size() > members[y].size() : x < y;
  };
  while (order.size() >= 2) {
    // The best pair overall: the first row (in list order) holding the highest
    // average; that row's partner is already the earliest one on ties.
    int64_t g = kNone;
    float g_link = 0;
    for (uint32_t r : order) {
      if (best[r] == kNone) continue;
      if (g == kNone || best_link[r] > g_link) {
        g = r;
        g_link = best_link[r];
      }
    }
    if (g == kNone || g_link < threshold) break;
    const auto p = static_cast<uint32_t>(g);
    const auto q = static_cast<uint32_t>(best[p]);

    // Merge q into p's slot and put it at the end of the list.
    order.erase(std::remove_if(order.begin(), order.end(), [&](uint32_t r) { return r == p || r == q; }), order.end());
    singles -= (sums.stamp[p] == 0 ? 1 : 0) + (sums.stamp[q] == 0 ? 1 : 0);
    // The new cluster's row: p's own when p is merged (its sums with single
    // items run on in place), else q's, else a spare one.
    const bool p_merged = sums.stamp[p] != 0;
    for (uint32_t r : {p, q})
      if (sums.stamp[r] != 0) by_size.erase(std::find(by_size.begin(), by_size.end(), r));
    float* row = p_merged ? sums.rows[p] : sums.rows[q];
    if (p_merged && sums.rows[q]) sums.spare.push_back(sums.rows[q]);
    if (!row) row = sums.take_row();
    sums.rows[q] = nullptr;
    // A single item's sum with the new cluster: its sum with p, run on over
    // q's members in order.
    single_sums.resize(singles);
    if (p_merged) {
      for (size_t k = 0; k < singles; ++k) single_sums[k] = row[order[k]];
    } else {
      const float* from_p = sums.row(p);
      for (size_t k = 0; k < singles; ++k) single_sums[k] = from_p[order[k]];
    }
    (avx2 ? run_on_avx2 : run_on_generic)(sums.cells.data(), sums.m, order.data(), singles, members[q].data(),
                                          members[q].size(), single_sums.data());
    for (size_t k = 0; k < singles; ++k) row[order[k]] = single_sums[k];
    members[p].insert(members[p].end(), members[q].begin(), members[q].end());
    members[q].clear();
    members[q].shrink_to_fit();
    // A merged cluster's sum with the new one is formed anew, in member order.
    if (avx2)
      outer_sums_avx2(sums.cells.data(), sums.m, members, by_size, members[p], plan, row);
    else
      outer_sums_generic(sums.cells.data(), sums.m, members, by_size, members[p], row);
    by_size.insert(std::lower_bound(by_size.begin(), by_size.end(), p, larger), p);
    sums.stamp[p] = ++sums.clock;
    sums.rows[p] = row;
    size[p] += size[q];
    size[q] = 0;
    order.push_back(p);
    best[p] = kNone;  // nothing follows the newest cluster

    // One pass over the others: the new cluster, coming after every other,
    // becomes a row's best partner only when strictly better. A row whose best
    // partner was p or q looks again.
    const size_t last = order.size() - 1;
    for (size_t pos = 0; pos < last; ++pos) {
      const uint32_t r = order[pos];
      if (best[r] == static_cast<int64_t>(p) || best[r] == static_cast<int64_t>(q)) {
        rescan(pos);
        continue;
      }
      const float l = sums.rows[p][r] / static_cast<float>(size[r] * size[p]);
      if (std::isnan(l)) continue;
      if (best[r] == kNone || l > best_link[r]) {
        best[r] = p;
        best_link[r] = l;
      }
    }
  }

  std::vector<std::vector<std::string>> out;
  out.reserve(order.size());
  for (uint32_t r : order) {
    std::vector<std::string> ids;
    ids.reserve(members[r].size());
    for (uint32_t m : members[r]) ids.push_back(items[m].id);
    out.push_back(std::move(ids));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::vector<std::vector<std::string>> cluster(const std::vector<Labelled>& items, float threshold) {
  if (items.size() <= CLUSTER_CHUNK) return cluster_chunk(items, threshold);
  std::vector<std::vector<std::string>> out;
  std::vector<Labelled> chunk;
  for (size_t start = 0; start < items.size(); start += CLUSTER_CHUNK) {
    const size_t end = std::min(items.size(), start + CLUSTER_CHUNK);
    chunk.assign(items.begin() + static_cast<std::ptrdiff_t>(start), items.begin() + static_cast<std::ptrdiff_t>(end));
    auto part = cluster_chunk(chunk, threshold);
    for (auto& c : part) out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace tessiva::core::vector
