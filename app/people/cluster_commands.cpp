// Cluster suggestions. Each kind is clustered apart, its chunks side by side;
// the subjects each member reaches are worked out once per kind meanwhile (an
// 8-bit pass first, subject_match.h), and a group's suggestions are put
// together from its members' reaches.
#include "app/people/cluster_commands.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/people/subjects.h"
#include "core/cluster.h"

namespace tessiva::app {

namespace {

// The kinds in the order their groups are listed, each with its threshold.
struct KindCut {
  const char* kind;
  float similarity;
  float suggest_min;
};
constexpr KindCut KINDS[] = {
    {"face", CLUSTER_SIMILARITY_FACE, CLUSTER_SUGGEST_FACE_MIN},
    {"region", CLUSTER_SIMILARITY_REGION, CLUSTER_SUGGEST_REGION_MIN},
};

// First members are read back in batches of this many ids, so their vectors
// never all sit in memory at once.
constexpr size_t FIRST_ROWS_BATCH = 1024;

// The most clustering chunks worked on at once; each holds its own similarity
// triangle (about 100 MB for a full chunk).
constexpr size_t MAX_CLUSTER_WORKERS = 4;

// Clusters `items` as core::vector::cluster does, its chunks of CLUSTER_CHUNK
// clustered side by side on the blocking pool while `meanwhile` runs on this
// thread, which then helps with the chunks left. The chunks are independent,
// so the result is the very one the one-by-one pass gives: every chunk's
// clusters in chunk order, sorted by size, largest first (stable).
template <class Meanwhile>
std::vector<std::vector<std::string>> cluster_side_by_side(Runtime& rt, const std::vector<core::vector::Labelled>& items,
                                                           float threshold, Meanwhile meanwhile) {
  const size_t chunk = core::vector::CLUSTER_CHUNK;
  const size_t chunks = (items.size() + chunk - 1) / chunk;
  std::vector<std::vector<std::vector<std::string>>> parts(chunks);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t c; (c = next.fetch_add(1)) < chunks;) {
      const auto begin = items.begin() + static_cast<std::ptrdiff_t>(c * chunk);
      const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), (c + 1) * chunk));
      parts[c] = core::vector::cluster_chunk(std::vector<core::vector::Labelled>(begin, end), threshold, &rt.compute());
    }
  };
  std::vector<std::future<void>> workers;
  std::exception_ptr failed;
  try {
    for (size_t w = 0; w < std::min(chunks, MAX_CLUSTER_WORKERS); ++w) workers.push_back(rt.blocking().run(work));
    meanwhile();
    work();
  } catch (...) {
    failed = std::current_exception();
    next = chunks;  // the workers stop after their current chunk
  }
  // Every worker is done with `items` and `parts` before either goes away.
  for (auto& f : workers) {
    try {
      f.get();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
  std::vector<std::vector<std::string>> out;
  for (auto& p : parts)
    for (auto& c : p) out.push_back(std::move(c));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

void write_suggestion(const ClusterSuggestion& s, JsonWriter& w) {
  w.begin_object();
  w.key("subject");
  serialize_subject(s.subject, w);
  w.key("score").f32(s.score);
  w.key("face_ids").str_list(s.face_ids);
  w.end_object();
}

// The groups of one kind, appended to `out` in clustering order.
Result<void> cluster_kind(Runtime& rt, core::Catalog& cat, const KindCut& cut, const std::vector<KnownSubject>& pools,
                          const RejectionSet& rejected, const SubjectNames& names, std::vector<FaceCluster>& out) {
  TRY_ASSIGN(rows, cat.unassigned_faces_of_kind(cut.kind));
  const size_t n = rows->size();
  // Every region, and every face at least POOL_MIN_FACE_WIDTH wide, may make a
  // subject qualify; narrower faces are clustered all the same.
  std::vector<uint8_t> eligible(n);
  std::vector<core::vector::Labelled> items;
  items.reserve(n);
  for (auto& r : *rows) {
    eligible[items.size()] = r.embed_kind == core::EmbedKind::Region || r.w >= POOL_MIN_FACE_WIDTH ? 1 : 0;
    items.push_back({r.id, std::move(r.vec)});
  }
  rows->clear();
  rows->shrink_to_fit();
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(n);
  for (size_t i = 0; i < n; ++i) position.emplace(items[i].id, i);

  // The subjects each member reaches are worked out while the chunks cluster.
  std::vector<std::vector<RowMatch>> reaches;
  auto clusters = cluster_side_by_side(rt, items, cut.similarity, [&] {
    reaches = subjects_reached_by_rows(pools, cut.kind, items, eligible, rejected, cut.suggest_min, &rt.compute());
  });
  // The vectors are no longer needed; the ids stay for the position index.
  for (auto& it : items) std::vector<float>().swap(it.vec);

  // The first members' rows as they are now: a row deleted since the rows
  // were read drops its group.
  std::unordered_map<std::string, core::FaceRow> firsts;
  std::vector<std::string> batch;
  for (size_t c = 0; c < clusters.size(); ++c) {
    if (!clusters[c].empty()) batch.push_back(clusters[c].front());
    if (batch.size() == FIRST_ROWS_BATCH || (c + 1 == clusters.size() && !batch.empty())) {
      TRY_ASSIGN(found, cat.faces_by_ids(batch));
      for (auto& r : *found) {
        r.vec = {};
        std::string id = r.id;
        firsts.emplace(std::move(id), std::move(r));
      }
      batch.clear();
    }
  }

  std::vector<std::pair<std::string_view, const std::vector<RowMatch>*>> members;
  for (auto& ids : clusters) {
    if (ids.empty()) continue;
    const auto first = firsts.find(ids.front());
    if (first == firsts.end()) continue;
    members.clear();
    for (const auto& id : ids) {
      const size_t pos = position.at(id);
      if (eligible[pos]) members.emplace_back(id, &reaches[pos]);
    }
    FaceCluster fc;
    fc.suggestions = suggest_from_reaches(pools, members);
    fc.representative = FaceRecord::from_row(first->second, names);
    fc.kind = cut.kind;
    fc.face_ids = std::move(ids);
    out.push_back(std::move(fc));
  }
  return Ok();
}

Result<JsonText> cluster_unassigned_faces_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(names, subjects_by_id(*cat));
  TRY_ASSIGN(pools, load_subject_pools(*cat));
  TRY_ASSIGN(rejected, cat->face_rejections());
  std::vector<FaceCluster> clusters;
  for (const auto& cut : KINDS)
    if (auto r = cluster_kind(*st.runtime, *cat, cut, *pools, *rejected, *names, clusters); !r) return r.error();
  // Largest first; equal sizes keep their order, so face groups come before
  // region groups of the same size.
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const FaceCluster& a, const FaceCluster& b) { return a.face_ids.size() > b.face_ids.size(); });
  return json_face_clusters(clusters);
}

}  // namespace

JsonText json_face_clusters(const std::vector<FaceCluster>& clusters) {
  JsonWriter w;
  w.begin_array();
  for (const auto& c : clusters) {
    w.begin_object();
    w.key("id").str(c.face_ids.front());
    w.key("face_ids").str_list(c.face_ids);
    w.key("representative");
    write_face_record(c.representative, w);
    w.key("size").u64(c.face_ids.size());
    w.key("kind").str(c.kind);
    w.key("suggested");
    if (c.suggestions.best)
      write_suggestion(*c.suggestions.best, w);
    else
      w.null();
    w.key("alternates").begin_array();
    for (const auto& a : c.suggestions.alternates) write_suggestion(a, w);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

void register_cluster_commands(CommandRegistry& r) { r.add("cluster_unassigned_faces", &cluster_unassigned_faces_command); }

}  // namespace tessiva::app
