// Subjects as the people engine sees them: their reference vectors, the match
// of a cluster of unassigned faces against them, and their JSON form.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json_writer.h"
#include "core/catalog.h"
#include "core/cluster.h"

namespace tessiva::app {

// One subject's reference vectors, as the people engine loads them.
struct SubjectPool {
  core::SubjectRow subject;
  std::vector<core::vector::Labelled> refs;  // (face id, vector)
  std::string embed_kind;                    // "face" or "region"
};

struct ClusterSuggestion {
  core::SubjectRow subject;
  float score = 0;                    // the best match among the faces kept
  std::vector<std::string> face_ids;  // in cluster order
};

// For each pool of the cluster's kind, in pool order: the cluster's faces whose
// best match in the pool reaches `threshold`, skipping (face id, subject id)
// pairs in `rejected`. A pool that keeps no face yields nothing.
std::vector<ClusterSuggestion> match_faces_to_subjects(const std::vector<SubjectPool>& pools,
                                                       const std::vector<core::vector::Labelled>& faces,
                                                       const std::string& cluster_kind,
                                                       const std::set<std::pair<std::string, std::string>>& rejected,
                                                       float threshold);

// {"id","kind","name","cover_face_id","created_unix","face_count","has_face_examples"}
void serialize_subject(const core::SubjectRow& s, JsonWriter& w);

}  // namespace tessiva::app
