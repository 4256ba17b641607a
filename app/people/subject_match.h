// Subjects matched by appearance: each subject's reference pool, the best
// subject for one face or region, automatic tagging of new faces, propagation
// of a subject's name to its unassigned look-alikes (one subject or all), and
// subject suggestions for a cluster. Ignored faces and rejected (face,
// subject) pairs are never tagged or suggested, and every write is guarded so
// a decision the user made after the rows were read stays as it is. Storing
// faces belongs to face_pass.h / region_pass.h, the people text to people_text.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/catalog.h"
#include "core/cluster.h"
#include "core/result.h"

namespace tessiva::app {

class HttpClient;

// A face (not a region) narrower than this is no preferred reference and no
// propagation candidate.
inline constexpr float POOL_MIN_FACE_WIDTH = 100.0f;
// Scores at or above these tag automatically (faces, regions) ...
inline constexpr float FACE_MATCH_MIN = 0.55f;
inline constexpr float REGION_MATCH_MIN = 0.72f;
// ... or suggest a subject for a cluster.
inline constexpr float CLUSTER_SUGGEST_FACE_MIN = 0.45f;
inline constexpr float CLUSTER_SUGGEST_REGION_MIN = 0.61f;

// (face id, subject id) pairs the user rejected.
using RejectionSet = std::set<std::pair<std::string, std::string>>;

// One subject's references: (subject id, vector) entries, and the kind text
// ("face" or "region") of the first reference.
struct SubjectPool {
  std::string kind;
  std::vector<core::vector::Labelled> references;
};

// A subject with its references, as matching loads them.
struct KnownSubject {
  core::SubjectRow subject;
  std::vector<core::vector::Labelled> references;  // (subject id, vector)
  std::string kind;
};

struct SubjectMatch {
  core::SubjectRow subject;
  float score = 0;  // cosine similarity to its best reference
};

struct ClusterSuggestion {
  core::SubjectRow subject;
  std::vector<std::string> face_ids;  // members that reached the threshold, in cluster order
  float score = 0;                    // the highest member score
};

struct ClusterSuggestions {
  std::optional<ClusterSuggestion> best;
  std::vector<ClusterSuggestion> alternates;  // at most 2
};

// The tagging threshold of a kind text: REGION_MATCH_MIN for "region", else
// FACE_MATCH_MIN. Pure.
float match_threshold(const std::string& kind);

// ---- Pools (pure, then catalog reads on the caller's connection)

// A subject's references among its faces (row order kept): the hand-tagged
// regions and faces at least POOL_MIN_FACE_WIDTH wide; else those regions and
// wide faces, auto-tagged or not; else every face.
std::vector<core::FaceRow> reference_faces(const std::vector<core::FaceRow>& faces);

// The subject's pool; none when it has no faces. Errors: the catalog's text.
Result<std::optional<SubjectPool>> subject_pool(core::Catalog& cat, const std::string& subject_id);

// Every subject with references, in name order. Errors: the catalog's text.
Result<std::vector<KnownSubject>> load_subject_pools(core::Catalog& cat);

// ---- Scoring (pure)

// The vector's best cosine against the subject's references; none without
// references.
std::optional<SubjectMatch> score_against_pool(const std::vector<float>& vec, const KnownSubject& subject);

// The best subject of kind `kind` for `row`, skipping pairs in `rejected`; on
// equal scores the later subject (name order) wins. No threshold.
std::optional<SubjectMatch> best_subject_for_vector(const std::vector<KnownSubject>& subjects, const std::string& kind,
                                                    const core::FaceRow& row, const RejectionSet& rejected);

// ---- Scoring many rows at once (pure; the same results as one call per row)
//
// Each row is first scored against 8-bit copies of the references and scored
// exactly (best_match) only where the 8-bit score leaves the outcome open, so
// a large pool of faces costs one vector-kernel pass instead of a float loop
// per pair.

// The best subject of one row, or one subject a row reaches: an index into
// the subjects given, and the score.
struct RowMatch {
  size_t subject = 0;
  float score = 0;
};

// For each row whose `include` byte is set (every row when `include` is
// empty), in order: what best_subject_for_vector(subjects, kind, row,
// rejected) gives when its score is at least `min_score` (which must be above
// 0); nothing otherwise, and nothing for rows left out.
std::vector<std::optional<RowMatch>> best_subjects_for_rows(const std::vector<KnownSubject>& subjects,
                                                            const std::string& kind,
                                                            std::span<const core::vector::Labelled> rows,
                                                            std::span<const uint8_t> include,
                                                            const RejectionSet& rejected, float min_score,
                                                            core::WorkPool* pool = nullptr);

// For each row whose `include` byte is set (every row when empty): each
// subject of `kind` whose references the row reaches (best_match score at
// least `threshold`, which must be above 0) and that is not rejected for the
// row, in subject order; empty for rows left out.
std::vector<std::vector<RowMatch>> subjects_reached_by_rows(const std::vector<KnownSubject>& subjects,
                                                            const std::string& kind,
                                                            std::span<const core::vector::Labelled> rows,
                                                            std::span<const uint8_t> include,
                                                            const RejectionSet& rejected, float threshold,
                                                            core::WorkPool* pool = nullptr);

// What suggest_subject_for_cluster gives for qualifying members whose reaches
// (subjects_reached_by_rows at the kind's suggestion threshold) are given,
// member id and reaches, in member order.
ClusterSuggestions suggest_from_reaches(
    const std::vector<KnownSubject>& subjects,
    const std::vector<std::pair<std::string_view, const std::vector<RowMatch>*>>& members);

// For each row, in order: the score of best_match(row's vector, references)
// when low <= score < high (low must be above 0); nothing otherwise.
std::vector<std::optional<float>> best_scores_in_window(std::span<const core::vector::Labelled> rows,
                                                        const std::vector<core::vector::Labelled>& references,
                                                        float low, float high);

// ---- Tagging and propagation

// One tag written on a new face: its subject and that subject's name.
struct FaceTag {
  std::string face_id;
  std::string subject_id;
  std::string name;
};

// What tagging new faces did.
struct NewFaceTags {
  std::vector<FaceTag> written;  // the tags written, in the order of the ids
  // Face id -> subject name: the faces tagged now and those that already
  // carried a known subject.
  std::unordered_map<std::string, std::string> names;
};

// Tags the given new faces that resemble a known subject (FACE_MATCH_MIN /
// REGION_MATCH_MIN, any width), in one transaction that also marks their
// items' people texts stale. Ignored faces and rejected pairs are left alone;
// a face the user decided on since it was read keeps that decision. Ids that
// do not exist are skipped. Errors: the catalog's text (reading the subjects,
// faces or rejections, or a write; nothing is then written). Caller's thread
// and connection.
Result<NewFaceTags> tag_new_faces(core::Catalog& cat, const std::vector<std::string>& face_ids);

// The names tag_new_faces would give the faces now (already known or to be
// tagged), without writing anything. Errors: the catalog's text. Caller's
// thread and connection.
Result<std::unordered_map<std::string, std::string>> names_for_new_faces(core::Catalog& cat,
                                                                         const std::vector<std::string>& face_ids);

// Assigns to `subject_id` (auto-tagged) each candidate that is a region or at
// least POOL_MIN_FACE_WIDTH wide, is not rejected for the subject and scores
// at least `threshold` against `references`, in one transaction; a candidate
// the user assigned, hid or rejected since it was read is left as it is.
// Returns the ids assigned. Errors: the catalog's text (nothing assigned).
Result<std::vector<std::string>> auto_assign_to_subject(core::Catalog& cat, const std::string& subject_id,
                                                        const std::vector<core::vector::Labelled>& references,
                                                        float threshold, const std::vector<core::FaceRow>& candidates,
                                                        const RejectionSet& rejected);

// Tags the unassigned, visible faces of the subject's pool kind that resemble
// it. The number tagged. Errors: the catalog's text.
Result<uint64_t> propagate_subject(core::Catalog& cat, const std::string& subject_id);

// Where a propagation run spends its time, in seconds (for measuring).
struct PropagationTimes {
  double pools_s = 0;        // the subjects' references and the rejections
  double read_s = 0;         // the candidates, read straight into one batch per kind
  double scoring_s = 0;      // their 8-bit copies and the scores, exact where it counts
  double writes_s = 0;       // the guarded assignments
  double commits_s = 0;      // committing them, with the people texts beside them
  double people_text_s = 0;  // the people texts of the subjects' items
  double embed_s = 0;        // embedding those texts again and storing the vectors
};

// A propagation run commits its subjects together until its transaction has
// been open this long: each commit copies the changed pages and may checkpoint,
// and a writer elsewhere waits at most this long, well within its 5 s busy
// time-out.
inline constexpr std::chrono::milliseconds PROPAGATION_GROUP_MS{1000};

// Propagates every subject in name order (an earlier subject claims a face
// first), reading and scoring the candidates of each kind once. Each subject's
// assignments and the people texts of all its items change together; subjects
// share one transaction for up to PROPAGATION_GROUP_MS, and after each commit
// the group's items are re-embedded through `embed_url` (a failed request
// prints its line and the run goes on). The total tagged. Errors: the first
// catalog failure (earlier subjects' changes stay). `times`, when given,
// receives where the time went. The scoring runs on `pool` when given.
// Blocks; task threads.
Result<uint64_t> repropagate_all_in(const std::string& db_path, const HttpClient& http, const std::string& embed_url,
                                    core::WorkPool* pool = nullptr, PropagationTimes* times = nullptr);

// ---- Suggestions and helpers (pure)

// Subjects of the cluster's kind whose references some members reach
// (CLUSTER_SUGGEST_FACE_MIN / _REGION_MIN), best score first (stable): the best
// and at most two alternates.
ClusterSuggestions suggest_subject_for_cluster(const std::vector<KnownSubject>& subjects, const std::string& kind,
                                               const std::vector<core::vector::Labelled>& members,
                                               const RejectionSet& rejected);

// The texts without repeats, first occurrences in order.
std::vector<std::string> dedup_strings(const std::vector<std::string>& texts);

}  // namespace tessiva::app
