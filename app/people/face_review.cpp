// The review queue, a subject's suggestions and the return of dismissed
// look-alikes. The first two only read; every score is worked out before a
// list is cut to its limit, so the limit bounds the reply, not the work.
#include "app/people/face_review.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/people/face_record.h"
#include "app/people/face_visibility.h"
#include "app/people/subjects.h"

namespace tessiva::app {

namespace {

// The rows' vectors moved out into (id, vector) pairs, in the same order; the
// rows keep everything else.
std::vector<core::vector::Labelled> take_vectors(std::vector<core::FaceRow>& rows) {
  std::vector<core::vector::Labelled> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back({r.id, std::move(r.vec)});
  return out;
}

// Indices 0..n-1 of the entries with a score, best first with ties in index
// order, then the others in index order; only the first `limit` are kept.
template <class Score>
std::vector<size_t> ranked(size_t n, Score score_of, uint64_t limit) {
  std::vector<size_t> scored, rest;
  for (size_t i = 0; i < n; ++i) (score_of(i) ? scored : rest).push_back(i);
  std::stable_sort(scored.begin(), scored.end(), [&](size_t a, size_t b) { return *score_of(a) > *score_of(b); });
  scored.insert(scored.end(), rest.begin(), rest.end());
  if (scored.size() > limit) scored.resize(static_cast<size_t>(limit));
  return scored;
}

Result<JsonText> face_review_queue_command(AppState& st, const Args& args) {
  const uint64_t limit = args.count("limit");
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(pools, load_subject_pools(*cat));
  TRY_ASSIGN(rejected, cat->face_rejections());
  TRY_ASSIGN(names, subjects_by_id(*cat));
  // Regions never enter the queue.
  TRY_ASSIGN(rows, cat->unassigned_faces_of_kind("face"));
  const auto vectors = take_vectors(*rows);

  // A narrow face gets no guess, however close it is.
  std::vector<uint8_t> wide(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) wide[i] = (*rows)[i].w >= POOL_MIN_FACE_WIDTH ? 1 : 0;
  const auto guesses =
      best_subjects_for_rows(*pools, "face", vectors, wide, *rejected, REVIEW_MATCH_MIN, &st.runtime->compute());
  const auto order = ranked(
      rows->size(),
      [&](size_t i) { return guesses[i] ? std::optional<float>(guesses[i]->score) : std::nullopt; }, limit);

  JsonWriter w;
  w.begin_object();
  w.key("total").u64(rows->size());
  w.key("items").begin_array();
  for (size_t i : order) {
    w.begin_object();
    w.key("face");
    write_face_record(FaceRecord::from_row(std::move((*rows)[i]), *names), w);
    w.key("subject");
    if (guesses[i])
      serialize_subject((*pools)[guesses[i]->subject].subject, w);
    else
      w.null();
    w.key("score").f32(guesses[i] ? guesses[i]->score : 0.0f);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<JsonText> suggestions_for_subject_command(AppState& st, const Args& args) {
  const std::string& subject_id = args.text("subjectId");
  const uint64_t limit = args.count("limit");
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(own, cat->faces_of_subject(subject_id));
  if (own->empty()) return json_response_face_list({});
  // Every row of the subject is compared, auto-tagged and narrow ones too;
  // the kind of its first row picks the candidates and the window, whatever
  // the subject's own kind.
  const std::string kind = core::to_text(own->front().embed_kind);
  const ScoreWindow window = kind == "region" ? SUGGEST_REGION_WINDOW : SUGGEST_FACE_WINDOW;
  std::vector<core::vector::Labelled> pool;
  pool.reserve(own->size());
  for (auto& r : *own) pool.push_back({subject_id, std::move(r.vec)});
  TRY_ASSIGN(candidates, cat->unassigned_faces_of_kind(kind));
  const auto vectors = take_vectors(*candidates);
  // Rejections are not looked at: the user may still want to see them here.
  const auto scores = best_scores_in_window(vectors, pool, window.low, window.high);
  std::vector<size_t> taken;
  for (size_t i = 0; i < scores.size(); ++i)
    if (scores[i]) taken.push_back(i);
  std::stable_sort(taken.begin(), taken.end(), [&](size_t a, size_t b) { return *scores[a] > *scores[b]; });
  if (taken.size() > limit) taken.resize(static_cast<size_t>(limit));
  TRY_ASSIGN(names, subjects_by_id(*cat));
  std::vector<FaceRecord> records;
  records.reserve(taken.size());
  for (size_t i : taken) records.push_back(FaceRecord::from_row(std::move((*candidates)[i]), *names));
  return json_response_face_list(records);
}

Result<JsonText> restore_dismissed_lookalikes_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(pools, load_subject_pools(*cat));
  if (pools->empty()) return json_count(0);
  TRY_ASSIGN(hidden, cat->ignored_faces());  // newest first
  const auto vectors = take_vectors(*hidden);
  // Faces only, whoever hid them and whatever their width; a region stays
  // hidden. The user's rejections are not consulted: a face shown again comes
  // back without a subject, to be named or rejected anew.
  std::vector<uint8_t> faces(hidden->size());
  for (size_t i = 0; i < hidden->size(); ++i) faces[i] = (*hidden)[i].embed_kind == core::EmbedKind::Face ? 1 : 0;
  const auto matches =
      best_subjects_for_rows(*pools, "face", vectors, faces, {}, REVIEW_MATCH_MIN, &st.runtime->compute());

  std::vector<std::string> back;
  for (size_t i = 0; i < hidden->size(); ++i)
    if (matches[i]) back.push_back((*hidden)[i].id);
  // Shown again without a subject (hiding took it off), all or none.
  TRY_ASSIGN(tx, cat->begin_write());
  TRY_ASSIGN(shown, cat->set_faces_ignored(back, false));
  if (auto c = tx->commit(); !c) return c.error();
  return json_count(*shown);
}

}  // namespace

void register_face_review_commands(CommandRegistry& r) {
  r.add("face_review_queue", &face_review_queue_command);
  r.add("suggestions_for_subject", &suggestions_for_subject_command);
  r.add("restore_dismissed_lookalikes", &restore_dismissed_lookalikes_command);
}

}  // namespace tessiva::app
