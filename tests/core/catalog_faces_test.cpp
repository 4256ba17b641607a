// Faces and regions against a real catalog: storing and reading back, the
// assignment transaction, the listings' cuts and orders, reads that must fail
// rather than shrink, and the two bulk deletions with their exact boundaries.
#include <algorithm>
#include <cstring>

#include <sqlite3.h>

#include "support/catalog.h"
#include "core/ids.h"
#include "support/catalog_access.h"

using namespace tessiva;
using namespace tessiva::core;
using Faces = tessiva::testing::StoreTest;

namespace {

// Face ids are 16 hex digits; tests name them by a small number.
std::string fid(int n) { return hex16(static_cast<uint64_t>(n)); }

// A short description of a face for the test tables. The defaults give an unassigned, visible,
// unverified face, 100 wide, with no video time. Designated initialisers must follow the order of
// the fields, so moving a field here breaks the tables that name it.
struct F {
  int n;
  std::string item = "item1";
  std::optional<std::string> subject;
  float w = 100;
  EmbedKind kind = EmbedKind::Face;
  bool ignored = false;
  bool verified = false;
  std::optional<double> ts;
};

// Fills in what F leaves out with fixed values. The creation time is 1000 + n, so face 1 gets 1001
// and a higher number means a later time. auto_tagged is not part of F; tests that need it set it
// on the row afterwards.
FaceRow row_of(const F& f) {
  FaceRow r;
  r.id = fid(f.n);
  r.item_id = f.item;
  r.subject_id = f.subject;
  r.x = 0.25f;
  r.y = 0.5f;
  r.w = f.w;
  r.h = 0.125f;
  r.det_score = 0.875f;
  r.embed_kind = f.kind;
  r.vec = {1.5f, -2.0f, 0.1f};
  r.ignored = f.ignored;
  r.verified = f.verified;
  r.ts_secs = f.ts;
  r.created_unix = 1000 + f.n;
  return r;
}

std::vector<std::string> ids_of(const std::vector<FaceRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}
std::vector<std::string> fids(std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back(fid(n));
  return out;
}
// For results whose order is not part of what a test checks, such as the ids returned by the bulk
// deletions.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST_F(Faces, PutStoresEveryFieldAndReplacesWhole) {
  FaceRow r = row_of({.n = 1, .subject = "s1", .kind = EmbedKind::Region, .ts = 12.5});
  r.auto_tagged = true;
  r.verified = true;
  ASSERT_TRUE(cat().put_face(r));
  auto got = cat().get_face(r.id);
  ASSERT_TRUE(got && *got) << (got ? "missing" : got.error().text());
  const FaceRow& g = **got;
  EXPECT_EQ(g.item_id, "item1");
  EXPECT_EQ(g.subject_id, "s1");
  EXPECT_EQ(g.x, 0.25f);
  EXPECT_EQ(g.w, 100.0f);
  EXPECT_EQ(g.det_score, 0.875f);
  EXPECT_EQ(g.embed_kind, EmbedKind::Region);
  EXPECT_EQ(g.vec, r.vec);
  EXPECT_TRUE(g.auto_tagged);
  EXPECT_FALSE(g.ignored);
  EXPECT_TRUE(g.verified);
  EXPECT_EQ(g.ts_secs, 12.5);
  EXPECT_EQ(g.created_unix, 1001);
  // dim counts floats, not bytes: 3 for a blob of 12 bytes. Each float is stored low byte first,
  // so 1.5 (3FC00000) reads 0000C03F, -2 (C0000000) reads 000000C0 and 0.1 (3DCCCCCD) reads
  // CDCCCC3D.
  EXPECT_EQ(texts("SELECT CAST(dim AS TEXT) || ' ' || hex(vec) FROM faces"),
            std::vector<std::string>{"3 0000C03F000000C0CDCCCC3D"});

  // The same id again, now without subject, time or vector. They must read back as absent or
  // empty, since a write that merged the two rows would keep s1 and 12.5.
  FaceRow replacement = row_of({.n = 1, .item = "item2"});
  replacement.vec = {};
  ASSERT_TRUE(cat().put_face(replacement));
  got = cat().get_face(r.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->item_id, "item2");
  EXPECT_FALSE((*got)->subject_id);
  EXPECT_FALSE((*got)->ts_secs);
  EXPECT_TRUE((*got)->vec.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 1);
}

TEST_F(Faces, PutRefusesIdsThatCannotNameACropFile) {
  // An id must be exactly 16 lowercase hex digits. The list breaks this by length, by path
  // characters, by upper case, by a 17th character after a valid id, and by a last letter outside
  // the hex range.
  const char* bad[] = {"", "f1", "../../x", "0123456789ABCDEF", "0123456789abcdef/", "0123456789abcdeg"};
  for (const char* id : bad) {
    SCOPED_TRACE(id);
    FaceRow r = row_of({.n = 1});
    r.id = id;
    auto put = cat().put_face(r);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().text(), std::string("invalid face id: ") + id);
  }
  // The refusal comes with no write, so the table is still empty after six attempts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 0);
}

TEST_F(Faces, AssignSetsSubjectUnhidesAndIsAllOrNothing) {
  ASSERT_TRUE(cat().put_face(row_of({.n = 1, .ignored = true})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 2, .subject = "old", .ignored = true})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 3})));

  ASSERT_TRUE(cat().assign_faces({}, std::string("s"), false)) << "an empty list commits an empty transaction";

  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<std::string> subject;
    bool auto_tagged;
    int face;
    std::optional<std::string> want_subject;
    bool want_ignored;
    bool want_auto;
  };
  // Face 99 does not exist and must not make the call fail for face 1. Clearing a subject is no
  // sign that the face should be shown again, so face 2 stays hidden, whereas naming face 1 shows
  // it.
  const Case cases[] = {
      {"a subject un-hides", fids({1, 99}), "s", true, 1, "s", false, true},
      {"clearing keeps hidden and drops the subject", fids({2}), std::nullopt, false, 2, std::nullopt, true, false},
      {"by hand", fids({3}), "t", false, 3, "t", false, false},
  };
  // The cases share one catalog and each changes another face. Together they leave the subjects s,
  // none and t, which the rollback check below starts from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cat().assign_faces(c.ids, c.subject, c.auto_tagged));
    auto f = cat().get_face(fid(c.face));
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->subject_id, c.want_subject);
    EXPECT_EQ((*f)->ignored, c.want_ignored);
    EXPECT_EQ((*f)->auto_tagged, c.want_auto);
  }

  // Updates of face 3 are refused from here on. Face 1 stands before it in the same call, so a
  // change already made to face 1 has to be undone with the failure.
  refuse_write("UPDATE", "faces", "NEW.id = '" + fid(3) + "'");
  auto r = cat().assign_faces(fids({1, 3}), std::string("z"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: refused");
  // The subject of face 1 is still s and not z, which shows that the whole call was rolled back.
  EXPECT_EQ(texts("SELECT subject_id FROM faces ORDER BY rowid"), (std::vector<std::string>{"s", "NULL", "t"}));
}

TEST_F(Faces, TheCandidateWalkGivesTheUnassignedRowsOfAKindWithoutRowObjects) {
  // Faces 1 and 5 are candidates of kind face and face 3 of kind region; the assigned face 2 and
  // the hidden face 4 belong to neither. No row has the kind pet yet, so that walk succeeds and
  // visits nothing.
  const F faces[] = {
      {.n = 1, .w = 120},
      {.n = 2, .subject = "s"},
      {.n = 3, .w = 40, .kind = EmbedKind::Region},
      {.n = 4, .ignored = true},
      {.n = 5, .w = 80},
  };
  for (const auto& f : faces) ASSERT_TRUE(cat().put_face(row_of(f)));
  for (const char* kind : {"face", "region", "pet"}) {
    SCOPED_TRACE(kind);
    auto want = cat().unassigned_faces_of_kind(kind);
    ASSERT_TRUE(want);
    std::vector<FaceRow> got;
    // Rebuilds a row from each candidate so it can be compared with the listing. The id and vector
    // are copied, so nothing kept here depends on the candidate once the callback returns.
    auto walk = cat().for_each_candidate_face(kind, [&](const core::CandidateFace& c) {
      FaceRow r;
      r.id = std::string(c.id);
      r.w = c.w;
      r.embed_kind = c.embed_kind;
      r.vec.resize(c.vec_bytes.size() / 4);
      // The vector arrives as raw bytes, 12 of them for 3 floats. Copying them avoids reading
      // floats from an address that may not be aligned for them.
      std::memcpy(r.vec.data(), c.vec_bytes.data(), r.vec.size() * 4);
      got.push_back(std::move(r));
    });
    ASSERT_TRUE(walk) << walk.error().text();
    // Must stop the test on a mismatch, because the loop below uses the index of one list in the
    // other.
    ASSERT_EQ(ids_of(got), ids_of(*want));
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].w, (*want)[i].w);
      EXPECT_EQ(got[i].embed_kind, (*want)[i].embed_kind);
      EXPECT_EQ(got[i].vec, (*want)[i].vec);
    }
  }
  // A damaged row fails the walk, as it fails the listing.
  sql("UPDATE faces SET embed_kind = 'pet' WHERE id = '" + fid(5) + "'");
  // Asking for pet now matches face 5, but its tag has no EmbedKind. The same request gave an
  // empty success before the row was changed, so the error comes from the row and not from the
  // requested kind.
  auto bad = cat().for_each_candidate_face("pet", [](const core::CandidateFace&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown embed_kind tag: pet");
}

TEST_F(Faces, TheAssignedWalkReadsOnlyTheAssignedRowsInRowOrder) {
  // A few assigned faces among many unassigned ones, each row taking a page
  // of its own with its 2 KiB vector as a real face does: the walk gives the
  // assigned rows in rowid order, and on a fresh connection it reads a
  // handful of pages, not the whole table.
  std::vector<int> assigned;
  // One transaction around all 400 writes saves a commit for each row.
  auto tx = Transaction::begin(db());
  ASSERT_TRUE(tx);
  for (int n = 1; n <= 400; ++n) {
    // Row 7 gets id 993 and row 307 gets id 693, so a walk in id order would give the assigned
    // rows backwards.
    F f{.n = 1000 - n};  // ids run against rowids
    // Picks rows 7, 107, 207 and 307. The first two belong to t and the last two to s, so a walk
    // ordered by subject would also come out in the wrong order.
    if (n % 100 == 7) {
      f.subject = n < 200 ? "t" : "s";
      f.w = float(n);
      f.kind = n == 307 ? EmbedKind::Region : EmbedKind::Face;
      assigned.push_back(n);
    }
    FaceRow r = row_of(f);
    // Every part of the vector is the row's number, so its first float is enough to tell later
    // which row the walk delivered.
    r.vec.assign(512, float(n));
    if (f.subject && n == 107) r.auto_tagged = true;
    ASSERT_TRUE(cat().put_face(r));
  }
  // The second connection opened below sees the rows only once they are committed.
  ASSERT_TRUE(tx->commit());

  // A new connection has its own page cache, which does not hold the pages just written, so pages
  // the walk needs show up as cache misses.
  auto fresh = Catalog::open(dir_ / "catalog.db");
  ASSERT_TRUE(fresh) << fresh.error().text();
  sqlite3* raw = CatalogAccess::db(*fresh).raw();
  int misses = 0, high = 0;
  // The last argument of 1 resets the counter, which leaves out the pages read while opening the
  // catalog. The second call, after the walk, then reports the walk alone.
  sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
  struct Seen {
    std::string subject;
    float w;
    EmbedKind kind;
    bool automatic;
    float first;
  };
  std::vector<Seen> seen;
  auto walk = fresh->for_each_assigned_face([&](const AssignedFace& a) {
    float first = 0;
    // Guards the copy below against a short vector. ASSERT leaves only the callback, so the walk
    // goes on, but the test is marked as failed and the row is missing from seen.
    ASSERT_EQ(a.vec_bytes.size(), 512u * 4);
    std::memcpy(&first, a.vec_bytes.data(), 4);
    seen.push_back({std::string(a.subject_id), a.w, a.embed_kind, a.auto_tagged, first});
  });
  ASSERT_TRUE(walk) << walk.error().text();
  sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
  // Stops before the loop, which would read past the end of assigned if the walk had delivered too
  // many rows.
  ASSERT_EQ(seen.size(), assigned.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    const int n = assigned[i];
    SCOPED_TRACE(n);
    EXPECT_EQ(seen[i].first, float(n));
    EXPECT_EQ(seen[i].subject, n < 200 ? "t" : "s");
    EXPECT_EQ(seen[i].w, float(n));
    EXPECT_EQ(seen[i].kind, n == 307 ? EmbedKind::Region : EmbedKind::Face);
    EXPECT_EQ(seen[i].automatic, n == 107);
  }
  // The four rows' pages, the index and the schema: far below the four
  // hundred pages a walk over the table reads.
  EXPECT_LT(misses, 60) << "pages read";
}

TEST_F(Faces, ListingsCutAndOrder) {
  // n: item, subject, kind, hidden, verified
  const F faces[] = {
      {.n = 1, .item = "a"},
      {.n = 2, .item = "a", .subject = "s"},
      {.n = 3, .item = "b", .kind = EmbedKind::Region},
      {.n = 4, .item = "b", .ignored = true},
      {.n = 5, .item = "a", .verified = true},
      {.n = 6, .item = "c", .subject = "s", .kind = EmbedKind::Region},
      {.n = 7, .item = "c", .ignored = true},
  };
  for (const auto& f : faces) ASSERT_TRUE(cat().put_face(row_of(f)));

  struct Case {
    const char* name;
    // Holds the call rather than its result, so each listing runs inside the loop, under the trace
    // of its own case.
    std::function<Result<std::vector<FaceRow>>()> list;
    std::vector<std::string> want;
  };
  // Only face 1 is left to verify: 2 and 6 have a subject, 3 is a region, 4 and 7 are hidden and 5
  // is already verified. The plain unassigned listings do keep the verified face 5.
  const Case cases[] = {
      {"of item", [&] { return cat().faces_of_item("a"); }, fids({1, 2, 5})},
      {"of subject", [&] { return cat().faces_of_subject("s"); }, fids({2, 6})},
      {"unassigned, faces and regions", [&] { return cat().unassigned_faces(); }, fids({1, 3, 5})},
      {"unassigned faces", [&] { return cat().unassigned_faces_of_kind("face"); }, fids({1, 5})},
      {"unassigned regions", [&] { return cat().unassigned_faces_of_kind("region"); }, fids({3})},
      {"to verify", [&] { return cat().faces_to_verify(); }, fids({1})},
      {"hidden, newest first", [&] { return cat().ignored_faces(); }, fids({7, 4})},
      {"by ids: order kept, unknown skipped, repeats kept",
       [&] {
         return cat().faces_by_ids(fids({5, 42, 1, 5}));
       },
       fids({5, 1, 5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = c.list();
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(ids_of(*rows), c.want);
  }

  // A replaced row counts as newly inserted.
  ASSERT_TRUE(cat().put_face(row_of({.n = 4, .item = "b", .ignored = true})));
  auto hidden = cat().ignored_faces();
  ASSERT_TRUE(hidden);
  // Face 4 still has the creation time 1004 against 1007 for face 7, yet it now comes first. The
  // order therefore follows insertion, not the stored time.
  EXPECT_EQ(ids_of(*hidden), fids({4, 7}));

  // An unknown kind tag fails the listing as a whole.
  sql("UPDATE faces SET embed_kind = 'pet' WHERE id = '" + fid(5) + "'");
  // Faces 1 and 2 of the same item are still readable, but a shortened list would look complete to
  // the caller, so the call returns an error instead.
  auto bad = cat().faces_of_item("a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown embed_kind tag: pet");
}

TEST_F(Faces, CountsIdsRejectionsAndNames) {
  ASSERT_TRUE(cat().put_face(row_of({.n = 1, .subject = "s1"})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 2})));
  // No subject with the id "gone" is ever inserted, so this face points to a missing one.
  ASSERT_TRUE(cat().put_face(row_of({.n = 3, .subject = "gone"})));
  sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('s1', 'human', 'Ann', 1)");
  sql("INSERT INTO face_rejections(face_id, subject_id) VALUES ('f', 's1'), ('f', 's2'), ('g', 's1')");

  auto n = cat().face_count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  auto ids = cat().face_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::unordered_set<std::string>{fid(1), fid(2), fid(3)}));
  auto rej = cat().face_rejections();
  ASSERT_TRUE(rej);
  // The faces f and g are not in the faces table. Rejections are returned as stored pairs, without
  // a check that the face exists.
  EXPECT_EQ(*rej, (std::set<std::pair<std::string, std::string>>{{"f", "s1"}, {"f", "s2"}, {"g", "s1"}}));

  auto names = cat().face_subject_names(fids({1, 2, 3, 9, 1}));
  ASSERT_TRUE(names) << names.error().text();
  // Only face 1 has a name to give. Face 2 has no subject, the subject of face 3 has no row and
  // face 9 does not exist; these are left out rather than mapped to an empty name. The repeated id
  // 1 gives one entry.
  EXPECT_EQ(*names, (std::unordered_map<std::string, std::string>{{fid(1), "Ann"}}));

  // The crop sweep trusts face_ids: a row it cannot read must fail the call.
  sql("INSERT INTO faces(id, item_id, x, y, w, h, det_score, dim, vec, created_unix) "
      "VALUES (X'01', 'i', 0, 0, 1, 1, 1, 0, X'', 1)");
  auto broken = cat().face_ids();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Error::Kind::Sqlite);
}

TEST_F(Faces, TinyFaceCleanupBoundaries) {
  struct Case {
    const char* name;
    F face;
    bool deleted;
  };
  // Both limits are exclusive, and a time, even 0, selects the video limit. A width of 79.9 is
  // therefore deleted with a time and kept without one. Regions, assigned faces and hidden faces
  // stay however small they are.
  const Case cases[] = {
      {"video face just under 80", {.n = 1, .w = 79.9f, .ts = 3.0}, true},
      {"video face exactly 80", {.n = 2, .w = 80.0f, .ts = 3.0}, false},
      {"photo face 39", {.n = 3, .w = 39.0f}, true},
      {"photo face exactly 40", {.n = 4, .w = 40.0f}, false},
      {"photo face 79.9 is wide enough for a photo", {.n = 5, .w = 79.9f}, false},
      {"tiny region", {.n = 6, .w = 10.0f, .kind = EmbedKind::Region}, false},
      {"tiny assigned face", {.n = 7, .subject = "s", .w = 5.0f}, false},
      {"tiny hidden face", {.n = 8, .w = 5.0f, .ignored = true}, false},
      {"video face at second 0 is still a video face", {.n = 9, .w = 50.0f, .ts = 0.0}, true},
  };
  for (const auto& c : cases) ASSERT_TRUE(cat().put_face(row_of(c.face)));
  // Written by plain SQL because the width in a FaceRow is a float and cannot be NULL. In SQL a
  // comparison with NULL is not true, so a "less than" test does not select this row.
  sql("INSERT INTO faces(id, item_id, x, y, w, h, det_score, dim, vec, created_unix) "
      "VALUES ('00000000000000ff', 'i', 0, 0, NULL, 1, 1, 0, X'', 1)");

  // The first limit, 80, is for faces with a video time and the second, 40, for those without.
  auto gone = cat().delete_tiny_unassigned_faces(80, 40);
  ASSERT_TRUE(gone) << gone.error().text();
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.deleted) want.push_back(fid(c.face.n));
  EXPECT_EQ(sorted(*gone), sorted(want));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = core::CatalogAccess::db(cat()).prepare("SELECT 1 FROM faces WHERE id = ?1");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->bind(1, fid(c.face.n)));
    // Looks each face up in the table itself, so the returned ids are checked against what was
    // really deleted.
    EXPECT_EQ(*f->step(), !c.deleted);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE w IS NULL"), 1) << "a face without a width is never touched";
}

TEST_F(Faces, RescanDeletesOnlyUnassignedVisibleRowsOfTheItem) {
  ASSERT_TRUE(cat().put_face(row_of({.n = 1, .item = "a", .subject = "s"})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 2, .item = "a", .ignored = true})));
  // At this point the item has only an assigned and a hidden face, so the call has nothing to
  // delete and must report success with an empty list.
  auto none = cat().delete_unassigned_faces_of_item("a");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 2);

  ASSERT_TRUE(cat().put_face(row_of({.n = 3, .item = "a"})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 4, .item = "a", .kind = EmbedKind::Region})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 5, .item = "b"})));
  auto gone = cat().delete_unassigned_faces_of_item("a");
  ASSERT_TRUE(gone) << gone.error().text();
  // The region goes together with the face, unlike in the cleanup of tiny faces, which spares
  // regions. Face 5 would qualify too but belongs to another item.
  EXPECT_EQ(sorted(*gone), fids({3, 4}));
  EXPECT_EQ(sorted(texts("SELECT id FROM faces")), fids({1, 2, 5}));
}

// The automatic writes are guarded: a face the user decided meanwhile (named,
// hidden, rejected for this subject, or moved by the user to another subject)
// is left as it is, and only the rows that changed are reported.
TEST_F(Faces, GuardedWritesLeaveTheUsersDecisionsStanding) {
  ASSERT_TRUE(cat().put_face(row_of({.n = 1})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 2, .ignored = true})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 3})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 4, .subject = "anna"})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 5, .subject = "bert"})));
  sql("INSERT INTO face_rejections(face_id, subject_id) VALUES (?1, 'rex')", fid(3));

  auto done = cat().assign_faces_guarded("rex", fids({1, 2, 3, 4, 99}));
  ASSERT_TRUE(done) << done.error().text();
  // The plain assignment would show the hidden face 2 again and rename face 4; the guarded one
  // passes over both, and neither they nor the unknown id 99 make the call fail.
  EXPECT_EQ(*done, fids({1})) << "hidden, rejected, named and unknown faces stay";

  struct Case {
    const char* name;
    int face;
    // The subject the caller believes the face has. The write happens only if the stored subject
    // still equals it.
    std::optional<std::string> expected;
    bool want_changed;
    std::string want_subject;
  };
  // Face 5 still belongs to bert and moves to rex. Face 4 belongs to anna while the caller expects
  // bert, so it keeps anna and the call returns false, not an error.
  const Case cases[] = {
      {"still the subject it had", 5, std::string("bert"), true, "rex"},
      {"moved by the user meanwhile", 4, std::string("bert"), false, "anna"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = cat().assign_face_guarded(fid(c.face), "rex", c.expected);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(*changed, c.want_changed);
    EXPECT_EQ(cell("SELECT subject_id FROM faces WHERE id = '" + fid(c.face) + "'"), c.want_subject);
  }
  // The guarded call takes no flag for this: it marks what it assigns as automatic by itself.
  EXPECT_EQ(cell("SELECT auto_tagged FROM faces WHERE id = '" + fid(1) + "'"), "1");

  // A verdict lands only on a face still waiting: unassigned, shown, unverified.
  ASSERT_TRUE(cat().put_face(row_of({.n = 6})));
  ASSERT_TRUE(cat().put_face(row_of({.n = 7})));
  auto yes = cat().set_face_verdict(fid(6), true);
  auto no = cat().set_face_verdict(fid(7), false);
  auto late = cat().set_face_verdict(fid(4), false);
  ASSERT_TRUE(yes && no && late);
  EXPECT_TRUE(*yes);
  EXPECT_TRUE(*no);
  EXPECT_FALSE(*late) << "a named face is never dismissed by a verdict";
  // Sorted by id the rows are 4, 6 and 7, each as verified then hidden. Face 4 is untouched (00),
  // a yes only verifies face 6 (10), and a no both verifies and hides face 7 (11).
  EXPECT_EQ(texts("SELECT verified || ignored FROM faces WHERE id IN ('" + fid(6) + "', '" + fid(7) + "', '" + fid(4) +
                  "') ORDER BY id"),
            (std::vector<std::string>{"00", "10", "11"}));
}
