// Similarity of 32-bit float embeddings (faces and regions): cosine, best match
// within a labelled pool, and average-linkage grouping into look-alike clusters.
// Pure functions over memory: no catalog, no shared state, callable from any
// thread at once; the clustering does its data-parallel work on the pool it
// is handed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/parallel.h"

namespace tessiva::core::vector {

// The most inputs clustered together; larger inputs are cut into chunks of this.
inline constexpr size_t CLUSTER_CHUNK = 5000;

// One labelled vector: a face or subject id and its embedding.
struct Labelled {
  std::string id;
  std::vector<float> vec;
};

struct Match {
  std::string id;
  float similarity = 0;
};

// Cosine similarity in 32-bit arithmetic: Σab / (√Σb² × √Σa²), each sum taken
// in index order. 0 when the lengths differ, both are empty, or a norm is 0.
// Not clamped.
float cosine(const std::vector<float>& a, const std::vector<float>& b);

// The candidate most similar to `query`; among equal similarities the last one
// in the pool wins. Nothing for an empty pool.
std::optional<Match> best_match(const std::vector<float>& query, const std::vector<Labelled>& pool);

// Average-linkage agglomerative clustering of at most CLUSTER_CHUNK vectors:
// the most similar pair of clusters (earliest pair in list order on ties) is
// merged while its average similarity is at least `threshold`; the merged
// cluster holds the first cluster's members then the second's and goes to the
// end of the list. Result: clusters of ids, largest first (stable). A pair whose
// similarity is not a number never merges. The matrix is filled on `pool`
// (on this thread when null); the result does not depend on it.
std::vector<std::vector<std::string>> cluster_chunk(const std::vector<Labelled>& items, float threshold,
                                                   WorkPool* pool = nullptr);

// cluster_chunk over consecutive chunks of CLUSTER_CHUNK inputs; the clusters of
// all chunks, in chunk order, sorted again by size, largest first (stable).
std::vector<std::vector<std::string>> cluster(const std::vector<Labelled>& items, float threshold,
                                             WorkPool* pool = nullptr);

}  // namespace tessiva::core::vector
