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
// filled, and the first best partners found, on the caller's pool; each cell
// and each row's partner is computed exactly as a single thread would, so the
// result never depends on the number of threads.
#include "core/cluster.h"

#include "core/vector.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessiva::core::vector {

namespace {

// Σ v² in index order, as cosine() takes it.
float sum_squares(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

// ---- Work shared between threads. Every piece of work writes cells of its own
// only, so the result never depends on how many threads took part or in which
// order they ran.

// Rows of a chunk below which one thread does all the work.
constexpr size_t kRowsPerWorker = 64;
constexpr size_t kMaxWorkers = 16;

// Workers of one loop: each takes pieces from a shared counter until none are
// left, so a worker that starts late only finds less to do.
size_t worker_count(const WorkPool* pool, size_t rows) {
  return std::max<size_t>(1, std::min({pool_width(pool), kMaxWorkers, rows / kRowsPerWorker}));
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

// Fills the matrix with cosine(items[i].vec, items[j].vec) for every i ≠ j.
void fill_similarities(const std::vector<Labelled>& items, Sums& sums, WorkPool* pool) {
  const size_t n = items.size();
  const size_t m = sums.m;
  const size_t workers = worker_count(pool, n);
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
    parallel_for(pool, workers, [&](size_t) {
      for (size_t i; (i = next.fetch_add(1)) + 1 < n;) {
        float* out = sums.row(i);
        for (size_t j = i + 1; j < n; ++j) out[j] = cosine(items[i].vec, items[j].vec);
      }
    });
  } else {
    const size_t nb = (n + SIM_LANES - 1) / SIM_LANES;
    std::vector<float> table(nb * dim * SIM_LANES, 0.0f);
    for (size_t j = 0; j < n; ++j) {
      const size_t b = j / SIM_LANES, lane = j % SIM_LANES;
      float* block = table.data() + b * dim * SIM_LANES;
      for (size_t k = 0; k < dim; ++k) block[k * SIM_LANES + lane] = items[j].vec[k];
    }
    const size_t out_stride = nb * SIM_LANES;
    const size_t passes = (n - 1 + SIM_ROWS - 1) / SIM_ROWS;
    // Each worker's buffer is made here: a worker thread allocates nothing.
    std::vector<std::vector<float>> buffers(workers, std::vector<float>(SIM_ROWS * out_stride));
    parallel_for(pool, workers, [&](size_t worker) {
      std::vector<float>& dots = buffers[worker];
      for (size_t pass; (pass = next.fetch_add(1)) < passes;) {
        const size_t i0 = pass * SIM_ROWS;
        // Rows past the end repeat the last one; their results are not used.
        const float* a[SIM_ROWS];
        for (size_t r = 0; r < SIM_ROWS; ++r) a[r] = items[std::min(i0 + r, n - 1)].vec.data();
        const size_t b0 = (i0 + 1) / SIM_LANES;
        dot_blocks(a, table.data(), b0, nb, dim, dots.data(), out_stride);
        for (size_t r = 0; r < SIM_ROWS && i0 + r + 1 < n; ++r) {
          const size_t i = i0 + r;
          const float* d = dots.data() + r * out_stride;  // column j at d[j - b0 * SIM_LANES]
          float* out = sums.row(i);
          // As cosine(): d ÷ (√sb × √sa), 0 for a zero norm.
          for (size_t j = i + 1; j < n; ++j)
            out[j] = (sq[i] == 0 || sq[j] == 0) ? 0.0f : d[j - b0 * SIM_LANES] / (root[j] * root[i]);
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
  parallel_for(pool, workers, [&](size_t) {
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

std::vector<std::vector<std::string>> cluster_chunk(const std::vector<Labelled>& items, float threshold,
                                                   WorkPool* pool) {
  const size_t n = items.size();
  if (n == 0) return {};
  if (n == 1) return {{items[0].id}};

  Sums sums(n);
  fill_similarities(items, sums, pool);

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
    parallel_for(pool, worker_count(pool, n), [&](size_t) {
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
    run_on(sums.cells.data(), sums.m, order.data(), singles, members[q].data(),
                                          members[q].size(), single_sums.data());
    for (size_t k = 0; k < singles; ++k) row[order[k]] = single_sums[k];
    members[p].insert(members[p].end(), members[q].begin(), members[q].end());
    members[q].clear();
    members[q].shrink_to_fit();
    // A merged cluster's sum with the new one is formed anew, in member order.
    outer_sums(sums.cells.data(), sums.m, members, by_size, members[p], plan, row);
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

std::vector<std::vector<std::string>> cluster(const std::vector<Labelled>& items, float threshold, WorkPool* pool) {
  if (items.size() <= CLUSTER_CHUNK) return cluster_chunk(items, threshold, pool);
  std::vector<std::vector<std::string>> out;
  std::vector<Labelled> chunk;
  for (size_t start = 0; start < items.size(); start += CLUSTER_CHUNK) {
    const size_t end = std::min(items.size(), start + CLUSTER_CHUNK);
    chunk.assign(items.begin() + static_cast<std::ptrdiff_t>(start), items.begin() + static_cast<std::ptrdiff_t>(end));
    auto part = cluster_chunk(chunk, threshold, pool);
    for (auto& c : part) out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace tessiva::core::vector
