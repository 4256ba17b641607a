// Groups of look-alike faces nobody has named yet, so the user can name a
// whole group at once: the unnamed, visible faces and regions of each kind
// clustered by average linkage of their stored vectors (core/cluster.h), each
// group with the known subjects it resembles (subject_match.h). Only reads.
#pragma once

#include <string>
#include <vector>

#include "app/people/face_record.h"
#include "app/people/subject_match.h"
#include "app/runtime/dispatch.h"

namespace tessiva::app {

// The similarity at which clusters of faces / regions still merge.
inline constexpr float CLUSTER_SIMILARITY_FACE = 0.35f;
inline constexpr float CLUSTER_SIMILARITY_REGION = 0.63f;

// One group as the page gets it.
struct FaceCluster {
  std::vector<std::string> face_ids;  // members, as the clustering lists them
  FaceRecord representative;          // the first member
  std::string kind;                   // "face" or "region"
  ClusterSuggestions suggestions;
};

// The groups as a JSON array of {"id", "face_ids", "representative", "size",
// "kind", "suggested", "alternates"}; a suggestion is {"subject", "score",
// "face_ids"}.
JsonText json_face_clusters(const std::vector<FaceCluster>& clusters);

// cluster_unassigned_faces: every group of both kinds, largest first, face
// groups before region groups of the same size. Command pool.
void register_cluster_commands(CommandRegistry& r);

}  // namespace tessiva::app
