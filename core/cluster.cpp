// Cosine, best match and average-linkage clustering of float embeddings.
//
// Clustering keeps, for every pair of live clusters, the running sum of the
// similarities between their members (in double precision, so merging two rows
// adds them without losing the single-precision similarities they hold) and,
// for every cluster, its best partner later in the list. Each merge then costs
// one pass over the live clusters instead of a rescan of every pair, while the
// merge order stays that of the plain algorithm: the highest average wins, and
// among equal averages the earliest pair in list order.
#include "core/cluster.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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
constexpr size_t kAhead = 16;  // how far ahead the merge loop asks for the triangle cells it will read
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

// Upper triangle (i < j) of an n × n matrix, row by row.
struct Triangle {
  size_t n = 0;
  std::vector<double> cells;
  explicit Triangle(size_t n_) : n(n_), cells(n_ < 2 ? 0 : n_ * (n_ - 1) / 2) {}
  size_t index(size_t i, size_t j) const {
    if (i > j) std::swap(i, j);
    return i * (2 * n - i - 1) / 2 + (j - i - 1);
  }
  double& at(size_t i, size_t j) { return cells[index(i, j)]; }
};

// Fills every cell with cosine(items[i].vec, items[j].vec).
void fill_similarities(const std::vector<Labelled>& items, Triangle& tri) {
  const size_t n = items.size();
  std::vector<float> sq(n), root(n);
  for (size_t i = 0; i < n; ++i) {
    sq[i] = sum_squares(items[i].vec);
    root[i] = std::sqrt(sq[i]);
  }
  const size_t dim = items[0].vec.size();
  bool same_dim = true;
  for (const auto& it : items) same_dim = same_dim && it.vec.size() == dim;

  auto finish = [&](size_t i, size_t j, float d) {
    // As cosine(): d ÷ (√sb × √sa), 0 for a zero norm.
    float s = (sq[i] == 0 || sq[j] == 0) ? 0.0f : d / (root[j] * root[i]);
    tri.at(i, j) = s;
  };

  if (!same_dim || dim == 0) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) tri.at(i, j) = cosine(items[i].vec, items[j].vec);
    return;
  }

  const size_t nb = (n + kLanes - 1) / kLanes;
  std::vector<float> table(nb * dim * kLanes, 0.0f);
  for (size_t j = 0; j < n; ++j) {
    const size_t b = j / kLanes, lane = j % kLanes;
    float* block = table.data() + b * dim * kLanes;
    for (size_t k = 0; k < dim; ++k) block[k * kLanes + lane] = items[j].vec[k];
  }
  const bool avx2 = __builtin_cpu_supports("avx2");
  const size_t out_stride = nb * kLanes;
  std::vector<float> dots(kRows * out_stride);
  for (size_t i0 = 0; i0 + 1 < n; i0 += kRows) {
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
      const float* row = dots.data() + r * out_stride;
      for (size_t j = i + 1; j < n; ++j) finish(i, j, row[j - b0 * kLanes]);
    }
  }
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

  Triangle sums(n);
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

  auto linkage = [&](uint32_t r, uint32_t s) {
    return static_cast<float>(sums.at(r, s)) / static_cast<float>(size[r] * size[s]);
  };
  // Best partner of order[pos] among the clusters after it: the highest
  // average, the earliest on ties; a NaN average is never a candidate.
  auto rescan = [&](size_t pos) {
    const uint32_t r = order[pos];
    best[r] = kNone;
    for (size_t k = pos + 1; k < order.size(); ++k) {
      if (k + kAhead < order.size()) __builtin_prefetch(&sums.at(r, order[k + kAhead]), 0);
      const float l = linkage(r, order[k]);
      if (std::isnan(l)) continue;
      if (best[r] == kNone || l > best_link[r]) {
        best[r] = order[k];
        best_link[r] = l;
      }
    }
  };
  for (size_t pos = 0; pos < n; ++pos) rescan(pos);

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
    members[p].insert(members[p].end(), members[q].begin(), members[q].end());
    members[q].clear();
    members[q].shrink_to_fit();
    size[p] += size[q];
    size[q] = 0;
    order.erase(std::remove_if(order.begin(), order.end(), [&](uint32_t r) { return r == p || r == q; }), order.end());
    order.push_back(p);
    best[p] = kNone;  // nothing follows the newest cluster

    // One pass over the others: their sums with the new cluster add up, and the
    // new cluster, coming after every other, becomes a row's best partner only
    // when strictly better. A row whose best partner was p or q looks again.
    const size_t last = order.size() - 1;
    for (size_t pos = 0; pos < last; ++pos) {
      // The cells of one row's pairs with p and q lie far apart in the
      // triangle: ask for those of a later row ahead of time.
      if (pos + kAhead < last) {
        const uint32_t a = order[pos + kAhead];
        __builtin_prefetch(&sums.at(a, p), 1);
        __builtin_prefetch(&sums.at(a, q), 0);
      }
      const uint32_t r = order[pos];
      double& rp = sums.at(r, p);
      rp += sums.at(r, q);
      if (best[r] == static_cast<int64_t>(p) || best[r] == static_cast<int64_t>(q)) {
        rescan(pos);
        continue;
      }
      const float l = static_cast<float>(rp) / static_cast<float>(size[r] * size[p]);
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
