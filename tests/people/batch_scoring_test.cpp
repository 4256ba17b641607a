// Scoring many faces at once must give what scoring them one by one gives,
// bit for bit: the best subject per face, the subjects a face reaches, a
// cluster's suggestions and a subject's window. Faces are drawn around the
// subjects so that scores fall on both sides of every threshold, with ties
// between subjects, rejections, and vectors the 8-bit pass cannot judge
// (not a number, zero, tiny, huge, another length).
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "app/people/subject_match.h"
#include "app/runtime/runtime.h"

namespace tessiva::app {
namespace {

using core::vector::Labelled;

struct World {
  std::vector<KnownSubject> subjects;
  std::vector<Labelled> rows;
  RejectionSet rejected;
};

std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  if (s > 0)
    for (auto& x : v) x = float(x / std::sqrt(s));
  return v;
}

// Subjects of two kinds around random centres (two of them with the very same
// references, so they tie), and faces mixed from a centre and noise in every
// proportion.
World make_world(size_t dim, uint32_t seed, bool unusable_reference) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::uniform_real_distribution<float> u(0, 1);
  auto random_vec = [&] {
    std::vector<float> v(dim);
    for (auto& x : v) x = g(rng);
    return unit(v);
  };
  auto mix = [&](const std::vector<float>& c, float a) {
    auto n = random_vec();
    std::vector<float> v(dim);
    for (size_t k = 0; k < dim; ++k) v[k] = a * c[k] + (1 - a) * n[k];
    return v;
  };
  World w;
  std::vector<std::vector<float>> centres;
  for (int s = 0; s < 24; ++s) {
    KnownSubject k;
    k.subject.id = "s" + std::to_string(s);
    k.subject.name = "name " + std::to_string(s);
    k.kind = s % 5 == 4 ? "region" : "face";
    centres.push_back(random_vec());
    const int refs = 1 + int(rng() % 4);
    for (int r = 0; r < refs; ++r) k.references.push_back({k.subject.id, mix(centres.back(), 0.7f + 0.3f * u(rng))});
    w.subjects.push_back(std::move(k));
  }
  // A twin of subject 1, later in the list: every score ties.
  w.subjects.push_back(w.subjects[1]);
  w.subjects.back().subject.id = "twin";
  for (auto& r : w.subjects.back().references) r.id = "twin";
  // References the 8-bit pass passes over (another length, zero) or cannot
  // bound at all (not a number).
  w.subjects[2].references.push_back({"s2", std::vector<float>(dim / 2 + 1, 1.0f)});
  w.subjects[3].references.push_back({"s3", std::vector<float>(dim, 0.0f)});
  if (unusable_reference) w.subjects[6].references[0].vec[0] = std::numeric_limits<float>::quiet_NaN();

  for (int i = 0; i < 700; ++i) {
    const auto& c = centres[rng() % centres.size()];
    w.rows.push_back({"f" + std::to_string(i), mix(c, u(rng))});
  }
  // Exact copies of references: scores of 1 and ties.
  for (int i = 0; i < 10; ++i) {
    const auto& k = w.subjects[rng() % w.subjects.size()];
    w.rows.push_back({"copy" + std::to_string(i), k.references.front().vec});
  }
  auto odd = [&](const char* id, std::vector<float> v) { w.rows.push_back({id, std::move(v)}); };
  auto near1 = w.subjects[1].references.front().vec;
  odd("nan", near1);
  w.rows.back().vec[dim - 1] = std::numeric_limits<float>::quiet_NaN();
  odd("zero", std::vector<float>(dim, 0.0f));
  odd("short", std::vector<float>(dim / 2 + 1, 1.0f));
  odd("empty", {});
  auto tiny = near1;
  for (auto& x : tiny) x *= 1e-20f;
  odd("tiny", tiny);
  auto huge = near1;
  for (auto& x : huge) x *= 1e20f;
  odd("huge", huge);
  for (size_t i = 0; i < w.rows.size(); ++i)
    if (rng() % 6 == 0) w.rejected.insert({w.rows[i].id, w.subjects[rng() % w.subjects.size()].subject.id});
  w.rejected.insert({"copy0", w.subjects[0].subject.id});
  return w;
}

size_t index_of(const World& w, const std::string& subject_id) {
  for (size_t i = 0; i < w.subjects.size(); ++i)
    if (w.subjects[i].subject.id == subject_id) return i;
  ADD_FAILURE() << subject_id;
  return 0;
}

struct Case {
  const char* name;
  size_t dim;
  bool unusable_reference;
};
const Case CASES[] = {
    {"512 components", 512, false},
    {"a reference that is not a number: scored exactly throughout", 512, true},
    {"3 components", 3, false},
};

TEST(BatchScoring, BestSubjectPerFaceAsOneByOne) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    const World w = make_world(c.dim, 11, c.unusable_reference);
    std::vector<uint8_t> include(w.rows.size());
    for (size_t i = 0; i < include.size(); ++i) include[i] = i % 7 != 3;
    for (const std::string kind : {"face", "region"}) {
      for (const float min_score : {0.45f, 0.61f}) {
        const auto got = best_subjects_for_rows(w.subjects, kind, w.rows, include, w.rejected, min_score);
        ASSERT_EQ(got.size(), w.rows.size());
        size_t guessed = 0;
        for (size_t i = 0; i < w.rows.size(); ++i) {
          SCOPED_TRACE(w.rows[i].id);
          std::optional<RowMatch> want;
          core::FaceRow row;
          row.id = w.rows[i].id;
          row.vec = w.rows[i].vec;
          const auto m = best_subject_for_vector(w.subjects, kind, row, w.rejected);
          if (include[i] && m && m->score >= min_score) want = RowMatch{index_of(w, m->subject.id), m->score};
          ASSERT_EQ(got[i].has_value(), want.has_value());
          if (!want) continue;
          ++guessed;
          EXPECT_EQ(got[i]->subject, want->subject);
          EXPECT_EQ(got[i]->score, want->score);
        }
        EXPECT_GT(guessed, 0u);  // the world does reach the threshold
      }
    }
  }
}

TEST(BatchScoring, ReachesAndClusterSuggestionsAsOneByOne) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    const World w = make_world(c.dim, 23, c.unusable_reference);
    for (const std::string kind : {"face", "region"}) {
      const float threshold = kind == "region" ? CLUSTER_SUGGEST_REGION_MIN : CLUSTER_SUGGEST_FACE_MIN;
      const auto reaches = subjects_reached_by_rows(w.subjects, kind, w.rows, {}, w.rejected, threshold);
      for (size_t i = 0; i < w.rows.size(); ++i) {
        std::vector<std::pair<size_t, float>> want, got;
        for (size_t s = 0; s < w.subjects.size(); ++s) {
          if (w.subjects[s].kind != kind || w.rejected.count({w.rows[i].id, w.subjects[s].subject.id})) continue;
          const auto m = core::vector::best_match(w.rows[i].vec, w.subjects[s].references);
          if (m && m->similarity >= threshold) want.emplace_back(s, m->similarity);
        }
        for (const auto& r : reaches[i]) got.emplace_back(r.subject, r.score);
        ASSERT_EQ(got, want) << w.rows[i].id;
      }
      // Clusters of consecutive faces, of every size up to 12.
      for (size_t start = 0, size = 1; start < w.rows.size(); start += size, size = size % 12 + 1) {
        std::vector<Labelled> members;
        std::vector<std::pair<std::string_view, const std::vector<RowMatch>*>> reached;
        for (size_t i = start; i < std::min(w.rows.size(), start + size); ++i) {
          members.push_back(w.rows[i]);
          reached.emplace_back(w.rows[i].id, &reaches[i]);
        }
        const auto want = suggest_subject_for_cluster(w.subjects, kind, members, w.rejected);
        const auto got = suggest_from_reaches(w.subjects, reached);
        auto same = [](const ClusterSuggestion& a, const ClusterSuggestion& b) {
          EXPECT_EQ(a.subject.id, b.subject.id);
          EXPECT_EQ(a.score, b.score);
          EXPECT_EQ(a.face_ids, b.face_ids);
        };
        ASSERT_EQ(got.best.has_value(), want.best.has_value()) << start;
        if (want.best) same(*got.best, *want.best);
        ASSERT_EQ(got.alternates.size(), want.alternates.size()) << start;
        for (size_t k = 0; k < want.alternates.size(); ++k) same(got.alternates[k], want.alternates[k]);
      }
    }
  }
}

TEST(BatchScoring, WindowScoresAsOneByOne) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    const World w = make_world(c.dim, 37, c.unusable_reference);
    for (const auto& [low, high] : {std::pair{0.45f, 0.55f}, std::pair{0.61f, 0.72f}}) {
      size_t taken = 0;
      for (const size_t s : {0, 2, 3, 6}) {
        const auto& refs = w.subjects[s].references;
        const auto got = best_scores_in_window(w.rows, refs, low, high);
        for (size_t i = 0; i < w.rows.size(); ++i) {
          std::optional<float> want;
          const auto m = core::vector::best_match(w.rows[i].vec, refs);
          if (m && low <= m->similarity && m->similarity < high) want = m->similarity;
          ASSERT_EQ(got[i], want) << w.rows[i].id;
          taken += want.has_value();
        }
      }
      EXPECT_GT(taken, 0u);  // the world does fall in the window
    }
  }
}


// Many rows and many references: the rows are scored in blocks and the
// references in slices, side by side on a pool's threads, and a subject's
// references straddle the slices. Every result still equals one-by-one
// scoring, ties and rejections included.
TEST(BatchScoring, ManyRowsAndReferencesAsOneByOne) {
  World w = make_world(512, 53, false);
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  for (auto& s : w.subjects) {
    const auto base = s.references.front().vec;
    for (int r = 0; r < 24; ++r) {
      std::vector<float> v = base;
      for (auto& x : v) x += 0.04f * g(rng);
      s.references.push_back({s.subject.id, unit(v)});
    }
  }
  // The twin ties again with its model's larger pool.
  w.subjects[24].references = w.subjects[1].references;
  for (auto& r : w.subjects[24].references) r.id = "twin";
  std::vector<uint8_t> include(w.rows.size());
  for (size_t i = 0; i < include.size(); ++i) include[i] = i % 5 != 1;

  ComputePool pool(4);
  for (const std::string kind : {"face", "region"}) {
    SCOPED_TRACE(kind);
    const auto best = best_subjects_for_rows(w.subjects, kind, w.rows, include, w.rejected, 0.45f, &pool);
    const auto reaches = subjects_reached_by_rows(w.subjects, kind, w.rows, include, w.rejected, 0.45f, &pool);
    size_t guessed = 0;
    for (size_t i = 0; i < w.rows.size(); ++i) {
      SCOPED_TRACE(w.rows[i].id);
      core::FaceRow row;
      row.id = w.rows[i].id;
      row.vec = w.rows[i].vec;
      std::optional<RowMatch> want;
      const auto m = best_subject_for_vector(w.subjects, kind, row, w.rejected);
      if (include[i] && m && m->score >= 0.45f) want = RowMatch{index_of(w, m->subject.id), m->score};
      ASSERT_EQ(best[i].has_value(), want.has_value());
      if (want) {
        ++guessed;
        EXPECT_EQ(best[i]->subject, want->subject);
        EXPECT_EQ(best[i]->score, want->score);
      }
      std::vector<std::pair<size_t, float>> want_reach, got_reach;
      for (size_t s = 0; include[i] && s < w.subjects.size(); ++s) {
        if (w.subjects[s].kind != kind || w.rejected.count({w.rows[i].id, w.subjects[s].subject.id})) continue;
        const auto b = core::vector::best_match(w.rows[i].vec, w.subjects[s].references);
        if (b && b->similarity >= 0.45f) want_reach.emplace_back(s, b->similarity);
      }
      for (const auto& r : reaches[i]) got_reach.emplace_back(r.subject, r.score);
      ASSERT_EQ(got_reach, want_reach);
    }
    EXPECT_GT(guessed, 0u);
  }
}

}  // namespace
}  // namespace tessiva::app
