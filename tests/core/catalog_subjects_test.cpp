// Subjects against a real catalog: kind tags, ids from the shared counter, the
// listing's order and figures, the items of a subject and the people reset.
#include <algorithm>

#include "support/catalog.h"
#include "core/ids.h"

using namespace tessiva;
using namespace tessiva::core;
using Subjects = tessiva::testing::StoreTest;

namespace {

// Stores one face through the catalog. The ASSERT inside ends only this helper, not the test that
// called it, so a failed put is reported while the test runs on. Passing nullopt as the subject
// leaves the face unassigned.
void put(Catalog& cat, int n, const std::string& item, std::optional<std::string> subject, float w,
         EmbedKind kind = EmbedKind::Face) {
  FaceRow r;
  // The number becomes a 16-digit hex id, so face 5 is "0000000000000005", the form the cover
  // checks below expect.
  r.id = hex16(static_cast<uint64_t>(n));
  r.item_id = item;
  r.subject_id = std::move(subject);
  r.w = w;
  r.embed_kind = kind;
  r.vec = {1, 0};
  r.created_unix = 1;
  auto ok = cat.put_face(r);
  ASSERT_TRUE(ok) << ok.error().text();
}

}  // namespace

TEST(SubjectKinds, TagsAreStrict) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A null error marks a tag that must parse and come back unchanged from to_text. The others show
  // that case matters and that the refused text is quoted in the error, even when it is empty.
  const Case cases[] = {{"human", nullptr},
                        {"pet", nullptr},
                        {"object", nullptr},
                        {"Human", "unknown subject kind tag: Human"},
                        {"", "unknown subject kind tag: "},
                        {"animal", "unknown subject kind tag: animal"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = parse_subject_kind(c.text);
    if (c.error) {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().text(), c.error);
    } else {
      ASSERT_TRUE(k);
      EXPECT_STREQ(to_text(*k), c.text);
    }
  }
}

TEST_F(Subjects, CreateDrawsFromTheSharedCounter) {
  // The counter belongs to the process, so earlier tests may have moved it and the expected ids
  // are worked out from its present value. It has to be read before the first create; peek does
  // not use up a number, as the first subject still gets this one.
  const uint64_t before = process_id_counter().peek();
  auto a = cat().create_subject(SubjectKind::Pet, " Rex ", 1700000000);
  auto album = cat().create_album("Rex", 1700000000);
  auto b = cat().create_subject(SubjectKind::Pet, " Rex ", 1700000000);
  ASSERT_TRUE(a && album && b);
  EXPECT_EQ(*a, subject_id_for("pet", " Rex ", 1700000000, before));
  // The album sits between the two subjects and takes before + 1, which pushes the second subject
  // to before + 2. With separate counters both of these checks would fail.
  EXPECT_EQ(album->id, album_id_for("Rex", 1700000000, before + 1));
  EXPECT_EQ(*b, subject_id_for("pet", " Rex ", 1700000000, before + 2));
  // Kind, name and time are the same for both, so the counter is all that keeps their ids apart.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(texts("SELECT name FROM subjects ORDER BY rowid"), (std::vector<std::string>{" Rex ", " Rex "}))
      << "subject names are stored as given";
  EXPECT_EQ(texts("SELECT kind FROM subjects WHERE cover_face_id IS NULL"), (std::vector<std::string>{"pet", "pet"}));
}

TEST_F(Subjects, ListingOrderFiguresAndCovers) {
  // Inserted directly so that the ids are fixed and s_stored can name a cover face that is not in
  // the faces table.
  sql("INSERT INTO subjects(id, kind, name, created_unix, cover_face_id) VALUES "
      "('s_lower', 'human', 'amy', 1, NULL), ('s_upper', 'human', 'Zed', 2, NULL), "
      "('s_empty', 'object', 'Mug', 3, NULL), ('s_pet', 'pet', 'Rex', 4, NULL), "
      "('s_stored', 'human', 'Bob', 5, 'ffffffffffffffff')");
  put(cat(), 1, "i1", "s_upper", 40);
  put(cat(), 2, "i2", "s_upper", 90);
  put(cat(), 3, "i3", "s_upper", 90);  // as wide as face 2, stored later
  put(cat(), 4, "i1", "s_pet", 30, EmbedKind::Region);
  put(cat(), 5, "i1", "s_pet", 70, EmbedKind::Region);
  put(cat(), 6, "i1", "s_stored", 10);
  put(cat(), 7, "i1", "s_lower", 5);

  auto list = cat().list_subjects();
  ASSERT_TRUE(list) << list.error().text();
  struct Want {
    const char* id;
    const char* name;
    SubjectKind kind;
    int64_t faces;
    const char* cover;
    bool has_face;
  };
  // Names sort by byte value, so "amy" comes after "Zed". A stored cover is returned as it is;
  // otherwise the widest face is taken, 70 over 30 for s_pet, and the earlier one on a tie, face 2
  // over face 3 at 90. Region rows count as faces and can be covers, but do not set
  // has_face_examples.
  const Want want[] = {
      {"s_stored", "Bob", SubjectKind::Human, 1, "ffffffffffffffff", true},
      {"s_empty", "Mug", SubjectKind::Object, 0, nullptr, false},
      {"s_pet", "Rex", SubjectKind::Pet, 2, "0000000000000005", false},
      {"s_upper", "Zed", SubjectKind::Human, 3, "0000000000000002", true},
      {"s_lower", "amy", SubjectKind::Human, 1, "0000000000000007", true},
  };
  // Must stop the test on a mismatch, because the loop indexes the list by the size of the
  // expected table.
  ASSERT_EQ(list->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    const SubjectRow& got = (*list)[i];
    EXPECT_EQ(got.id, want[i].id);
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.kind, want[i].kind);
    EXPECT_EQ(got.face_count, want[i].faces);
    EXPECT_EQ(got.cover_face_id.value_or("none"), want[i].cover ? want[i].cover : "none");
    EXPECT_EQ(got.has_face_examples, want[i].has_face);
  }

  // One unreadable kind fails the whole listing instead of leaving that subject out.
  sql("UPDATE subjects SET kind = 'dog' WHERE id = 's_pet'");
  auto bad = cat().list_subjects();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown subject kind tag: dog");
}

TEST_F(Subjects, ItemIdsAreDistinct) {
  // Item i1 has three rows for "s", one of them a region, and must be listed once. i3 belongs to
  // another subject and i4 to none, so neither may appear.
  put(cat(), 1, "i1", "s", 10);
  put(cat(), 2, "i1", "s", 10);
  put(cat(), 3, "i1", "s", 10, EmbedKind::Region);
  put(cat(), 4, "i2", "s", 10);
  put(cat(), 5, "i3", "t", 10);
  put(cat(), 6, "i4", std::nullopt, 10);
  auto ids = cat().subject_item_ids("s");
  ASSERT_TRUE(ids) << ids.error().text();
  // Sorted here so that the check does not depend on the order in which the ids are returned.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"i1", "i2"}));
}

class ResetPeople : public tessiva::testing::StoreTest {
 protected:
  // The base SetUp has to run first, since everything after it works on the store.
  void SetUp() override {
    StoreTest::SetUp();
    add_media("i1");
    add_media("i2");
    sql("UPDATE media SET people_text = 'Wilhelmina'");
    // The names were written straight into the media table, so each item is reindexed to bring
    // them into the full-text table. The count of 2 that follows proves the starting point;
    // without it, a later count of 0 could pass for the wrong reason.
    for (const char* id : {"i1", "i2"}) ASSERT_TRUE(cat().reindex_item(id));
    ASSERT_EQ(fts_hits("Wilhelmina"), 2);
    auto s = cat().create_subject(SubjectKind::Human, "Wilhelmina", 1);
    ASSERT_TRUE(s);
    put(cat(), 1, "i1", *s, 50);
    // These ids match no stored face or subject, so the row goes away only if the reset clears the
    // table as a whole.
    sql("INSERT INTO face_rejections(face_id, subject_id) VALUES ('x', 'y')");
    // This row and the album entry below are not about people and must survive the reset.
    sql("INSERT INTO embeddings(item_id, dim, vec) VALUES ('i1', 1, X'01')");
    sql("INSERT INTO album_items(album_id, item_id, added_unix) VALUES ('alb', 'i1', 1)");
  }
  // The word is pasted into the SQL unescaped, so it must not contain a quote.
  int64_t fts_hits(const std::string& word) {
    return count("SELECT COUNT(*) FROM media_fts WHERE media_fts MATCH '" + word + "'");
  }
};

TEST_F(ResetPeople, ForgetsPeopleAndTheirNamesInSearch) {
  auto r = cat().reset_people();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_rejections"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE people_text IS NOT NULL"), 0);
  EXPECT_EQ(fts_hits("Wilhelmina"), 0);
  EXPECT_EQ(fts_hits("i1"), 1) << "the rest of the search text stays";
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 2);
}

TEST_F(ResetPeople, FailureChangesNothing) {
  // An item whose file name cannot be read fails its full-text rewrite.
  sql("UPDATE media SET filename = X'00' WHERE id = 'i2'");
  // The reset has to be all or nothing: one item that cannot be rewritten must also bring back the
  // faces, subjects, rejections and names already cleared, and the search text of the other item.
  auto r = cat().reset_people();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Sqlite);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_rejections"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE people_text IS NOT NULL"), 2);
  EXPECT_EQ(fts_hits("Wilhelmina"), 2);
}
