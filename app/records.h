// Parsers and record serializers shared by several command families: the rows
// of the graphics-memory and engine-process readings, the match of a cluster of
// unassigned faces against the subjects, and the JSON forms of albums and
// subjects. None fails on bad input: a row that does not fit is left out.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/json_writer.h"
#include "core/catalog.h"
#include "core/cluster.h"
#include "core/text.h"

namespace tessiva::app {

// One process holding graphics memory.
struct GpuUserRow {
  std::string name;  // trimmed, never empty
  uint64_t mib = 0;
  uint32_t pid = 0;  // 0 when the row carries none
  bool operator==(const GpuUserRow&) const = default;
};

// One running llama-server process.
struct LlamaServerRow {
  uint32_t pid = 0;
  uint64_t mem_mb = 0;  // working set in whole MiB
  std::string image;    // executable path, "unknown" when the row has none
  bool ours = false;    // one of this application's engine servers
  bool orphan = false;  // the process that started it is gone
};

// Rows {"Name", "MiB", "Pid"} → GpuUserRow. A row needs a non-empty name and a
// whole MiB above 0 and below `limit_mib` (0 = no bound). Input order is kept.
std::vector<GpuUserRow> parse_gpu_process_rows(const std::vector<nlohmann::json>& values, uint64_t limit_mib);

// Rows {"ProcessId", "WorkingSetSize", "ExecutablePath", "ParentAlive"} →
// LlamaServerRow. `own_pids` are the engine's own servers; `own_server_path_lower`
// is our llama-server path, already lower-cased.
std::vector<LlamaServerRow> parse_engine_process_rows(const std::vector<nlohmann::json>& values,
                                                      const std::vector<uint32_t>& own_pids,
                                                      const std::string& own_server_path_lower);

// The JSON form of an engine process row: pid, mem_mb, image, ours, orphan.
void write_llama_server_row(JsonWriter& w, const LlamaServerRow& r);

// ---- Cluster suggestions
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

// ---- JSON forms
// {"id","name","created_unix","item_count","cover_item_id","cover_path"}
void serialize_album(const core::AlbumRow& a, JsonWriter& w);
// {"id","kind","name","cover_face_id","created_unix","face_count","has_face_examples"}
void serialize_subject(const core::SubjectRow& s, JsonWriter& w);

}  // namespace tessiva::app
