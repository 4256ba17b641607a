// Cluster suggestions against subjects and the subject record.
#include "app/people/subjects.h"

#include <algorithm>
#include <cmath>

namespace tessiva::app {

std::vector<ClusterSuggestion> match_faces_to_subjects(const std::vector<SubjectPool>& pools,
                                                       const std::vector<core::vector::Labelled>& faces,
                                                       const std::string& cluster_kind,
                                                       const std::set<std::pair<std::string, std::string>>& rejected,
                                                       float threshold) {
  std::vector<ClusterSuggestion> out;
  for (const auto& pool : pools) {
    if (pool.embed_kind != cluster_kind) continue;
    ClusterSuggestion sug;
    bool any = false;
    for (const auto& face : faces) {
      if (rejected.count({face.id, pool.subject.id})) continue;
      const auto best = core::vector::best_match(face.vec, pool.refs);
      if (!best) continue;
      if (best->similarity >= threshold) {
        if (!any || best->similarity > sug.score) sug.score = best->similarity;
        any = true;
        sug.face_ids.push_back(face.id);
      }
    }
    if (!any) continue;
    sug.subject = pool.subject;
    out.push_back(std::move(sug));
  }
  return out;
}

void serialize_subject(const core::SubjectRow& s, JsonWriter& w) {
  w.begin_object();
  w.key("id").str(s.id);
  w.key("kind").str(core::to_text(s.kind));
  w.key("name").str(s.name);
  w.key("cover_face_id").opt_str(s.cover_face_id);
  w.key("created_unix").i64(s.created_unix);
  w.key("face_count").i64(s.face_count);
  w.key("has_face_examples").boolean(s.has_face_examples);
  w.end_object();
}

}  // namespace tessiva::app
