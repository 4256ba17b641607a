// Groups of unnamed look-alikes as the page gets them: group order and ties,
// first members and representatives, the subjects suggested for a group
// (widths, kinds, rejections, the best and two alternates, ties in name
// order), what never takes part, and the same reply twice. A large library is
// grouped exactly as the clustering groups it.
#include <cmath>
#include <random>

#include "core/cluster.h"
#include "support/face_seed.h"
#include "support/library.h"
#include "support/catalog_access.h"

namespace tessiva::testing {
namespace {

using core::EmbedKind;

const std::vector<float> X = {1, 0, 0}, Y = {0, 1, 0}, Z = {0, 0, 1};

// A vector {c, 0, s} whose cosine with X is `c`, up to float rounding.
std::vector<float> near_x(float c) { return {c, 0, std::sqrt(1 - c * c)}; }

std::string hex(int n) { return testing::face_hex(n); }

struct Face {
  int id;
  std::vector<float> vec;
  std::optional<std::string> subject = std::nullopt;
  float w = 120;
  EmbedKind kind = EmbedKind::Face;
  bool ignored = false;
};

class ClusterTest : public LibraryTest {
 protected:
  void subject(const std::string& id, const std::string& name, const std::string& kind = "human") {
    sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('" + id + "', '" + kind + "', '" + name +
        "', 1700000000)");
  }
  void face(const Face& f) {
    testing::put_seed_face(cat(), {hex(f.id), "item" + std::to_string(f.id), f.subject, f.vec, f.w, f.kind,
                                   f.ignored, false, 0.5f, 0, 0});
  }
  // A subject with one hand-named reference face of `vec`.
  void known(const std::string& id, const std::string& name, int face_id, std::vector<float> vec,
             EmbedKind kind = EmbedKind::Face) {
    subject(id, name, kind == EmbedKind::Face ? "human" : "pet");
    face({.id = face_id, .vec = std::move(vec), .subject = id, .kind = kind});
  }
  void reject(int face, const std::string& subject) {
    sql("INSERT INTO face_rejections(face_id, subject_id) VALUES ('" + hex(face) + "', '" + subject + "')");
  }
  // A suggestion as "name score: ids".
  static std::string said(const json& s) {
    char score[16];
    std::snprintf(score, sizeof score, "%.2f", s["score"].get<double>());
    std::string out = s["subject"]["name"].get<std::string>() + " " + score + ":";
    for (const auto& id : s["face_ids"]) out += " " + id.get<std::string>().substr(12);
    return out;
  }
};

TEST_F(ClusterTest, NothingUnnamedGivesAnEmptyList) {
  known("a000000000000001", "Ann", 1, X);
  face({.id = 2, .vec = X, .ignored = true});
  EXPECT_EQ(run("cluster_unassigned_faces", "{}")->text, "[]");
}

TEST_F(ClusterTest, GroupsLargestFirstWithSuggestionsAndAlternates) {
  // Ann matches exactly; Amy and Zoe tie at 0.6 (name order holds); Abe comes
  // fourth and is dropped; the pet Rex is known by regions only.
  known("a000000000000001", "Ann", 1, X);
  known("a000000000000002", "Amy", 2, near_x(0.6f));
  known("a000000000000003", "Zoe", 3, near_x(0.6f));
  known("a000000000000004", "Abe", 4, near_x(0.5f));
  known("a000000000000005", "Bob", 5, Y);
  known("a000000000000006", "Rex", 6, X, EmbedKind::Region);

  face({.id = 0x10, .vec = X});
  face({.id = 0x11, .vec = X});
  face({.id = 0x12, .vec = X});
  face({.id = 0x20, .vec = Y, .w = 99.9f});  // two narrow faces: grouped, never suggested
  face({.id = 0x21, .vec = Y, .w = 50});
  face({.id = 0x30, .vec = {0, 0, -1}});                    // a face like no other
  face({.id = 0x40, .vec = X, .kind = EmbedKind::Region});  // two regions: a group of two after the faces'
  face({.id = 0x41, .vec = X, .kind = EmbedKind::Region});
  face({.id = 0x50, .vec = X, .ignored = true});  // hidden: never grouped
  reject(0x11, "a000000000000001");               // one member rejects Ann: the others still bring her

  const json got = ok("cluster_unassigned_faces", "{}");
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    std::vector<int> members;
    const char* kind;
    std::string suggested;
    std::vector<std::string> alternates;
  } want[] = {
      // The first pair merges first and the third face joins it: it leads.
      {{0x12, 0x10, 0x11}, "face", "Ann 1.00: 0012 0010", {"Amy 0.60: 0012 0010 0011", "Zoe 0.60: 0012 0010 0011"}},
      {{0x20, 0x21}, "face", "", {}},
      {{0x40, 0x41}, "region", "Rex 1.00: 0040 0041", {}},
      {{0x30}, "face", "", {}},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const json& c = got[i];
    std::vector<std::string> ids;
    for (int m : want[i].members) ids.push_back(hex(m));
    EXPECT_EQ(c["id"], ids.front());
    EXPECT_EQ(c["face_ids"], json(ids));
    EXPECT_EQ(c["size"], ids.size());
    EXPECT_EQ(c["kind"], want[i].kind);
    EXPECT_EQ(c["representative"]["id"], ids.front());
    EXPECT_EQ(c["suggested"].is_null() ? "" : said(c["suggested"]), want[i].suggested);
    std::vector<std::string> alternates;
    for (const auto& a : c["alternates"]) alternates.push_back(said(a));
    EXPECT_EQ(alternates, want[i].alternates);
  }
  // Keys in their order, the representative as a face record.
  const std::string text = run("cluster_unassigned_faces", "{}")->text;
  EXPECT_NE(text.find(R"({"id":"0000000000000030","face_ids":["0000000000000030"],"representative":)"
                           R"({"id":"0000000000000030","item_id":"item48","x":0.0,"y":0.0,"w":120.0,"h":120.0,)"
                           R"("det_score":0.5,"embed_kind":"face","subject_id":null,"subject_name":null,)"
                           R"("auto_tagged":false,"ts_secs":null},"size":1,"kind":"face","suggested":null,)"
                           R"("alternates":[]})"),
            std::string::npos);
  // A suggestion carries the subject as the listings write it.
  EXPECT_NE(text.find(R"("suggested":{"subject":{"id":"a000000000000006","kind":"pet","name":"Rex",)"
                      R"("cover_face_id":"0000000000000006","created_unix":1700000000,"face_count":1,)"
                      R"("has_face_examples":false},"score":1.0,"face_ids":["0000000000000040","0000000000000041"]})"),
            std::string::npos);
  // Nothing changed: the same reply again.
  EXPECT_EQ(run("cluster_unassigned_faces", "{}")->text, run("cluster_unassigned_faces", "{}")->text);
}

TEST_F(ClusterTest, SuggestionThresholdsPerKind) {
  known("a000000000000001", "Ann", 1, X);
  known("a000000000000006", "Rex", 6, X, EmbedKind::Region);
  struct Case {
    const char* name;
    Face face;
    bool suggested;
  } cases[] = {
      {"face at 0.46", {.id = 0x10, .vec = near_x(0.46f)}, true},
      {"face at 0.44", {.id = 0x11, .vec = near_x(0.44f)}, false},
      {"face exactly 100 wide", {.id = 0x12, .vec = X, .w = 100}, true},
      {"region at 0.62", {.id = 0x13, .vec = near_x(0.62f), .kind = EmbedKind::Region}, true},
      {"region at 0.60", {.id = 0x14, .vec = near_x(0.60f), .kind = EmbedKind::Region}, false},
      {"narrow region", {.id = 0x15, .vec = X, .w = 10, .kind = EmbedKind::Region}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM faces WHERE subject_id IS NULL");
    face(c.face);
    const json got = ok("cluster_unassigned_faces", "{}");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(!got[0]["suggested"].is_null(), c.suggested);
  }
}

TEST_F(ClusterTest, ALargeLibraryIsGroupedAsTheClusteringGroupsIt) {
  // More faces than one clustering pass takes, in tight groups and loose
  // ones, so groups are cut apart and equal sizes meet across the cut.
  const int n = static_cast<int>(core::vector::CLUSTER_CHUNK) + 700;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<core::vector::Labelled> items;
  {
    auto tx = core::Transaction::begin(core::CatalogAccess::db(cat()));
    ASSERT_TRUE(tx);
    for (int i = 0; i < n; ++i) {
      // Single faces, pairs and a few threes around 4,000 random centres;
      // random directions of this length rarely reach the threshold by chance.
      std::vector<float> v(64);
      std::mt19937 centre(static_cast<uint32_t>(rng() % 4000));
      for (auto& x : v) x = g(centre) + 0.1f * g(rng);
      face({.id = i + 1, .vec = v, .w = float(60 + i % 80)});
      items.push_back({hex(i + 1), v});
    }
    ASSERT_TRUE(tx->commit());
  }
  const auto want = core::vector::cluster(items, 0.35f);
  const json got = ok("cluster_unassigned_faces", "{}");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i]["face_ids"], json(want[i])) << i;
  }
}

}  // namespace
}  // namespace tessiva::testing
