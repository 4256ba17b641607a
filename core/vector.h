// Eight-bit vector arithmetic of the semantic search: quantisation of float
// embeddings to signed bytes, an in-memory index of candidates and the top-k
// selection by integer dot product. Pure code: no SQL, no I/O; the catalog
// reads and writes the stored vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/parallel.h"

namespace tessiva::core {

// The stored form of an item's text embedding: one signed byte per component,
// the L2-normalised vector scaled by 127 and rounded (range −127..127; −128
// never occurs). No header: the blob length is the element count.
using EmbeddingBlob = std::vector<int8_t>;

// One result of a vector search.
struct ScoredItem {
  std::string item_id;
  float score = 0;  // dot product of the two quantised vectors ÷ 16129
};

// Candidates of one search, built and dropped inside one call. All vectors share
// one length (the length of the first pushed) and sit in one contiguous buffer,
// entry i at [i * dim, (i + 1) * dim), so a scan streams through memory.
class VectorIndex {
 public:
  // Appends an entry. The first vector fixes dim(); a vector of any other length
  // is dropped in silence and its id is not added.
  void push(std::string_view id, std::span<const int8_t> vec);
  // Room for n entries of length dim, to spare regrowth while filling.
  void reserve(size_t n, size_t dim);

  std::optional<size_t> dim() const { return dim_; }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  const std::string& id(size_t i) const { return ids_[i]; }
  std::span<const int8_t> vec(size_t i) const;
  const int8_t* data() const { return data_.data(); }

 private:
  std::optional<size_t> dim_;
  std::vector<std::string> ids_;
  std::vector<int8_t> data_;
};

namespace vector {

// Integer divisor that maps the dot product of two quantised unit vectors to ~1.0.
inline constexpr float SCORE_SCALE = 127.0f * 127.0f;

// L2-normalises in 32-bit floats (sum of squares added in component order),
// scales by 127, rounds halves away from zero and clamps to −127..127. An all-zero
// vector gives all zeros; a NaN component gives 0. [3, 4] → [76, 102].
EmbeddingBlob quantize_i8(std::span<const float> v);

// Signed dot product of the first n components, exact in 64 bits. Picks the
// widest vector instructions the processor offers at run time (AVX2 where
// present, else plain code).
int64_t dot_i8(const int8_t* a, const int8_t* b, size_t n);
// The same sum by plain scalar code, whatever the processor (the reference the
// vector kernels are checked against).
int64_t dot_i8_portable(const int8_t* a, const int8_t* b, size_t n);

// Scores `count` rows laid end to end `stride` bytes apart against the query's
// first n bytes (n <= stride): out[r] = (row r · query over n components) ÷
// 16129, the sum exact in 64 bits before the one conversion to float.
using ScoreRowsFn = void (*)(const int8_t* rows, size_t count, size_t stride, const int8_t* query, size_t n,
                             float* out);

// One build of the row scorer for one instruction set. Every kernel gives the
// same scores bit for bit; they differ only in speed.
struct ScoreKernel {
  const char* name;  // "avx512bw", "avx2", "baseline"
  ScoreRowsFn fn;
  bool available;  // this processor can run it
};

// Every kernel of this build, widest first. Any thread.
std::span<const ScoreKernel> score_kernels();

// Scores with the widest kernel the processor offers, chosen once at run time.
// Any thread.
void score_rows(const int8_t* rows, size_t count, size_t stride, const int8_t* query, size_t n, float* out);

// Scores every entry against the quantised query over their common prefix
// (min(index dim, query length) components) and returns the k best, highest
// score first. Equal scores keep index order, also across the cut at k, so the
// result equals a stable sort of all candidates cut to k. k = 0 or an empty
// index gives an empty list.
std::vector<ScoredItem> top_k(const VectorIndex& index, std::span<const float> query, size_t k);

// A run of candidates of one length laid end to end, as one block of a larger
// set. `dead`, when not null, holds one byte per entry: non-zero entries are
// scored but never returned.
struct CandidateRun {
  const int8_t* data = nullptr;
  size_t count = 0;
  std::string_view (*id)(const void* owner, size_t i) = nullptr;
  const void* owner = nullptr;
  const uint8_t* dead = nullptr;
};

// top_k over several runs taken as one index in the order given (entry
// positions run on across runs), all of length `dim`. The runs are scored side
// by side on `pool` (on this thread when null); the result does not depend on
// it.
std::vector<ScoredItem> top_k(std::span<const CandidateRun> runs, size_t dim, std::span<const float> query, size_t k,
                              WorkPool* pool = nullptr);

// ---- Many rows against many references at once
//
// The 8-bit copies are widened to 16 bits and padded with zeros to a multiple
// of WIDE_STEP components, so a tile of rows times references runs on whole
// vector registers. Every product and sum is an exact integer whatever the
// order, and the one conversion to float is that of score_rows, so a score is
// the very one score_rows gives for the same two vectors.

// Components per step of the widened copies.
inline constexpr size_t WIDE_STEP = 16;
// The longest copies whose sums fit 32 bits whatever the bytes (65536 ×
// 128 × 128 = 2^30).
inline constexpr size_t WIDE_MAX_DIM = 65536;

// `dim` rounded up to a whole number of steps.
size_t wide_stride(size_t dim);
// Appends `q` widened to 16 bits and zero-padded to `stride` (>= q.size()).
void append_wide(std::span<const int8_t> q, size_t stride, std::vector<int16_t>& out);

// out[r * out_stride + c] = (row r · reference c) ÷ 16129 for every r < nrows
// and c < nrefs; rows and references are widened copies `stride` apart,
// stride a multiple of WIDE_STEP and at most WIDE_MAX_DIM. Uses AVX2 when the
// processor has it. Any thread.
void wide_scores(const int16_t* rows, size_t nrows, const int16_t* refs, size_t nrefs, size_t stride, float* out,
                 size_t out_stride);
// The same scores by plain scalar code (the reference the kernel is checked
// against).
void wide_scores_portable(const int16_t* rows, size_t nrows, const int16_t* refs, size_t nrefs, size_t stride,
                          float* out, size_t out_stride);


// ---- Float kernels of the clustering (core/cluster.h)
//
// Each keeps every sum's own order of additions, with separate multiplies and
// adds (no fused multiply-add), so it gives the plain loop's floats bit for
// bit; the `_portable` forms are those plain loops. The dispatching forms use
// AVX2 when the processor has it. Any thread.

// Vectors per block of a transposed table, and query vectors per call.
inline constexpr size_t SIM_LANES = 8;
inline constexpr size_t SIM_ROWS = 4;

// Dot products of the SIM_ROWS vectors a[0..3] (each `dim` floats) with the
// vectors of blocks [b0, nb) of the transposed table `t` (block b holds dim
// rows of SIM_LANES floats: component k of vectors b*8 .. b*8+7), each summed
// in index order from 0. Writes out[r * out_stride + (b - b0) * 8 + lane].
void dot_blocks(const float* const* a, const float* t, size_t b0, size_t nb, size_t dim, float* out,
                size_t out_stride);
void dot_blocks_portable(const float* const* a, const float* t, size_t b0, size_t nb, size_t dim, float* out,
                         size_t out_stride);

// acc[k] += cells[by[t] * m + cols[k]] for each t < nby in order, for every
// k < count.
void run_on(const float* cells, size_t m, const uint32_t* cols, size_t count, const uint32_t* by, size_t nby,
            float* acc);
void run_on_portable(const float* cells, size_t m, const uint32_t* cols, size_t count, const uint32_t* by,
                     size_t nby, float* acc);

// Working room of outer_sums, kept between calls so they allocate nothing.
struct OuterPlan {
  std::vector<int32_t> where;  // steps × blocks × 8
  std::vector<float> got;      // a group's sums, block by block
};

// For each r of `outer` (clusters listed largest first): out[r] = one float
// sum, from 0, of cells[a * m + c] over every a of members[r] in order and,
// for each a, every c of `inner` in order. `cells` is symmetric (a
// similarity matrix, row stride m): the kernel may read cells[c * m + a]
// instead.
void outer_sums(const float* cells, size_t m, const std::vector<std::vector<uint32_t>>& members,
                const std::vector<uint32_t>& outer, const std::vector<uint32_t>& inner, OuterPlan& plan, float* out);
void outer_sums_portable(const float* cells, size_t m, const std::vector<std::vector<uint32_t>>& members,
                         const std::vector<uint32_t>& outer, const std::vector<uint32_t>& inner, float* out);

}  // namespace vector
}  // namespace tessiva::core
