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
// positions run on across runs), all of length `dim`.
std::vector<ScoredItem> top_k(std::span<const CandidateRun> runs, size_t dim, std::span<const float> query, size_t k);

}  // namespace vector
}  // namespace tessiva::core
