// Cosine, best match and average-linkage clustering, checked against the worked
// cases and against a plain, literal implementation of the merge rule.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "app/runtime/runtime.h"
#include "core/cluster.h"

using namespace tessiva::core::vector;
using Clusters = std::vector<std::vector<std::string>>;

namespace {

// The merge rule written out literally: a full matrix, every pair of clusters
// re-summed at every step in member order, the first strictly greater pair wins.
Clusters reference_cluster(const std::vector<Labelled>& items, float threshold) {
  const size_t n = items.size();
  if (n == 0) return {};
  if (n == 1) return {{items[0].id}};
  std::vector<float> s(n * n, 0.0f);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) s[i * n + j] = s[j * n + i] = cosine(items[i].vec, items[j].vec);
  std::vector<std::vector<size_t>> list;
  for (size_t i = 0; i < n; ++i) list.push_back({i});
  while (list.size() >= 2) {
    size_t bp = 0, bq = 1;
    float best = 0;
    bool first = true;
    for (size_t p = 0; p < list.size(); ++p) {
      for (size_t q = p + 1; q < list.size(); ++q) {
        float acc = 0;
        for (size_t a : list[p])
          for (size_t b : list[q]) acc += s[a * n + b];
        const float l = acc / static_cast<float>(list[p].size() * list[q].size());
        if (first || l > best) {
          best = l;
          bp = p;
          bq = q;
          first = false;
        }
      }
    }
    if (best < threshold) break;
    std::vector<size_t> merged = list[bp];
    merged.insert(merged.end(), list[bq].begin(), list[bq].end());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(bq));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(bp));
    list.push_back(std::move(merged));
  }
  Clusters out;
  for (auto& c : list) {
    std::vector<std::string> ids;
    for (size_t m : c) ids.push_back(items[m].id);
    out.push_back(ids);
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  return out;
}

std::vector<Labelled> labelled(const std::vector<std::vector<float>>& vecs) {
  std::vector<Labelled> out;
  for (size_t i = 0; i < vecs.size(); ++i) out.push_back({"id" + std::to_string(i), vecs[i]});
  return out;
}

// Groups of noisy copies of random centres, shuffled, so that merges happen at
// many different levels; some exact duplicates give tied averages.
std::vector<Labelled> grouped_random(uint32_t seed, size_t n, size_t dim, size_t groups, float noise) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(groups, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = g(rng);
  std::vector<std::vector<float>> vecs;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 17 == 0) {
      vecs.push_back(vecs[i / 2]);  // an exact duplicate of an earlier vector
      continue;
    }
    auto v = centres[rng() % groups];
    const float scale = noise * static_cast<float>(1 + rng() % 4);
    for (auto& x : v) x += scale * g(rng);
    vecs.push_back(std::move(v));
  }
  return labelled(vecs);
}

}  // namespace

TEST(Cosine, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<float> a, b;
    float want;
  };
  const Case cases[] = {
      {"different lengths", {1, 0}, {1, 0, 0}, 0.0f},
      {"zero norm", {0, 0}, {1, 1}, 0.0f},
      {"both empty", {}, {}, 0.0f},
      {"parallel", {1, 2}, {2, 4}, 1.0f},
      {"opposite", {1, 0}, {-3, 0}, -1.0f},
      {"orthogonal", {1, 0}, {0, 5}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(cosine(c.a, c.b), c.want, 1e-6f);
  }
}

TEST(BestMatch, TiesGoToTheLastCandidate) {
  EXPECT_FALSE(best_match({1, 0}, {}).has_value());

  auto m = best_match({1, 0}, {{"a", {1, 1}}, {"b", {1, 1}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "b");

  m = best_match({}, {{"a", {1, 0}}, {"b", {0, 1}}, {"c", {2, 2}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "c");
  EXPECT_EQ(m->similarity, 0.0f);

  m = best_match({1, 0}, {{"near", {1, 0.1f}}, {"far", {0, 1}}, {"nearer", {1, 0.01f}}, {"off", {-1, 0}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "nearer");
  EXPECT_FLOAT_EQ(m->similarity, cosine({1, 0}, {1, 0.01f}));
}

TEST(ClusterChunk, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vecs;
    float threshold;
    Clusters want;
  };
  const Case cases[] = {
      {"empty", {}, 0.35f, {}},
      {"single", {{1, 0}}, 0.35f, {{"id0"}}},
      {"identical pair merges in input order", {{0.3f, 0.4f}, {0.3f, 0.4f}}, 0.35f, {{"id0", "id1"}}},
      {"orthogonal middle item stays alone", {{1, 2}, {2, -1}, {1, 2}}, 0.5f, {{"id0", "id2"}, {"id1"}}},
      // cosine([1,0],[1,1]) is exactly sqrt(0.5) as a float: equal to the threshold merges.
      {"equal to threshold merges", {{1, 0}, {1, 1}}, 1.0f / std::sqrt(2.0f), {{"id0", "id1"}}},
      {"threshold above one keeps input order", {{1, 0}, {1, 0}, {0, 1}}, 1.5f, {{"id0"}, {"id1"}, {"id2"}}},
      {"zero vectors never resemble", {{0, 0}, {0, 0}}, 0.0f, {{"id0", "id1"}}},
      {"zero vectors below a positive threshold", {{0, 0}, {0, 0}}, 0.1f, {{"id0"}, {"id1"}}},
      {"different lengths do not merge", {{1, 0}, {1, 0, 0}}, 0.5f, {{"id0"}, {"id1"}}},
      // 0,1 merge first; 2,3 next; the two pairs are far apart and stay apart.
      {"two pairs, merged clusters after singles by last merge",
       {{1, 0, 0}, {1, 0.05f, 0}, {0, 1, 0}, {0, 1, 0.02f}, {0, 0, 1}},
       0.9f,
       {{"id2", "id3"}, {"id0", "id1"}, {"id4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cluster_chunk(labelled(c.vecs), c.threshold), c.want);
    EXPECT_EQ(reference_cluster(labelled(c.vecs), c.threshold), c.want);
  }
}

TEST(ClusterChunk, AverageLinkageNotSingleLinkage) {
  // b is close to a and c close to b, but a and c are far apart: single linkage
  // would chain all three; the average of {a,b} with c stays below the threshold.
  const float t = 0.8f;
  auto items = labelled({{1, 0}, {std::cos(0.45f), std::sin(0.45f)}, {std::cos(1.0f), std::sin(1.0f)}});
  Clusters want = {{"id0", "id1"}, {"id2"}};
  EXPECT_EQ(cluster_chunk(items, t), want);
  EXPECT_EQ(reference_cluster(items, t), want);
}

// The linkage sum is taken in single floats in member order, not exactly: x's
// sum with the four c's rounds one step above the similarity of x and w, so x
// joins the c's, where an exact sum would tie and give x to w (the earlier
// pair), and the two groups would then come out different.
TEST(ClusterChunk, LinkageSumsInSingleFloatsInMemberOrder) {
  const std::vector<Labelled> items = {
      {"c0", {0.3125f, -0.1875f, -1.125f, 0.0f}}, {"c1", {0.4375f, -0.1875f, -1.25f, 0.0f}},
      {"c2", {0.75f, 0.0625f, -1.3125f, 0.0f}},   {"c3", {0.5625f, -0.0625f, -1.0f, 0.0f}},
      {"x", {1.125f, 0.125f, -1.0f, 0.0f}},       {"w", {1.125f, 0.125f, -1.0f, 0.786629975f}},
  };
  const float threshold = 0.83692044f;
  // The case holds only where the two sums part: the single-float sum of x
  // with the c's, divided by four, lies above the x–w similarity, the exact
  // one does not.
  float single = 0.0f;
  double exact = 0.0;
  for (size_t i = 0; i < 4; ++i) {
    single += cosine(items[4].vec, items[i].vec);
    exact += cosine(items[4].vec, items[i].vec);
  }
  const float xw = cosine(items[4].vec, items[5].vec);
  ASSERT_GT(single / 4.0f, xw);
  ASSERT_LE(static_cast<float>(exact) / 4.0f, xw);

  const Clusters want = {{"x", "c0", "c1", "c2", "c3"}, {"w"}};
  EXPECT_EQ(cluster_chunk(items, threshold), want);
  EXPECT_EQ(reference_cluster(items, threshold), want);
}

// A single item's sum with a new cluster is its sum with the first part run
// on over the second part, but a merged cluster's is not: each of its members
// runs over the whole new cluster before the next one starts. Running its sum
// with the first part on over the second would merge these five in another
// order ({id1, id2, id3, id0, id4}).
TEST(ClusterChunk, MergedClusterSumsAreNotRunOn) {
  const std::vector<float> a = {0.79186666f, 0.657308102f};
  const auto items = labelled({a, a, a, a, {1.06935704f, 0.886996686f}});
  const Clusters want = {{"id3", "id0", "id4", "id1", "id2"}};
  EXPECT_EQ(cluster_chunk(items, 0.0f), want);
  EXPECT_EQ(reference_cluster(items, 0.0f), want);
}

TEST(ClusterChunk, NotANumberNeverMerges) {
  const float nan = std::nanf("");
  auto items = labelled({{nan, 1}, {nan, 1}, {1, 1}, {1, 1}});
  Clusters want = {{"id2", "id3"}, {"id0"}, {"id1"}};
  EXPECT_EQ(cluster_chunk(items, 0.35f), want);
}

TEST(ClusterChunk, MatchesPlainImplementationOnRandomData) {
  struct Case {
    uint32_t seed;
    size_t n, dim, groups;
    float noise, threshold;
  };
  const Case cases[] = {
      {1, 120, 16, 6, 0.3f, 0.35f},  {2, 150, 8, 10, 0.5f, 0.5f}, {3, 90, 64, 3, 0.8f, 0.2f},
      {4, 200, 12, 25, 0.2f, 0.63f}, {5, 60, 3, 4, 0.4f, 0.9f},   {6, 130, 33, 7, 1.0f, 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
    auto items = grouped_random(c.seed, c.n, c.dim, c.groups, c.noise);
    auto got = cluster_chunk(items, c.threshold);
    EXPECT_EQ(got, reference_cluster(items, c.threshold));
    EXPECT_GT(got.size(), 1u);
    EXPECT_LT(got.size(), c.n);
  }
}

// Inputs large enough to be filled and scanned by several threads (here on
// this thread alone and on pools of two and five), of sizes that split
// unevenly among them and among the vector lanes; one holds a
// vector of another length (compared pair by pair), two merge everything
// (merged clusters' sums then fill most of the matrix); in the last, new
// clusters of more than 512 members still meet merged clusters, whose sums
// with them are then read from the merged clusters' own rows.
TEST(ClusterChunk, LargerInputsMatchPlainImplementation) {
  struct Case {
    uint32_t seed;
    size_t n, dim, groups;
    float noise, threshold;
    bool ragged;
  };
  const Case cases[] = {
      {11, 389, 29, 12, 0.5f, 0.3f, false},
      {12, 257, 16, 9, 0.4f, 0.45f, true},
      {13, 301, 7, 30, 0.6f, -1.0f, false},
      {16, 560, 12, 1, 0.5f, -1.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
    auto items = grouped_random(c.seed, c.n, c.dim, c.groups, c.noise);
    if (c.ragged) items[c.n / 3].vec.pop_back();
    const auto want = reference_cluster(items, c.threshold);
    EXPECT_EQ(cluster_chunk(items, c.threshold), want);
    for (size_t width : {2, 5}) {
      SCOPED_TRACE(::testing::Message() << "pool of " << width);
      tessiva::app::ComputePool pool(width);
      EXPECT_EQ(cluster_chunk(items, c.threshold, &pool), want);
    }
  }
}

TEST(Cluster, ChunksOfFiveThousandNeverMix) {
  std::vector<Labelled> items;
  for (size_t i = 0; i < CLUSTER_CHUNK + 1; ++i) items.push_back({"f" + std::to_string(i), {0.5f, 0.5f, 0.5f, 0.5f}});
  auto got = cluster(items, 0.35f);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].size(), CLUSTER_CHUNK);
  EXPECT_EQ(got[1], std::vector<std::string>{"f5000"});
  std::vector<std::string> first = got[0];
  std::sort(first.begin(), first.end());
  std::vector<std::string> want;
  for (size_t i = 0; i < CLUSTER_CHUNK; ++i) want.push_back("f" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(first, want);
}

TEST(Cluster, ChunkResultsAreSortedTogether) {
  // Chunk one: nearly orthogonal random vectors except one duplicated pair;
  // chunk two: a triple of identical vectors. The triple leads, then the pair,
  // then the lone items in input order.
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<Labelled> items;
  for (size_t i = 0; i < CLUSTER_CHUNK; ++i) {
    std::vector<float> v(256);
    for (auto& x : v) x = g(rng);
    items.push_back({"a" + std::to_string(i), std::move(v)});
  }
  items[4999].vec = items[10].vec;
  for (int i = 0; i < 3; ++i) items.push_back({"b" + std::to_string(i), {1, 2, 3}});
  auto got = cluster(items, 0.6f);
  ASSERT_EQ(got.size(), 4998u + 1 + 1);
  // b0 and b1 merge first; b2 comes before that new cluster in the list.
  EXPECT_EQ(got[0], (std::vector<std::string>{"b2", "b0", "b1"}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"a10", "a4999"}));
  EXPECT_EQ(got[2], std::vector<std::string>{"a0"});
  EXPECT_EQ(got[12], std::vector<std::string>{"a11"});
  EXPECT_EQ(got.back(), std::vector<std::string>{"a4998"});
}
