// The review queue, a subject's suggestions and the return of dismissed
// look-alikes, run as the page runs them: order and ties, the exact edges of
// the score thresholds and windows, totals and limits, rejections, widths and
// kinds, and what stays hidden.
#include <cmath>
#include <functional>
#include <tuple>

#include "core/cluster.h"
#include "support/face_seed.h"
#include "support/library.h"

namespace tessiva::testing {
namespace {

using core::EmbedKind;

// A unit vector {c, 0, s} whose cosine with (1, 0, 0) is exactly `target` in
// 32-bit floats.
std::vector<float> at_cosine(float target) {
  float s = std::sqrt(1.0f - target * target);
  for (int i = 0; i < 200; ++i) {
    const std::vector<float> v{target, 0, s};
    const float c = core::vector::cosine(v, {1, 0, 0});
    if (c == target) return v;
    s = c > target ? std::nextafter(s, 2.0f) : std::nextafter(s, 0.0f);
  }
  ADD_FAILURE() << "no vector at cosine " << target;
  return {target, 0, 0};
}
float below(float v) { return std::nextafter(v, 0.0f); }

const std::vector<float> X = {1, 0, 0}, Y = {0, 1, 0}, Z = {0, 0, 1};

std::string hex(int n) { return testing::face_hex(n); }

struct Face {
  int id;
  std::vector<float> vec;
  std::optional<std::string> subject = std::nullopt;
  float w = 120;
  EmbedKind kind = EmbedKind::Face;
  bool ignored = false;
  bool auto_tagged = false;
};

class FaceReviewTest : public LibraryTest {
 protected:
  void subject(const std::string& id, const std::string& name, const std::string& kind = "human") {
    sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('" + id + "', '" + kind + "', '" + name +
        "', 1700000000)");
  }
  void face(const Face& f) {
    testing::put_seed_face(cat(), {hex(f.id), "item" + std::to_string(f.id), f.subject, f.vec, f.w, f.kind,
                                   f.ignored, f.auto_tagged});
  }
  void reject(int face, const std::string& subject) {
    sql("INSERT INTO face_rejections(face_id, subject_id) VALUES ('" + hex(face) + "', '" + subject + "')");
  }
  bool hidden(int face) {
    auto r = cat().get_face(hex(face));
    EXPECT_TRUE(r && *r);
    return r && *r && (*r)->ignored;
  }
  // (face id, guessed subject name or "-", score) of each queue item.
  std::vector<std::tuple<std::string, std::string, float>> queue(const json& reply) {
    std::vector<std::tuple<std::string, std::string, float>> out;
    for (const auto& it : reply["items"])
      out.emplace_back(it["face"]["id"].get<std::string>(),
                       it["subject"].is_null() ? "-" : it["subject"]["name"].get<std::string>(),
                       it["score"].get<float>());
    return out;
  }
  std::vector<std::string> ids(const json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"]);
    return out;
  }
};

TEST_F(FaceReviewTest, QueueOrdersGuessesBestFirstThenTheRestInCatalogOrder) {
  subject("a000000000000001", "Ann");
  subject("b000000000000002", "Bob");
  face({.id = 1, .vec = X, .subject = "a000000000000001"});
  face({.id = 2, .vec = Y, .subject = "b000000000000002"});
  const std::vector<float> both = {1, 1, 0};  // the same score with Ann and Bob
  const float tie = core::vector::cosine(both, X);
  const std::vector<float> near_ann_mid_bob = {0.9f, 0.5f, 0};
  reject(17, "a000000000000001");

  face({.id = 10, .vec = at_cosine(0.6f)});                        // Ann 0.6
  face({.id = 11, .vec = X, .w = 99.9f});                          // narrow: no guess
  face({.id = 12, .vec = at_cosine(0.45f)});                       // Ann, exactly at the edge
  face({.id = 13, .vec = at_cosine(below(0.45f))});                // just below: no guess
  face({.id = 14, .vec = both});                                   // tie: the later name wins
  face({.id = 15, .vec = at_cosine(0.6f)});                        // same score as 10: after it
  face({.id = 16, .vec = X, .kind = EmbedKind::Region});           // regions never queue
  face({.id = 17, .vec = near_ann_mid_bob});                       // Ann rejected: Bob instead
  face({.id = 18, .vec = X, .ignored = true});                     // hidden
  face({.id = 19, .vec = X, .subject = "b000000000000002", .auto_tagged = true});  // named
  face({.id = 20, .vec = X, .w = 100});                            // exactly wide enough

  const json got = ok("face_review_queue", R"({"limit":100})");
  EXPECT_EQ(got["total"], 8);
  using Q = std::vector<std::tuple<std::string, std::string, float>>;
  EXPECT_EQ(queue(got), (Q{{hex(20), "Ann", 1.0f},
                           {hex(14), "Bob", tie},
                           {hex(10), "Ann", 0.6f},
                           {hex(15), "Ann", 0.6f},
                           {hex(17), "Bob", core::vector::cosine(near_ann_mid_bob, Y)},
                           {hex(12), "Ann", 0.45f},
                           {hex(11), "-", 0.0f},
                           {hex(13), "-", 0.0f}}));

  // The cut keeps the total; a limit of 0 keeps nothing else.
  const Q all = queue(got);
  EXPECT_EQ(queue(ok("face_review_queue", R"({"limit":3})")), Q(all.begin(), all.begin() + 3));
  EXPECT_EQ(run("face_review_queue", R"({"limit":0})")->text, R"({"total":8,"items":[]})");
}

TEST_F(FaceReviewTest, QueueItemsCarryTheFaceRecordTheSubjectAndTheScore) {
  subject("a000000000000001", "Ann");
  face({.id = 1, .vec = X, .subject = "a000000000000001"});
  face({.id = 2, .vec = X});
  face({.id = 3, .vec = Y, .w = 60});
  EXPECT_EQ(run("face_review_queue", R"({"limit":5})")->text,
            R"({"total":2,"items":[)"
            R"({"face":{"id":"0000000000000002","item_id":"item2","x":10.0,"y":20.0,"w":120.0,"h":120.0,)"
            R"("det_score":0.75,"embed_kind":"face","subject_id":null,"subject_name":null,"auto_tagged":false,)"
            R"("ts_secs":null},"subject":{"id":"a000000000000001","kind":"human","name":"Ann",)"
            R"("cover_face_id":"0000000000000001","created_unix":1700000000,"face_count":1,)"
            R"("has_face_examples":true},"score":1.0},)"
            R"({"face":{"id":"0000000000000003","item_id":"item3","x":10.0,"y":20.0,"w":60.0,"h":60.0,)"
            R"("det_score":0.75,"embed_kind":"face","subject_id":null,"subject_name":null,"auto_tagged":false,)"
            R"("ts_secs":null},"subject":null,"score":0.0}]})");
}

TEST_F(FaceReviewTest, QueueWithoutUsableSubjectsListsEveryFaceUnguessed) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"no subject at all", [] {}},
      {"a subject without faces", [&] { subject("a000000000000001", "Ann"); }},
      {"a subject known by regions only",
       [&] {
         subject("a000000000000001", "Ann");
         face({.id = 1, .vec = X, .subject = "a000000000000001", .kind = EmbedKind::Region});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM faces");
    sql("DELETE FROM subjects");
    c.setup();
    face({.id = 30, .vec = X});
    face({.id = 31, .vec = Y, .w = 20});
    face({.id = 32, .vec = X});
    const json got = ok("face_review_queue", R"({"limit":10})");
    EXPECT_EQ(got["total"], 3);
    EXPECT_EQ(queue(got), (std::vector<std::tuple<std::string, std::string, float>>{
                              {hex(30), "-", 0.0f}, {hex(31), "-", 0.0f}, {hex(32), "-", 0.0f}}));
  }
}

TEST_F(FaceReviewTest, SuggestionsFillTheFaceWindowBestFirst) {
  subject("a000000000000001", "Ann");
  subject("b000000000000002", "Bob");
  face({.id = 1, .vec = X, .subject = "a000000000000001", .w = 30, .auto_tagged = true});  // narrow, auto: still pool
  face({.id = 2, .vec = Y, .subject = "b000000000000002"});
  face({.id = 3, .vec = {1, 0, 0, 0}, .subject = "a000000000000001", .kind = EmbedKind::Region});
  reject(14, "a000000000000001");

  face({.id = 10, .vec = at_cosine(0.45f)});         // low edge: in
  face({.id = 11, .vec = at_cosine(below(0.45f))});  // just below: out
  face({.id = 12, .vec = at_cosine(0.55f)});         // high edge: out (propagation's own)
  face({.id = 13, .vec = at_cosine(below(0.55f))});  // just below it: in
  face({.id = 14, .vec = at_cosine(0.5f)});          // rejected for Ann: still offered
  face({.id = 15, .vec = at_cosine(0.5f), .w = 20});  // narrow faces too; tie keeps catalog order
  face({.id = 16, .vec = at_cosine(0.5f), .kind = EmbedKind::Region});  // another kind
  face({.id = 17, .vec = at_cosine(0.5f), .ignored = true});
  face({.id = 18, .vec = at_cosine(0.5f), .subject = "b000000000000002"});
  // The subject's region row takes part too: a face vector of its length
  // meets it (and scores 0 against the face rows of another length).
  const auto half = at_cosine(0.5f);
  face({.id = 19, .vec = {half[0], 0, 0, half[2]}});

  const json got = ok("suggestions_for_subject", R"({"subjectId":"a000000000000001","limit":30})");
  EXPECT_EQ(ids(got), (std::vector<std::string>{hex(13), hex(14), hex(15), hex(19), hex(10)}));
  for (const auto& r : got) {
    EXPECT_TRUE(r["subject_id"].is_null());
    EXPECT_TRUE(r["subject_name"].is_null());
  }
  EXPECT_EQ(ids(ok("suggestions_for_subject", R"({"subjectId":"a000000000000001","limit":2})")),
            (std::vector<std::string>{hex(13), hex(14)}));
  EXPECT_EQ(run("suggestions_for_subject", R"({"subjectId":"a000000000000001","limit":0})")->text, "[]");
}

TEST_F(FaceReviewTest, SuggestionsFollowTheKindOfTheSubjectsFirstRow) {
  // A person whose first row is a region is matched against regions, in the
  // region window.
  subject("a000000000000001", "Ann");
  subject("c000000000000003", "Nobody");
  face({.id = 1, .vec = X, .subject = "a000000000000001", .kind = EmbedKind::Region});
  face({.id = 2, .vec = X, .subject = "a000000000000001"});
  struct Case {
    int id;
    float score;
    EmbedKind kind;
  } cases[] = {
      {10, 0.61f, EmbedKind::Region},        {11, below(0.61f), EmbedKind::Region},
      {12, 0.72f, EmbedKind::Region},        {13, below(0.72f), EmbedKind::Region},
      {14, 0.5f, EmbedKind::Face},           {15, 0.65f, EmbedKind::Region},
  };
  for (const auto& c : cases) face({.id = c.id, .vec = at_cosine(c.score), .kind = c.kind});
  EXPECT_EQ(ids(ok("suggestions_for_subject", R"({"subjectId":"a000000000000001","limit":30})")),
            (std::vector<std::string>{hex(13), hex(15), hex(10)}));
  // No rows, or no subject at all: nothing to suggest.
  EXPECT_EQ(run("suggestions_for_subject", R"({"subjectId":"c000000000000003","limit":30})")->text, "[]");
  EXPECT_EQ(run("suggestions_for_subject", R"({"subjectId":"ffffffffffffffff","limit":30})")->text, "[]");
}

TEST_F(FaceReviewTest, DismissedLookAlikesOfKnownFacesComeBackWithoutASubject) {
  // Nothing is known yet: nothing comes back.
  face({.id = 10, .vec = X, .ignored = true});
  EXPECT_EQ(run("restore_dismissed_lookalikes", "{}")->text, "0");
  EXPECT_TRUE(hidden(10));

  subject("a000000000000001", "Ann");
  subject("d000000000000004", "Rex", "pet");
  face({.id = 1, .vec = X, .subject = "a000000000000001"});
  face({.id = 2, .vec = Z, .subject = "d000000000000004", .kind = EmbedKind::Region});
  reject(14, "a000000000000001");
  struct Case {
    const char* name;
    Face face;
    bool back;
  } cases[] = {
      {"exactly at the edge", {.id = 11, .vec = at_cosine(0.45f), .ignored = true}, true},
      {"just below it", {.id = 12, .vec = at_cosine(below(0.45f)), .ignored = true}, false},
      {"narrow faces count", {.id = 13, .vec = X, .w = 40, .ignored = true}, true},
      {"rejections are not consulted", {.id = 14, .vec = X, .ignored = true}, true},
      {"a hidden region stays", {.id = 15, .vec = Z, .kind = EmbedKind::Region, .ignored = true}, false},
      {"a pet's regions bring no face back", {.id = 16, .vec = Z, .ignored = true}, false},
  };
  for (const auto& c : cases) face(c.face);
  // Face 10, dismissed before Ann was known, comes back too.
  EXPECT_EQ(run("restore_dismissed_lookalikes", "{}")->text, "4");
  EXPECT_FALSE(hidden(10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hidden(c.face.id), !c.back);
    EXPECT_FALSE(cat().get_face(hex(c.face.id)).value()->subject_id);
  }
  // The faces shown again wait in the review queue; a second run finds nothing.
  EXPECT_EQ(ok("face_review_queue", R"({"limit":10})")["total"], 4);
  EXPECT_EQ(run("restore_dismissed_lookalikes", "{}")->text, "0");
}

TEST_F(FaceReviewTest, ArgumentsAndCatalogFailures) {
  EXPECT_EQ(err("face_review_queue", "{}"),
            "invalid args `limit` for command `face_review_queue`: command face_review_queue missing required key limit");
  EXPECT_EQ(err("suggestions_for_subject", R"({"subjectId":"a","limit":-1})").rfind("invalid args `limit`", 0), 0u);
  // A table that cannot be read: the catalog's text.
  sql("DROP TABLE face_rejections");
  EXPECT_EQ(err("face_review_queue", R"({"limit":1})"), "sqlite: no such table: face_rejections");
  // Without a usable faces table every command answers the catalog's text.
  subject("a000000000000001", "Ann");
  sql("DROP TABLE faces");
  for (const auto& [command, payload] : std::vector<std::pair<std::string, std::string>>{
           {"suggestions_for_subject", R"({"subjectId":"a000000000000001","limit":1})"},
           {"restore_dismissed_lookalikes", "{}"},
           {"cluster_unassigned_faces", "{}"}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(err(command, payload).rfind("sqlite: no such ", 0), 0u);
  }
}

}  // namespace
}  // namespace tessiva::testing
