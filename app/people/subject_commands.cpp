// Subject names of faces and the recheck of auto-tagged faces.
#include "app/people/subject_commands.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/base/json_writer.h"
#include "core/cluster.h"

namespace tessiva::app {

// Only faces with a Face embedding take part, so region vectors are never compared with face
// vectors. The pointers refer into `faces`, which must stay unchanged while they are used.
std::vector<std::pair<std::string, float>> recheck_faces(const std::vector<core::FaceRow>& faces) {
  std::vector<const core::FaceRow*> refs, candidates;
  for (const auto& f : faces) {
    if (f.embed_kind != core::EmbedKind::Face) continue;
    (f.auto_tagged ? candidates : refs).push_back(&f);
  }
  std::vector<std::pair<std::string, float>> out;
  // With fewer than two hand-assigned faces nothing is reported, however poor the matches are.
  if (refs.size() < 2) return out;
  for (const auto* c : candidates) {
    float best = -std::numeric_limits<float>::infinity();
    for (const auto* r : refs) {
      const float s = core::vector::cosine(c->vec, r->vec);
      if (std::isnan(s)) continue;
      if (s > best) best = s;
    }
    // One close reference is enough to clear a face: similarities 0.30 and 0.42 list it with 0.42,
    // while 0.30 and 0.60 do not. A best of exactly the limit is not listed.
    if (best < RECHECK_MIN_SIMILARITY) out.emplace_back(c->id, best);
  }
  // Equal scores keep their input order. NaN never reaches `out`, which this comparison needs to
  // be a valid ordering.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

namespace {

Result<JsonText> face_subject_names_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(names, cat->face_subject_names(args.texts("faceIds")));
  // Sorted by face id so that the JSON key order does not depend on the container the catalog
  // returns.
  std::vector<std::pair<std::string, std::string>> sorted(names->begin(), names->end());
  std::sort(sorted.begin(), sorted.end());
  JsonWriter w;
  w.begin_object();
  for (const auto& [id, name] : sorted) w.key(id).str(name);
  w.end_object();
  return w.take();
}

Result<JsonText> recheck_subject_faces_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(faces, cat->faces_of_subject(args.text("subjectId")));
  JsonWriter w;
  w.begin_array();
  // Only reports the doubtful faces; no tag is changed here.
  for (const auto& [id, score] : recheck_faces(*faces)) {
    w.begin_object().key("id").str(id).key("score").f32(score).end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace

void register_subject_face_commands(CommandRegistry& r) {
  r.add("face_subject_names", &face_subject_names_command);
  r.add("recheck_subject_faces", &recheck_subject_faces_command);
}

}  // namespace tessiva::app
