// Matching faces and regions to subjects: reference pools, thresholds at the
// float boundary, name order, rejections and dismissed faces, writes guarded
// against decisions the user made meanwhile, propagation runs and cluster
// suggestions.
#include "app/people/subject_match.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "app/base/http_client.h"
#include "support/catalog.h"
#include "support/library.h"
#include "support/catalog_access.h"

namespace tessiva::testing {
namespace {

using app::KnownSubject;
using core::EmbedKind;

// A 2-D vector whose cosine with (1, 0) is exactly `target` in 32-bit floats.
std::vector<float> at_cosine(float target) {
  float s = std::sqrt(1.0f - target * target);
  for (int i = 0; i < 200; ++i) {
    const std::vector<float> v{target, s};
    const float c = core::vector::cosine(v, {1, 0});
    if (c == target) return v;
    s = c > target ? std::nextafter(s, 2.0f) : std::nextafter(s, 0.0f);
  }
  ADD_FAILURE() << "no vector at cosine " << target;
  return {target, 0};
}
float below(float v) { return std::nextafter(v, 0.0f); }

struct Face {
  std::string id;
  std::optional<std::string> subject;
  std::vector<float> vec;
  float w = 120;
  EmbedKind kind = EmbedKind::Face;
  bool auto_tagged = false;
  bool ignored = false;
  std::string item = "item1";
};

class MatchTest : public CatalogTest {
 protected:
  std::string db_path() const { return (dir_.path() / "catalog.db").string(); }
  void subject(const std::string& id, const std::string& name, const std::string& kind = "human") {
    sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES (?1, ?2, ?3, 0)", id, kind, name);
  }
  void face(const Face& f) {
    core::FaceRow r;
    r.id = f.id;
    r.item_id = f.item;
    r.subject_id = f.subject;
    r.w = f.w;
    r.h = f.w;
    r.embed_kind = f.kind;
    r.vec = f.vec;
    r.auto_tagged = f.auto_tagged;
    r.ignored = f.ignored;
    auto ok = cat().put_face(r);
    ASSERT_TRUE(ok) << ok.error().text();
  }
  void reject(const std::string& face_id, const std::string& subject_id) {
    sql("INSERT INTO face_rejections(face_id, subject_id) VALUES (?1, ?2)", face_id, subject_id);
  }
  core::FaceRow row(const std::string& id) {
    auto r = cat().get_face(id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : core::FaceRow{};
  }
  std::optional<std::string> subject_of(const std::string& id) { return row(id).subject_id; }
  std::vector<KnownSubject> pools() {
    auto p = app::load_subject_pools(cat());
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : std::vector<KnownSubject>{};
  }
  // Propagates every subject through an embedding server that is not there;
  // returns the count and the items re-synced, in order.
  std::pair<uint64_t, std::vector<std::string>> repropagate() {
    app::HttpClient http;
    StderrCapture err;
    auto n = app::repropagate_all_in(db_path(), http, "http://127.0.0.1:9");
    const std::string text = err.text();
    EXPECT_TRUE(n) << n.error().text();
    std::vector<std::string> items;
    const std::string prefix = "resync_people_text_and_reembed: failed for ";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      const size_t start = at + prefix.size();
      items.push_back(text.substr(start, text.find(':', start) - start));
    }
    return {n ? *n : 0, items};
  }
};

std::string hex(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

// ---- Pools

TEST(ReferenceFaces, HandTaggedWideFacesAndRegionsFirstThenWideThenAll) {
  auto f = [](const char* id, float w, bool auto_tagged, EmbedKind kind = EmbedKind::Face) {
    core::FaceRow r;
    r.id = id;
    r.w = w;
    r.auto_tagged = auto_tagged;
    r.embed_kind = kind;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<core::FaceRow> faces;
    std::vector<std::string> want;
  } cases[] = {
      {"all narrow: every face", {f("a", 60, false), f("b", 99.9f, true)}, {"a", "b"}},
      {"only wide faces are auto-tagged", {f("a", 60, false), f("b", 100, true), f("c", 150, true)}, {"b", "c"}},
      {"hand-tagged wide faces and regions",
       {f("a", 150, true), f("b", 100, false), f("c", 10, false, EmbedKind::Region), f("d", 40, false)},
       {"b", "c"}},
      {"no faces", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& r : app::reference_faces(c.faces)) got.push_back(r.id);
    EXPECT_EQ(got, c.want);
  }
}

// All pools are read in one pass over the assigned rows, with the rows of
// different subjects interleaved: each must be what the subject's own pool
// gives (same references, same order, same kind), in name order, without the
// subjects that have no rows.
TEST_F(MatchTest, LoadedPoolsEqualEachSubjectsOwnPool) {
  struct Row {
    float w;
    bool auto_tagged;
    EmbedKind kind;
  };
  const auto F = EmbedKind::Face;
  const auto R = EmbedKind::Region;
  struct Subject {
    const char* id;
    const char* name;
    std::vector<Row> rows;
  } subjects[] = {
      {"s1", "Ada", {{150, true, F}, {60, false, F}, {120, false, F}, {200, true, F}, {101, false, F}}},
      {"s2", "Bea", {{150, true, F}, {99.9f, false, F}, {130, true, F}}},
      {"s3", "Cid", {{40, true, F}, {99, false, F}}},
      {"s4", "Dot", {{20, true, R}, {30, false, R}, {150, false, F}}},
      {"s5", "Eve", {}},
      {"s6", "Abe", {{100, false, F}}},
  };
  int next = 1;
  for (const auto& s : subjects) subject(s.id, s.name);
  // Round-robin over the subjects, so their rows interleave in row order.
  for (size_t k = 0; k < 5; ++k) {
    for (const auto& s : subjects) {
      if (k >= s.rows.size()) continue;
      const Row& r = s.rows[k];
      face({.id = hex(next), .subject = s.id, .vec = {float(next), 1.0f, 0.5f}, .w = r.w, .kind = r.kind,
            .auto_tagged = r.auto_tagged});
      ++next;
    }
  }
  face({.id = hex(next++), .vec = {1, 0, 0}});  // unassigned: no pool
  const auto known = pools();
  std::vector<std::string> order;
  for (const auto& k : known) order.push_back(k.subject.id);
  EXPECT_EQ(order, (std::vector<std::string>{"s6", "s1", "s2", "s3", "s4"}));
  for (const auto& k : known) {
    SCOPED_TRACE(k.subject.id);
    auto own = app::subject_pool(cat(), k.subject.id);
    ASSERT_TRUE(own && *own);
    EXPECT_EQ(k.kind, (*own)->kind);
    ASSERT_EQ(k.references.size(), (*own)->references.size());
    for (size_t i = 0; i < k.references.size(); ++i) {
      EXPECT_EQ(k.references[i].id, (*own)->references[i].id);
      EXPECT_EQ(k.references[i].vec, (*own)->references[i].vec);
    }
  }
  // Spot checks of the choice itself: s1 keeps its hand-named wide faces
  // only, s2 its wide ones, s3 all, s4 starts with a region.
  auto firsts = [&](const std::string& id) {
    for (const auto& k : known)
      if (k.subject.id == id) return k.references.size();
    return size_t{0};
  };
  EXPECT_EQ(firsts("s1"), 2u);
  EXPECT_EQ(firsts("s2"), 2u);
  EXPECT_EQ(firsts("s3"), 2u);
  EXPECT_EQ(known.back().kind, "region");
}

TEST_F(MatchTest, PoolKindFollowsTheFirstReference) {
  subject("s1", "Rex", "pet");
  subject("s2", "Nobody");
  face({.id = hex(1), .subject = "s1", .vec = std::vector<float>(4, 1), .w = 30, .kind = EmbedKind::Region});
  face({.id = hex(2), .subject = "s1", .vec = {1, 0}, .w = 200});
  auto pool = app::subject_pool(cat(), "s1");
  ASSERT_TRUE(pool && *pool);
  EXPECT_EQ((*pool)->kind, "region");
  ASSERT_EQ((*pool)->references.size(), 2u);
  EXPECT_EQ((*pool)->references[0].id, "s1");
  auto empty = app::subject_pool(cat(), "s2");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  const auto known = pools();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].subject.name, "Rex");

  // Only region rows are matched against it; the face reference (another
  // length) scores 0 against them and never tags anything.
  face({.id = hex(3), .vec = std::vector<float>(4, 1), .kind = EmbedKind::Region, .item = "item2"});
  face({.id = hex(4), .vec = {1, 0}, .w = 200, .item = "item2"});
  auto n = app::propagate_subject(cat(), "s1");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(subject_of(hex(3)), "s1");
  EXPECT_EQ(subject_of(hex(4)), std::nullopt);
  EXPECT_TRUE(row(hex(3)).auto_tagged);
}

// ---- Tagging new faces

TEST_F(MatchTest, NewFacesAreTaggedAtTheThresholdAndNotBelow) {
  subject("p", "Anna");
  subject("r", "Rex", "pet");
  face({.id = hex(1), .subject = "p", .vec = {1, 0}});
  face({.id = hex(2), .subject = "r", .vec = {1, 0}, .kind = EmbedKind::Region});
  struct Case {
    const char* name;
    std::vector<float> vec;
    EmbedKind kind;
    std::optional<std::string> want;
  } cases[] = {
      {"face at 0.55", at_cosine(0.55f), EmbedKind::Face, "p"},
      {"face just below 0.55", at_cosine(below(0.55f)), EmbedKind::Face, std::nullopt},
      {"region at 0.72", at_cosine(0.72f), EmbedKind::Region, "r"},
      {"region at 0.71", at_cosine(0.71f), EmbedKind::Region, std::nullopt},
      {"region just below 0.72", at_cosine(below(0.72f)), EmbedKind::Region, std::nullopt},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = hex(++n);
    // New faces are matched whatever their width.
    face({.id = id, .vec = c.vec, .w = 20, .kind = c.kind});
    const auto tags = app::tag_new_faces(cat(), {id});
    ASSERT_TRUE(tags) << tags.error().text();
    EXPECT_EQ(subject_of(id), c.want);
    if (c.want) {
      const std::string name = c.kind == EmbedKind::Face ? "Anna" : "Rex";
      EXPECT_EQ(tags->names.at(id), name);
      ASSERT_EQ(tags->written.size(), 1u);
      EXPECT_EQ(tags->written[0].face_id, id);
      EXPECT_EQ(tags->written[0].subject_id, *c.want);
      EXPECT_EQ(tags->written[0].name, name);
      EXPECT_TRUE(row(id).auto_tagged);
    } else {
      EXPECT_TRUE(tags->names.empty());
      EXPECT_TRUE(tags->written.empty());
    }
  }
}

TEST_F(MatchTest, NewFacesRespectNameOrderRejectionsDismissalsAndKnownSubjects) {
  subject("s_b", "Bea");
  subject("s_a", "Al");
  face({.id = hex(1), .subject = "s_a", .vec = {1, 0}});
  face({.id = hex(2), .subject = "s_b", .vec = {1, 0}});
  // Equal scores: the later name (Bea) wins.
  face({.id = hex(3), .vec = {0.9f, 0.1f}, .item = "i3"});
  // Rejected for Bea: goes to Al.
  face({.id = hex(4), .vec = {0.9f, 0.1f}, .item = "i4"});
  reject(hex(4), "s_b");
  // Dismissed: stays dismissed and unnamed.
  face({.id = hex(5), .vec = {1, 0}, .ignored = true, .item = "i5"});
  // Already Al's, hand-tagged: named, untouched. A subject that no longer
  // exists counts as no subject.
  face({.id = hex(6), .subject = "s_a", .vec = {0, 1}, .item = "i6"});
  face({.id = hex(7), .subject = "gone", .vec = {1, 0}, .item = "i7"});
  const std::vector<std::string> ids{hex(3), hex(4), hex(5), hex(6), hex(7), "0000000000000fff"};
  const std::unordered_map<std::string, std::string> want{
      {hex(3), "Bea"}, {hex(4), "Al"}, {hex(6), "Al"}, {hex(7), "Bea"}};

  // What tagging would name, read without writing anything.
  auto preview = app::names_for_new_faces(cat(), ids);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(*preview, want);
  EXPECT_EQ(subject_of(hex(3)), std::nullopt);
  EXPECT_EQ(subject_of(hex(7)), "gone");

  const auto tags = app::tag_new_faces(cat(), ids);
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(tags->names, want);
  std::vector<std::string> written;
  for (const auto& t : tags->written) written.push_back(t.face_id + " " + t.subject_id + " " + t.name);
  EXPECT_EQ(written, (std::vector<std::string>{hex(3) + " s_b Bea", hex(4) + " s_a Al", hex(7) + " s_b Bea"}));
  EXPECT_EQ(subject_of(hex(3)), "s_b");
  EXPECT_EQ(subject_of(hex(4)), "s_a");
  EXPECT_EQ(subject_of(hex(5)), std::nullopt);
  EXPECT_TRUE(row(hex(5)).ignored);
  EXPECT_FALSE(row(hex(6)).auto_tagged);
  EXPECT_EQ(subject_of(hex(7)), "s_b");
  // The tagged faces' items must show the new names: their people texts are
  // marked in the same transaction, for start-up to finish after a crash.
  auto stale = cat().stale_people_text_items();
  ASSERT_TRUE(stale) << stale.error().text();
  std::sort(stale->begin(), stale->end());
  EXPECT_EQ(*stale, (std::vector<std::string>{"i3", "i4", "i7"}));

  auto none = app::tag_new_faces(cat(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->names.empty());
  EXPECT_TRUE(none->written.empty());
}

TEST_F(MatchTest, TaggingReportsACatalogThatFailsAndWritesNothing) {
  for (const char* id : {"i1", "i2"}) add(Item{.id = id});
  subject("p", "Anna");
  face({.id = hex(1), .subject = "p", .vec = {1, 0}});
  face({.id = hex(2), .vec = {1, 0}, .item = "i1"});
  face({.id = hex(3), .vec = {1, 0}, .item = "i2"});
  const std::vector<std::string> ids{hex(2), hex(3)};

  // A rejection table that cannot be read is an error, never "no rejections".
  exec("ALTER TABLE face_rejections RENAME TO hidden_rejections");
  auto unreadable = app::tag_new_faces(cat(), ids);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "sqlite: no such table: face_rejections");
  exec("ALTER TABLE hidden_rejections RENAME TO face_rejections");

  // Another connection holds the catalog locked past the busy time-out.
  {
    auto other = core::Catalog::open(dir_ / "catalog.db");
    ASSERT_TRUE(other) << other.error().text();
    auto held = other->begin_write();
    ASSERT_TRUE(held) << held.error().text();
    auto locked = app::tag_new_faces(cat(), ids);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().text(), "sqlite: database is locked");
  }
  for (const auto& id : ids) EXPECT_EQ(subject_of(id), std::nullopt) << id;
  auto stale = cat().stale_people_text_items();
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());

  // Asked again once the lock is gone, both are tagged.
  auto tags = app::tag_new_faces(cat(), ids);
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(tags->written.size(), 2u);
  for (const auto& id : ids) EXPECT_EQ(subject_of(id), "p") << id;
}

// ---- Propagation

TEST_F(MatchTest, PropagationTagsWideLookAlikesAtTheThreshold) {
  subject("p", "Anna");
  face({.id = hex(1), .subject = "p", .vec = {1, 0}});
  face({.id = hex(2), .vec = at_cosine(0.55f), .w = 100});
  face({.id = hex(3), .vec = at_cosine(below(0.55f))});
  face({.id = hex(4), .vec = {1, 0}, .w = 99});  // too narrow to propagate to
  face({.id = hex(5), .vec = {1, 0}, .ignored = true});
  face({.id = hex(6), .vec = {1, 0}});
  reject(hex(6), "p");
  auto n = app::propagate_subject(cat(), "p");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(subject_of(hex(2)), "p");
  for (int i : {3, 4, 5, 6}) EXPECT_EQ(subject_of(hex(i)), std::nullopt) << i;
  EXPECT_TRUE(row(hex(5)).ignored);
  auto none = app::propagate_subject(cat(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(MatchTest, ScoresEqualTheReferenceCosineToTheBit) {
  // Long random vectors: a threshold equal to a candidate's own best_match
  // score must take it, whichever way the scores are computed.
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  auto rnd = [&] {
    std::vector<float> v(512);
    for (auto& x : v) x = g(rng);
    return v;
  };
  std::vector<core::vector::Labelled> refs;
  for (int i = 0; i < 3; ++i) refs.push_back({"s", rnd()});
  std::vector<core::FaceRow> candidates;
  for (int i = 0; i < 21; ++i) {
    face({.id = hex(100 + i), .vec = rnd()});
    candidates.push_back(row(hex(100 + i)));
  }
  face({.id = hex(200), .vec = std::vector<float>(100, 1.0f)});  // another length: scored 0
  candidates.push_back(row(hex(200)));
  for (size_t k : {0u, 5u, 20u}) {
    SCOPED_TRACE(k);
    const float threshold = core::vector::best_match(candidates[k].vec, refs)->similarity;
    std::vector<std::string> want;
    for (size_t i = 0; i < candidates.size(); ++i)
      if (core::vector::best_match(candidates[i].vec, refs)->similarity >= threshold) want.push_back(candidates[i].id);
    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("UPDATE faces SET subject_id = NULL"));
    auto got = app::auto_assign_to_subject(cat(), "s", refs, threshold, candidates, {});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(MatchTest, ARunLetsEarlierNamesClaimFirstAndResyncsEveryItemOfAGainingSubject) {
  EXPECT_EQ(repropagate(), (std::pair<uint64_t, std::vector<std::string>>{0, {}}));
  for (const char* id : {"old_al", "old_bea", "old_cy", "new1", "new2"}) add(Item{.id = id});
  subject("s_a", "Al");
  subject("s_b", "Bea");
  subject("s_c", "Cy");
  face({.id = hex(1), .subject = "s_a", .vec = at_cosine(0.6f), .item = "old_al"});
  face({.id = hex(2), .subject = "s_b", .vec = {1, 0}, .item = "old_bea"});
  face({.id = hex(3), .subject = "s_c", .vec = {0, 1}, .item = "old_cy"});
  // Scores 0.6 for Al and 1 for Bea: Al, earlier by name, takes it.
  face({.id = hex(4), .vec = {1, 0}, .item = "new1"});
  // Rejected for Al: Bea's.
  face({.id = hex(5), .vec = {1, 0}, .item = "new2"});
  reject(hex(5), "s_a");
  auto [n, items] = repropagate();
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(subject_of(hex(4)), "s_a");
  EXPECT_EQ(subject_of(hex(5)), "s_b");
  // Every item of Al and Bea, old ones too; the failed embedding requests did
  // not stop the run; Cy gained nothing.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"new1", "new2", "old_al", "old_bea"}));
}

TEST_F(MatchTest, ARunNeverOverridesWhatTheUserDecidedMeanwhile) {
  subject("s_a", "Al");
  subject("s_b", "Bea");
  face({.id = hex(1), .subject = "s_a", .vec = {1, 0}});
  face({.id = hex(2), .subject = "s_b", .vec = {0, 1}});
  face({.id = hex(3), .vec = {1, 0}, .item = "i3"});
  face({.id = hex(4), .vec = {0, 1}, .item = "i4"});
  face({.id = hex(5), .vec = {0, 1}, .item = "i5"});
  // While Al's faces are being assigned, the user hides face 4 and rejects
  // face 5 for Bea; the run read both as candidates before.
  sql("CREATE TRIGGER meanwhile AFTER UPDATE OF subject_id ON faces WHEN NEW.id = '" + hex(3) +
      "' BEGIN UPDATE faces SET ignored = 1 WHERE id = '" + hex(4) +
      "'; INSERT INTO face_rejections(face_id, subject_id) VALUES ('" + hex(5) + "', 's_b'); END;");
  const auto [n, items] = repropagate();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(subject_of(hex(3)), "s_a");
  EXPECT_EQ(subject_of(hex(4)), std::nullopt);
  EXPECT_TRUE(row(hex(4)).ignored);
  EXPECT_EQ(subject_of(hex(5)), std::nullopt);
}

TEST_F(MatchTest, AFaceRefusedToOneSubjectDuringARunPassesOnToTheNext) {
  subject("s_aa", "Aa");
  subject("s_al", "Al");
  subject("s_bea", "Bea");
  face({.id = hex(1), .subject = "s_aa", .vec = {0, 1}});
  face({.id = hex(2), .subject = "s_al", .vec = {1, 0}});
  face({.id = hex(3), .subject = "s_bea", .vec = at_cosine(0.9f)});
  face({.id = hex(4), .vec = {0, 1}, .item = "i4"});  // Aa's alone
  // Reaches Al and Bea; Al, earlier by name, would take it.
  face({.id = hex(5), .vec = {1, 0}, .item = "i5"});
  // After the run has scored every face, while Aa's faces are being
  // assigned, the user rejects face 5 for Al.
  sql("CREATE TRIGGER meanwhile AFTER UPDATE OF subject_id ON faces WHEN NEW.id = '" + hex(4) +
      "' BEGIN INSERT INTO face_rejections(face_id, subject_id) VALUES ('" + hex(5) + "', 's_al'); END;");
  const auto [n, items] = repropagate();
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(subject_of(hex(4)), "s_aa");
  EXPECT_EQ(subject_of(hex(5)), "s_bea");
}

TEST_F(MatchTest, ACatalogFailureEndsTheRunAndKeepsEarlierAssignments) {
  subject("s_a", "Al");
  subject("s_b", "Bea");
  face({.id = hex(1), .subject = "s_a", .vec = {1, 0}});
  face({.id = hex(2), .subject = "s_b", .vec = {0, 1}});
  face({.id = hex(3), .vec = {1, 0}});
  face({.id = hex(4), .vec = {0, 1}});
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF subject_id ON faces WHEN NEW.subject_id = 's_b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  app::HttpClient http;
  StderrCapture err;
  auto n = app::repropagate_all_in(db_path(), http, "http://127.0.0.1:9");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "sqlite: refused");
  EXPECT_EQ(subject_of(hex(3)), "s_a");
  EXPECT_EQ(subject_of(hex(4)), std::nullopt);
}

// ---- Suggestions and helpers

KnownSubject known(const char* id, const char* kind, std::vector<std::vector<float>> refs) {
  KnownSubject k;
  k.subject.id = id;
  k.subject.name = std::string("name of ") + id;
  k.kind = kind;
  for (auto& v : refs) k.references.push_back({id, std::move(v)});
  return k;
}

TEST(ClusterSuggestions, KindsRejectionsScoresAndAtMostTwoAlternates) {
  // Unit vectors at known cosines from (1, 0): cos = x.
  auto at = [](float c) { return std::vector<float>{c, std::sqrt(1 - c * c)}; };
  const std::vector<KnownSubject> subjects = {
      known("s_face", "face", {{1, 0}}),     known("s_region", "region", {{1, 0}}),
      known("s_rejected", "face", {{1, 0}}), known("s_far", "face", {{-1, 0}}),
  };
  const std::vector<core::vector::Labelled> members = {{"f_a", at(0.5f)}, {"f_b", at(0.7f)}, {"f_c", at(0.2f)}};
  const app::RejectionSet rejected = {{"f_a", "s_rejected"}, {"f_b", "s_rejected"}, {"f_c", "s_rejected"}};
  auto out = app::suggest_subject_for_cluster(subjects, "face", members, rejected);
  ASSERT_TRUE(out.best);
  EXPECT_EQ(out.best->subject.id, "s_face");
  EXPECT_EQ(out.best->face_ids, (std::vector<std::string>{"f_a", "f_b"}));
  EXPECT_NEAR(out.best->score, 0.7f, 1e-6);
  EXPECT_TRUE(out.alternates.empty());
  // A region cluster only meets region subjects, at 0.61.
  out = app::suggest_subject_for_cluster(subjects, "region", members, {});
  ASSERT_TRUE(out.best);
  EXPECT_EQ(out.best->subject.id, "s_region");
  EXPECT_EQ(out.best->face_ids, (std::vector<std::string>{"f_b"}));
  EXPECT_FALSE(app::suggest_subject_for_cluster(subjects, "region", {{"f_c", at(0.2f)}}, {}).best);

  // Five qualifying subjects: the best and two alternates, equal scores in list order.
  std::vector<KnownSubject> five = {known("a", "face", {at(0.5f)}), known("b", "face", {{1, 0}}),
                                    known("c", "face", {at(0.6f)}), known("d", "face", {{1, 0}}),
                                    known("e", "face", {at(0.7f)})};
  out = app::suggest_subject_for_cluster(five, "face", {{"m", {1, 0}}}, {});
  ASSERT_TRUE(out.best);
  EXPECT_EQ(out.best->subject.id, "b");
  ASSERT_EQ(out.alternates.size(), 2u);
  EXPECT_EQ(out.alternates[0].subject.id, "d");
  EXPECT_EQ(out.alternates[1].subject.id, "e");
  five.resize(3);
  out = app::suggest_subject_for_cluster(five, "face", {{"m", {1, 0}}}, {});
  EXPECT_EQ(out.alternates.size(), 2u);
}

TEST(DedupStrings, KeepsFirstOccurrencesInOrder) {
  EXPECT_EQ(app::dedup_strings({"a", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(app::dedup_strings({}).empty());
}

}  // namespace
}  // namespace tessiva::testing
