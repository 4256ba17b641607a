// Reference pools, matching, guarded tagging, propagation and cluster
// suggestions.
#include "app/people/subject_match.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_set>

#include "app/people/people_text.h"

namespace tessiva::app {

float match_threshold(const std::string& kind) { return kind == "region" ? REGION_MATCH_MIN : FACE_MATCH_MIN; }

namespace {

bool is_region(const core::FaceRow& r) { return r.embed_kind == core::EmbedKind::Region; }
bool wide_or_region(const core::FaceRow& r) { return is_region(r) || r.w >= POOL_MIN_FACE_WIDTH; }

std::vector<core::vector::Labelled> entries_of(const std::string& subject_id, std::vector<core::FaceRow> refs) {
  std::vector<core::vector::Labelled> out;
  out.reserve(refs.size());
  for (auto& r : refs) out.push_back({subject_id, std::move(r.vec)});
  return out;
}

// A stored vector (little-endian 32-bit floats, as the catalog writes them)
// into `vec`, reusing its room.
void floats_into(std::string_view b, std::vector<float>& vec) {
  vec.resize(b.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!vec.empty()) std::memcpy(vec.data(), b.data(), vec.size() * 4);
  } else {
    for (size_t i = 0; i < vec.size(); ++i) {
      const uint32_t u = uint32_t(uint8_t(b[4 * i])) | uint32_t(uint8_t(b[4 * i + 1])) << 8 |
                         uint32_t(uint8_t(b[4 * i + 2])) << 16 | uint32_t(uint8_t(b[4 * i + 3])) << 24;
      std::memcpy(&vec[i], &u, 4);
    }
  }
}

std::vector<float> floats_of(std::string_view b) {
  std::vector<float> vec;
  floats_into(b, vec);
  return vec;
}

// How far the 8-bit cosine of two vectors of length `dim` can be from the
// exact one: each side is off by at most e = sqrt(dim) * 0.5 / 127 in length
// after rounding, so the dot product by at most 2e + e^2; a little more covers
// the float arithmetic of both.
float quantised_cosine_bound(size_t dim) {
  const double e = std::sqrt(double(dim)) * 0.5 / 127.0;
  return static_cast<float>(2 * e + e * e + 1e-4);
}

// ---- The candidates of one kind
//
// Propagation scores every unassigned face of a kind against the subjects. The
// rows are read once, straight into (id, vector) entries, with no row object
// per face, and scored in one batch (subjects_reached_by_rows): the 8-bit
// copies are made once per batch, not once per subject, and only where the
// 8-bit score leaves the outcome open is a pair scored exactly, so the result
// is that of scoring every pair exactly.

struct Candidates {
  std::vector<core::vector::Labelled> rows;  // id and vector, in row order
  std::vector<uint8_t> eligible;             // a region or a face at least POOL_MIN_FACE_WIDTH wide
};

// Candidates read and scored together: at most this many rows are held at a
// time, their buffers reused from block to block, so a large library's
// vectors are never all in memory at once.
constexpr size_t CANDIDATE_BLOCK_ROWS = 16384;

// The candidates of a kind that reach a subject, with their reaches.
struct Reached {
  std::vector<std::string> ids;
  std::vector<std::vector<RowMatch>> reaches;  // per id: subjects_reached_by_rows' list, in subject order
};

// Streams the unassigned, visible rows of `kind` straight from the catalog
// into blocks of (id, vector) entries and scores each block against
// `subjects` (subjects_reached_by_rows at `threshold`, which must be above 0).
Result<Reached> reach_candidates(core::Catalog& cat, const std::vector<KnownSubject>& subjects,
                                 const std::string& kind, const RejectionSet& rejected, float threshold,
                                 core::WorkPool* pool, double* scoring_s) {
  Reached out;
  std::vector<core::vector::Labelled> block(CANDIDATE_BLOCK_ROWS);
  std::vector<uint8_t> eligible(CANDIDATE_BLOCK_ROWS);
  size_t used = 0;
  auto score = [&] {
    const auto t = std::chrono::steady_clock::now();
    const std::span<const core::vector::Labelled> rows(block.data(), used);
    auto reaches = subjects_reached_by_rows(subjects, kind, rows, std::span<const uint8_t>(eligible.data(), used),
                                            rejected, threshold, pool);
    for (size_t i = 0; i < used; ++i) {
      if (reaches[i].empty()) continue;
      out.ids.push_back(block[i].id);
      out.reaches.push_back(std::move(reaches[i]));
    }
    used = 0;
    if (scoring_s) *scoring_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  auto read = cat.for_each_candidate_face(kind, [&](const core::CandidateFace& f) {
    auto& row = block[used];
    row.id.assign(f.id);
    floats_into(f.vec_bytes, row.vec);
    eligible[used] = f.embed_kind == core::EmbedKind::Region || f.w >= POOL_MIN_FACE_WIDTH ? 1 : 0;
    if (++used == CANDIDATE_BLOCK_ROWS) score();
  });
  if (!read) return read.error();
  if (used > 0) score();
  return out;
}

Candidates candidates_of(const std::vector<core::FaceRow>& rows) {
  Candidates c;
  c.rows.reserve(rows.size());
  c.eligible.reserve(rows.size());
  for (const auto& r : rows) {
    c.rows.push_back({r.id, r.vec});
    c.eligible.push_back(wide_or_region(r) ? 1 : 0);
  }
  return c;
}

// The eligible candidates whose score against `refs` reaches `threshold` and
// that are not rejected for `subject_id`, in row order.
std::vector<std::string> reaching(const std::string& subject_id, const std::vector<core::vector::Labelled>& refs,
                                  float threshold, const Candidates& c, const RejectionSet& rejected) {
  std::vector<std::string> out;
  if (refs.empty() || c.rows.empty()) return out;
  if (!(threshold > 0)) {
    // A zero score (a reference of another length) counts here, which the
    // 8-bit pass cannot see: every pair is scored exactly.
    for (size_t i = 0; i < c.rows.size(); ++i) {
      if (!c.eligible[i] || rejected.count({c.rows[i].id, subject_id})) continue;
      const auto best = core::vector::best_match(c.rows[i].vec, refs);
      if (best && best->similarity >= threshold) out.push_back(c.rows[i].id);
    }
    return out;
  }
  // One subject alone: the kind text only has to agree with the call's.
  static const std::string KIND = "candidates";
  std::vector<KnownSubject> subjects(1);
  subjects[0].subject.id = subject_id;
  subjects[0].references = refs;
  subjects[0].kind = KIND;
  const auto reaches = subjects_reached_by_rows(subjects, KIND, c.rows, c.eligible, rejected, threshold);
  for (size_t i = 0; i < reaches.size(); ++i)
    if (!reaches[i].empty()) out.push_back(c.rows[i].id);
  return out;
}

// Seconds since `t`, added to `into` when it is not null.
void add_seconds(double* into, std::chrono::steady_clock::time_point t) {
  if (into) *into += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---- Tagging new faces

// What tagging would do for the given faces, decided on what is stored now:
// the names of faces that carry a known subject, and the tags to write.
struct TagPlan {
  struct Tag {
    FaceTag tag;
    std::optional<std::string> expected_subject_id;  // the row's subject when read
    std::string item_id;
  };
  std::vector<Tag> tags;
  std::unordered_map<std::string, std::string> names;  // faces already carrying a known subject
};

Result<TagPlan> plan_tags(core::Catalog& cat, const std::vector<std::string>& face_ids) {
  TagPlan plan;
  if (face_ids.empty()) return plan;
  TRY_ASSIGN(subjects, load_subject_pools(cat));
  if (subjects->empty()) return plan;
  TRY_ASSIGN(rows, cat.faces_by_ids(face_ids));
  // The rejections filter the writes: an unreadable table is an error, never
  // "no rejections".
  TRY_ASSIGN(rejected, cat.face_rejections());
  for (const auto& row : *rows) {
    const KnownSubject* own = nullptr;
    if (row.subject_id) {
      for (const auto& s : *subjects)
        if (s.subject.id == *row.subject_id) own = &s;
    }
    if (own) {
      plan.names[row.id] = own->subject.name;
      continue;
    }
    if (row.ignored) continue;
    const std::string kind = core::to_text(row.embed_kind);
    const auto m = best_subject_for_vector(*subjects, kind, row, *rejected);
    if (!m || !(m->score >= match_threshold(kind))) continue;
    plan.tags.push_back({FaceTag{row.id, m->subject.id, m->subject.name}, row.subject_id, row.item_id});
  }
  return plan;
}

}  // namespace

std::vector<core::FaceRow> reference_faces(const std::vector<core::FaceRow>& faces) {
  std::vector<core::FaceRow> out;
  for (const auto& f : faces)
    if (!f.auto_tagged && wide_or_region(f)) out.push_back(f);
  if (!out.empty()) return out;
  for (const auto& f : faces)
    if (wide_or_region(f)) out.push_back(f);
  if (!out.empty()) return out;
  return faces;
}

Result<std::optional<SubjectPool>> subject_pool(core::Catalog& cat, const std::string& subject_id) {
  TRY_ASSIGN(faces, cat.faces_of_subject(subject_id));
  if (faces->empty()) return std::optional<SubjectPool>();
  auto refs = reference_faces(*faces);
  SubjectPool pool;
  pool.kind = core::to_text(refs.front().embed_kind);
  pool.references = entries_of(subject_id, std::move(refs));
  return std::optional<SubjectPool>(std::move(pool));
}

Result<std::vector<KnownSubject>> load_subject_pools(core::Catalog& cat) {
  TRY_ASSIGN(subjects, cat.list_subjects());
  // Every assigned row in one read, in row order, instead of a query per
  // subject. Of a face row's columns only those that choose the references
  // are read, and reference_faces' choice is made as the rows arrive, so only
  // the rows that may still be references keep their vectors.
  struct Pool {
    int tier = -1;  // 2: hand-named regions and wide faces; 1: regions and wide faces; 0: any
    std::string kind;
    std::vector<core::vector::Labelled> references;
  };
  std::unordered_map<std::string, Pool> pools;
  auto read = cat.for_each_assigned_face([&](const core::AssignedFace& f) {
    const bool wide = f.embed_kind == core::EmbedKind::Region || f.w >= POOL_MIN_FACE_WIDTH;
    const int tier = wide ? (f.auto_tagged ? 1 : 2) : 0;
    auto& pool = pools[std::string(f.subject_id)];
    if (tier < pool.tier) return;
    if (tier > pool.tier) {
      pool.tier = tier;
      pool.kind = core::to_text(f.embed_kind);
      pool.references.clear();
    }
    pool.references.push_back({std::string(f.subject_id), floats_of(f.vec_bytes)});
  });
  if (!read) return read.error();
  std::vector<KnownSubject> out;
  out.reserve(subjects->size());
  for (auto& s : *subjects) {
    auto it = pools.find(s.id);
    if (it == pools.end()) continue;
    out.push_back(KnownSubject{std::move(s), std::move(it->second.references), std::move(it->second.kind)});
  }
  return out;
}

std::optional<SubjectMatch> score_against_pool(const std::vector<float>& vec, const KnownSubject& subject) {
  const auto best = core::vector::best_match(vec, subject.references);
  if (!best) return std::nullopt;
  return SubjectMatch{subject.subject, best->similarity};
}

std::optional<SubjectMatch> best_subject_for_vector(const std::vector<KnownSubject>& subjects, const std::string& kind,
                                                    const core::FaceRow& row, const RejectionSet& rejected) {
  std::optional<SubjectMatch> best;
  for (const auto& s : subjects) {
    if (s.kind != kind) continue;
    if (rejected.count({row.id, s.subject.id})) continue;
    auto m = score_against_pool(row.vec, s);
    if (!m) continue;
    if (!best || !(best->score > m->score)) best = std::move(m);
  }
  return best;
}

Result<NewFaceTags> tag_new_faces(core::Catalog& cat, const std::vector<std::string>& face_ids) {
  TRY_ASSIGN(plan, plan_tags(cat, face_ids));
  NewFaceTags out;
  out.names = std::move(plan->names);
  if (plan->tags.empty()) return out;
  // All the tags in one transaction, with the people texts of their items
  // marked stale in it, so a crash never leaves a name that the item's text
  // does not follow (start-up rebuilds marked texts).
  TRY_ASSIGN(tx, cat.begin_write());
  std::vector<std::string> items;
  for (auto& t : plan->tags) {
    // Guarded: the row changes only while it still has the subject it had when read.
    TRY_ASSIGN(changed, cat.assign_face_guarded(t.tag.face_id, t.tag.subject_id, t.expected_subject_id));
    if (!*changed) continue;  // decided by the user meanwhile
    items.push_back(t.item_id);
    out.names[t.tag.face_id] = t.tag.name;
    out.written.push_back(std::move(t.tag));
  }
  if (!items.empty()) {
    if (auto m = cat.mark_people_text_stale(dedup_strings(items)); !m) return m.error();
  }
  if (auto c = tx->commit(); !c) return c.error();
  return out;
}

Result<std::unordered_map<std::string, std::string>> names_for_new_faces(core::Catalog& cat,
                                                                         const std::vector<std::string>& face_ids) {
  TRY_ASSIGN(plan, plan_tags(cat, face_ids));
  auto names = std::move(plan->names);
  for (const auto& t : plan->tags) names[t.tag.face_id] = t.tag.name;
  return names;
}

Result<std::vector<std::string>> auto_assign_to_subject(core::Catalog& cat, const std::string& subject_id,
                                                        const std::vector<core::vector::Labelled>& references,
                                                        float threshold, const std::vector<core::FaceRow>& candidates,
                                                        const RejectionSet& rejected) {
  const auto chosen = reaching(subject_id, references, threshold, candidates_of(candidates), rejected);
  if (chosen.empty()) return chosen;
  TRY_ASSIGN(tx, cat.begin_write());
  TRY_ASSIGN(assigned, cat.assign_faces_guarded(subject_id, chosen));
  if (auto c = tx->commit(); !c) return c.error();
  return std::move(*assigned);
}

Result<uint64_t> propagate_subject(core::Catalog& cat, const std::string& subject_id) {
  TRY_ASSIGN(pool, subject_pool(cat, subject_id));
  if (!*pool) return uint64_t{0};
  TRY_ASSIGN(rejected, cat.face_rejections());
  std::vector<KnownSubject> one(1);
  one[0].subject.id = subject_id;
  one[0].references = std::move((*pool)->references);
  one[0].kind = (*pool)->kind;
  TRY_ASSIGN(reached, reach_candidates(cat, one, one[0].kind, *rejected, match_threshold(one[0].kind), nullptr, nullptr));
  if (reached->ids.empty()) return uint64_t{0};
  TRY_ASSIGN(tx, cat.begin_write());
  TRY_ASSIGN(assigned, cat.assign_faces_guarded(subject_id, reached->ids));
  if (auto c = tx->commit(); !c) return c.error();
  return static_cast<uint64_t>(assigned->size());
}

Result<uint64_t> repropagate_all_in(const std::string& db_path, const HttpClient& http, const std::string& embed_url,
                                    core::WorkPool* pool, PropagationTimes* times) {
  using Clock = std::chrono::steady_clock;
  auto t = Clock::now();
  TRY_ASSIGN(cat, core::Catalog::open(db_path));
  TRY_ASSIGN(subjects, load_subject_pools(*cat));
  TRY_ASSIGN(rejected, cat->face_rejections());
  add_seconds(times ? &times->pools_s : nullptr, t);

  // Who claims each face: every subject in name order takes the faces it
  // reaches that no earlier subject took, so a face goes to the first subject
  // (name order) it reaches. The scores are all taken first, kind by kind; a
  // face whose guarded write a subject is refused (the user decided meanwhile)
  // passes on to the next subject it reaches, as it would in a run that
  // scored subject after subject.
  std::map<std::string, Reached> kinds;
  struct Claim {
    Reached* kind;
    size_t row;   // index into the kind's reached ids
    size_t next;  // the position in the row's reaches after this subject
  };
  std::vector<std::vector<Claim>> claims(subjects->size());
  for (const auto& s : *subjects) {
    if (kinds.count(s.kind)) continue;
    t = Clock::now();
    double scoring_s = 0;
    TRY_ASSIGN(reached, reach_candidates(*cat, *subjects, s.kind, *rejected, match_threshold(s.kind), pool, &scoring_s));
    if (times) {
      times->scoring_s += scoring_s;
      times->read_s += std::chrono::duration<double>(Clock::now() - t).count() - scoring_s;
    }
    Reached& k = kinds[s.kind] = std::move(*reached);
    for (size_t i = 0; i < k.reaches.size(); ++i) claims[k.reaches[i][0].subject].push_back({&k, i, 1});
  }

  // The writes, in name order. Subjects share a transaction until it has been
  // open for PROPAGATION_GROUP_MS, so the write lock is held only briefly and
  // the full-text index is merged once per group; each subject's writes (its
  // assignments and the people texts of its items) sit in a savepoint of
  // their own, so a failure keeps every earlier subject's. The embeddings
  // follow each group's commit, outside it.
  uint64_t total = 0;
  std::optional<core::Transaction> group;
  Clock::time_point group_start;
  std::vector<ItemText> texts;  // the group's, latest per item last
  auto finish_group = [&]() -> Result<void> {
    if (!group) return Ok();
    t = Clock::now();
    auto c = group->commit();
    group.reset();
    add_seconds(times ? &times->commits_s : nullptr, t);
    if (!c) return c.error();
    // An item named by several subjects of the group is embedded once, with
    // its last text.
    std::vector<ItemText> last;
    std::unordered_set<std::string_view> seen;
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
      if (seen.insert(it->item_id).second) last.push_back(*it);
    std::reverse(last.begin(), last.end());
    texts.clear();
    t = Clock::now();
    reembed_items(*cat, http, embed_url, last);
    add_seconds(times ? &times->embed_s : nullptr, t);
    return Ok();
  };
  auto fail = [&](Error e) -> Result<uint64_t> {
    if (auto f = finish_group(); !f) return f.error();
    return e;
  };
  for (size_t s = 0; s < subjects->size(); ++s) {
    auto& mine = claims[s];
    if (mine.empty()) continue;
    std::sort(mine.begin(), mine.end(), [](const Claim& a, const Claim& b) { return a.row < b.row; });
    const std::string& subject_id = (*subjects)[s].subject.id;
    std::vector<std::string> ids;
    ids.reserve(mine.size());
    for (const auto& c : mine) ids.push_back(c.kind->ids[c.row]);

    if (!group) {
      t = Clock::now();
      auto g = cat->begin_write();
      add_seconds(times ? &times->writes_s : nullptr, t);
      if (!g) return g.error();
      group.emplace(std::move(*g));
      group_start = Clock::now();
    }
    // The subject's savepoint ends inside this step, before a failure
    // commits the group's earlier subjects.
    std::vector<std::string> assigned;
    std::vector<ItemText> rewritten;
    auto step = [&]() -> Result<void> {
      t = Clock::now();
      TRY_ASSIGN(savepoint, cat->begin_write());
      TRY_ASSIGN(done, cat->assign_faces_guarded(subject_id, ids));
      assigned = std::move(*done);
      add_seconds(times ? &times->writes_s : nullptr, t);
      if (!assigned.empty()) {
        t = Clock::now();
        TRY_ASSIGN(items, cat->subject_item_ids(subject_id));
        TRY_ASSIGN(texts_of_items, rewrite_people_texts(*cat, *items));
        rewritten = std::move(*texts_of_items);
        add_seconds(times ? &times->people_text_s : nullptr, t);
      }
      return savepoint->commit();
    };
    if (auto r = step(); !r) return fail(r.error());

    // Faces refused here pass on to the next subject they reach.
    if (assigned.size() < ids.size()) {
      std::unordered_set<std::string_view> taken(assigned.begin(), assigned.end());
      for (const auto& c : mine) {
        const auto& reaches = c.kind->reaches[c.row];
        if (taken.count(c.kind->ids[c.row]) || c.next >= reaches.size()) continue;
        claims[reaches[c.next].subject].push_back({c.kind, c.row, c.next + 1});
      }
    }
    if (assigned.empty()) continue;
    total += assigned.size();
    for (auto& text : rewritten) texts.push_back(std::move(text));
    if (Clock::now() - group_start >= PROPAGATION_GROUP_MS) {
      if (auto f = finish_group(); !f) return f.error();
    }
  }
  if (auto f = finish_group(); !f) return f.error();
  return total;
}

ClusterSuggestions suggest_subject_for_cluster(const std::vector<KnownSubject>& subjects, const std::string& kind,
                                               const std::vector<core::vector::Labelled>& members,
                                               const RejectionSet& rejected) {
  const float threshold = kind == "region" ? CLUSTER_SUGGEST_REGION_MIN : CLUSTER_SUGGEST_FACE_MIN;
  std::vector<ClusterSuggestion> all;
  for (const auto& s : subjects) {
    if (s.kind != kind) continue;
    ClusterSuggestion sug{s.subject, {}, std::numeric_limits<float>::lowest()};
    for (const auto& m : members) {
      if (rejected.count({m.id, s.subject.id})) continue;
      const auto best = core::vector::best_match(m.vec, s.references);
      if (!best || !(best->similarity >= threshold)) continue;
      sug.face_ids.push_back(m.id);
      sug.score = std::max(sug.score, best->similarity);
    }
    if (!sug.face_ids.empty()) all.push_back(std::move(sug));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  ClusterSuggestions out;
  if (all.empty()) return out;
  out.best = std::move(all.front());
  for (size_t i = 1; i < all.size() && i <= 2; ++i) out.alternates.push_back(std::move(all[i]));
  return out;
}

std::vector<std::string> dedup_strings(const std::vector<std::string>& texts) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (seen.insert(t).second) out.push_back(t);
  return out;
}

// ---- Scoring many rows at once
//
// The 8-bit score of a row against a reference is within
// quantised_cosine_bound of the exact cosine, so a subject whose 8-bit score
// is far enough below the best one (or below the lowest score that counts)
// cannot win, and is never scored exactly. Rows and references the bound does
// not cover are always scored exactly; references of another length score 0
// exactly, which never counts here, since every threshold is above 0.
//
// The 8-bit pass runs as a blocked matrix product: a block of rows against a
// slice of the references small enough to stay in a core's cache, so each
// reference is read from memory once per block of rows rather than once per
// row (the tile kernels are core::vector::wide_scores). Blocks of rows are
// shared out on the pool the caller hands in, and each row's exact scoring is
// done within its block. A row's result depends on the
// row alone, so how the rows are split changes nothing.

namespace {

// Finite components and a sum of squares that is 0 or far from the float
// range's ends: only then do the 8-bit copy and the exact cosine agree within
// the bound (an underflowing or overflowing norm spoils both).
bool boundable(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) {
    if (!std::isfinite(x)) return false;
    s += x * x;
  }
  return std::isfinite(s) && (s == 0 || s >= 1e-30f);
}

// The length of the first non-empty vector of the rows; 0 when none.
size_t first_dim(std::span<const core::vector::Labelled> rows) {
  for (const auto& r : rows)
    if (!r.vec.empty()) return r.vec.size();
  return 0;
}

bool included(std::span<const uint8_t> include, size_t i) { return include.empty() || include[i]; }

// Rows scored together against each slice of the references.
constexpr size_t ROW_BLOCK = 32;
// The widened references of one slice: with the block's rows they stay in a
// core's second-level cache.
constexpr size_t REF_SLICE_BYTES = 128 * 1024;

// Appends the 8-bit copy of `vec` (core::vector::quantize_i8), widened and
// padded to `stride` for core::vector::wide_scores.
void append_wide(const std::vector<float>& vec, size_t stride, std::vector<int16_t>& out) {
  core::vector::append_wide(core::vector::quantize_i8(vec), stride, out);
}

// Scores rows against the subjects of one kind, each pair exactly only where
// the 8-bit score leaves open whether it matters.
class KindScorer {
 public:
  KindScorer(const std::vector<KnownSubject>& subjects, const std::string& kind,
             std::span<const core::vector::Labelled> rows, const RejectionSet& rejected)
      : subjects_(subjects),
        rows_(rows),
        rejected_(rejected),
        dim_(first_dim(rows)),
        stride_(core::vector::wide_stride(dim_)) {
    for (size_t i = 0; i < subjects.size(); ++i)
      if (subjects[i].kind == kind) pools_.push_back(i);
    for (size_t g = 0; g < pools_.size(); ++g) {
      for (const auto& r : subjects[pools_[g]].references) {
        if (dim_ == 0 || r.vec.size() != dim_) continue;
        if (!boundable(r.vec)) exact_only_ = true;
        append_wide(r.vec, stride_, refs_wide_);
        ref_group_.push_back(static_cast<uint32_t>(g));
      }
    }
    // Too long for the 32-bit sums: every pair is scored exactly.
    if (dim_ > core::vector::WIDE_MAX_DIM) exact_only_ = true;
    bound_ = quantised_cosine_bound(dim_);
    for (const auto& [face, subject] : rejected) rejecting_.insert(face);
  }

  bool empty() const { return pools_.empty(); }

  // For each included row, calls visit(row index, subject index, exact score)
  // for each subject not rejected for the row whose exact score may reach
  // floor_of(top 8-bit score, bound), in subject order; the others score
  // below that floor. One row's calls come in a run from one thread; rows
  // come in any order, from several threads at once (the blocks of rows are
  // shared out on `pool`; on this thread alone when null).
  template <class Floor, class Visit>
  void run(core::WorkPool* pool, std::span<const uint8_t> include, Floor floor_of, Visit visit) const {
    const size_t n = rows_.size();
    core::parallel_for(pool, (n + ROW_BLOCK - 1) / ROW_BLOCK, [&](size_t b) {
      score_block(b * ROW_BLOCK, std::min(n, (b + 1) * ROW_BLOCK), include, floor_of, visit);
    });
  }

 private:
  // Whether `vec` can be scored through the 8-bit copies.
  bool covers(const std::vector<float>& vec) const {
    return dim_ > 0 && !exact_only_ && vec.size() == dim_ && boundable(vec);
  }

  template <class Floor, class Visit>
  void score_block(size_t begin, size_t end, std::span<const uint8_t> include, Floor floor_of, Visit& visit) const {
    const size_t groups = pools_.size();
    const size_t nrefs = ref_group_.size();
    // The block's rows the copies cover, quantised end to end.
    std::vector<size_t> quick;
    std::vector<int16_t> q;
    for (size_t i = begin; i < end; ++i) {
      if (!included(include, i) || !covers(rows_[i].vec)) continue;
      quick.push_back(i);
      append_wide(rows_[i].vec, stride_, q);
    }
    // Each quick row's best 8-bit score in each group (lowest float for a
    // group without copies).
    std::vector<float> approx(quick.size() * groups, std::numeric_limits<float>::lowest());
    if (!quick.empty() && nrefs > 0) {
      const size_t slice = std::max<size_t>(1, REF_SLICE_BYTES / (stride_ * sizeof(int16_t)));
      const size_t width = std::min(slice, nrefs);
      std::vector<float> scores(quick.size() * width);
      for (size_t k0 = 0; k0 < nrefs; k0 += slice) {
        const size_t count = std::min(slice, nrefs - k0);
        const uint32_t* group = ref_group_.data() + k0;
        core::vector::wide_scores(q.data(), quick.size(), refs_wide_.data() + k0 * stride_, count, stride_,
                                  scores.data(), width);
        for (size_t r = 0; r < quick.size(); ++r) {
          float* best = approx.data() + r * groups;
          const float* got = scores.data() + r * width;
          for (size_t k = 0; k < count; ++k) best[group[k]] = std::max(best[group[k]], got[k]);
        }
      }
    }
    size_t next_quick = 0;
    for (size_t i = begin; i < end; ++i) {
      if (!included(include, i)) continue;
      const auto& row = rows_[i];
      const float* approx_of = nullptr;
      if (next_quick < quick.size() && quick[next_quick] == i) approx_of = approx.data() + groups * next_quick++;
      const bool any_rejection = !rejecting_.empty() && rejecting_.count(row.id) > 0;
      auto rejected = [&](size_t g) {
        return any_rejection && rejected_.count({row.id, subjects_[pools_[g]].subject.id}) > 0;
      };
      float floor = std::numeric_limits<float>::lowest();
      if (approx_of) {
        float top = std::numeric_limits<float>::lowest();
        for (size_t g = 0; g < groups; ++g)
          if (!rejected(g)) top = std::max(top, approx_of[g]);
        floor = floor_of(top, bound_);
      }
      for (size_t g = 0; g < groups; ++g) {
        if (approx_of && !(approx_of[g] >= floor)) continue;
        if (rejected(g)) continue;
        const auto m = core::vector::best_match(row.vec, subjects_[pools_[g]].references);
        if (m) visit(i, pools_[g], m->similarity);
      }
    }
  }

  const std::vector<KnownSubject>& subjects_;
  std::span<const core::vector::Labelled> rows_;
  const RejectionSet& rejected_;
  size_t dim_;
  size_t stride_;              // the widened copies' length
  std::vector<size_t> pools_;  // the subjects of the kind, in order
  // Widened 8-bit copies of the pools' references of length dim_, end to end,
  // and the pool (index into pools_) of each.
  std::vector<int16_t> refs_wide_;
  std::vector<uint32_t> ref_group_;
  bool exact_only_ = false;  // a reference the bound does not cover
  float bound_ = 0;
  std::unordered_set<std::string_view> rejecting_;  // faces with any rejection
};

}  // namespace

std::vector<std::optional<RowMatch>> best_subjects_for_rows(const std::vector<KnownSubject>& subjects,
                                                            const std::string& kind,
                                                            std::span<const core::vector::Labelled> rows,
                                                            std::span<const uint8_t> include,
                                                            const RejectionSet& rejected, float min_score,
                                                            core::WorkPool* pool) {
  std::vector<std::optional<RowMatch>> out(rows.size());
  KindScorer scorer(subjects, kind, rows, rejected);
  if (scorer.empty()) return out;
  // A subject more than twice the bound below the best 8-bit score scores
  // below the best exact one; one more than the bound below min_score scores
  // below min_score. Neither can change a result that counts.
  auto floor_of = [min_score](float top, float bound) { return std::max(top - 2 * bound, min_score - bound); };
  // As best_subject_for_vector: a later subject with an equal or higher score
  // replaces the best so far.
  scorer.run(pool, include, floor_of, [&](size_t i, size_t s, float score) {
    auto& best = out[i];
    if (!best || !(best->score > score)) best = RowMatch{s, score};
  });
  for (auto& best : out)
    if (best && !(best->score >= min_score)) best.reset();
  return out;
}

std::vector<std::vector<RowMatch>> subjects_reached_by_rows(const std::vector<KnownSubject>& subjects,
                                                            const std::string& kind,
                                                            std::span<const core::vector::Labelled> rows,
                                                            std::span<const uint8_t> include,
                                                            const RejectionSet& rejected, float threshold,
                                                            core::WorkPool* pool) {
  std::vector<std::vector<RowMatch>> out(rows.size());
  KindScorer scorer(subjects, kind, rows, rejected);
  if (scorer.empty()) return out;
  auto floor_of = [threshold](float, float bound) { return threshold - bound; };
  scorer.run(pool, include, floor_of, [&](size_t i, size_t s, float score) {
    if (score >= threshold) out[i].push_back(RowMatch{s, score});
  });
  return out;
}

ClusterSuggestions suggest_from_reaches(
    const std::vector<KnownSubject>& subjects,
    const std::vector<std::pair<std::string_view, const std::vector<RowMatch>*>>& members) {
  // Subject index -> its suggestion, in subject order.
  std::map<size_t, ClusterSuggestion> by_subject;
  for (const auto& [id, reaches] : members) {
    for (const auto& r : *reaches) {
      auto [it, fresh] = by_subject.try_emplace(r.subject);
      auto& sug = it->second;
      if (fresh) {
        sug.subject = subjects[r.subject].subject;
        sug.score = r.score;
      }
      sug.face_ids.emplace_back(id);
      sug.score = std::max(sug.score, r.score);
    }
  }
  std::vector<ClusterSuggestion> all;
  all.reserve(by_subject.size());
  for (auto& [index, sug] : by_subject) all.push_back(std::move(sug));
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  ClusterSuggestions out;
  if (all.empty()) return out;
  out.best = std::move(all.front());
  for (size_t i = 1; i < all.size() && i <= 2; ++i) out.alternates.push_back(std::move(all[i]));
  return out;
}

namespace {

// 8-bit copies of the references of length `dim`, end to end, in groups (one
// per subject).
class QuantisedGroups {
 public:
  explicit QuantisedGroups(size_t dim) : dim_(dim) {}

  void add(const std::vector<core::vector::Labelled>& refs) {
    for (const auto& r : refs) {
      if (dim_ == 0 || r.vec.size() != dim_) continue;
      if (!boundable(r.vec)) exact_only_ = true;
      const auto b = core::vector::quantize_i8(r.vec);
      data_.insert(data_.end(), b.begin(), b.end());
    }
    ends_.push_back(dim_ ? data_.size() / dim_ : 0);
  }

  // Whether `vec` can be scored through the copies; otherwise score exactly.
  bool covers(const std::vector<float>& vec) const {
    return dim_ > 0 && !exact_only_ && vec.size() == dim_ && boundable(vec);
  }

  // The best 8-bit score of `vec` (covers() must hold) in each group, into
  // `best` (lowest float for a group without copies).
  void score(const std::vector<float>& vec, std::vector<float>& best) {
    const auto q = core::vector::quantize_i8(vec);
    const size_t n = ends_.empty() ? 0 : ends_.back();
    scores_.resize(n);
    if (n) core::vector::score_rows(data_.data(), n, dim_, q.data(), dim_, scores_.data());
    best.assign(ends_.size(), std::numeric_limits<float>::lowest());
    size_t begin = 0;
    for (size_t g = 0; g < ends_.size(); ++g) {
      for (size_t k = begin; k < ends_[g]; ++k) best[g] = std::max(best[g], scores_[k]);
      begin = ends_[g];
    }
  }

  float bound() const { return quantised_cosine_bound(dim_); }

 private:
  size_t dim_;
  bool exact_only_ = false;
  std::vector<int8_t> data_;
  std::vector<size_t> ends_;  // group g holds copies [ends_[g-1], ends_[g])
  std::vector<float> scores_;
};

}  // namespace

std::vector<std::optional<float>> best_scores_in_window(std::span<const core::vector::Labelled> rows,
                                                        const std::vector<core::vector::Labelled>& references,
                                                        float low, float high) {
  std::vector<std::optional<float>> out(rows.size());
  if (references.empty()) return out;
  QuantisedGroups groups(first_dim(rows));
  groups.add(references);
  const float bound = groups.bound();
  std::vector<float> approx;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& vec = rows[i].vec;
    if (groups.covers(vec)) {
      groups.score(vec, approx);
      // Out of reach of the window either way.
      if (approx[0] < low - bound || approx[0] >= high + bound) continue;
    }
    const auto m = core::vector::best_match(vec, references);
    if (m && low <= m->similarity && m->similarity < high) out[i] = m->similarity;
  }
  return out;
}

}  // namespace tessiva::app
