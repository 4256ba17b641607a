// Albums against a real catalog: names and ids, figures and covers that follow
// the library, all-or-nothing batches, and the three ways of reading members.
#include "support/catalog.h"
#include "core/ids.h"

using namespace tessiva;
using namespace tessiva::core;
using Albums = tessiva::testing::StoreTest;

namespace {

std::vector<std::string> ids_of(const std::vector<MediaRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace

TEST_F(Albums, CreateTrimsTheNameAndHashesIt) {
  struct Case {
    const char* name;
    const char* input;
    const char* want_name;
    const char* want_error;
  };
  const Case cases[] = {
      {"plain", "Holiday 2024", "Holiday 2024", nullptr},
      {"ascii spaces", "  Holiday 2024 \t\n", "Holiday 2024", nullptr},
      {"unicode spaces", "\u3000\u00a0Trip\u2003", "Trip", nullptr},
      {"inner spaces stay", " a  b ", "a  b", nullptr},
      {"non-space letters kept", "\u00e9t\u00e9", "\u00e9t\u00e9", nullptr},
      {"empty", "", nullptr, "an album needs a name"},
      {"only white space", " \t\u2028\u3000 ", nullptr, "an album needs a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t counter = process_id_counter().peek();
    auto r = cat().create_album(c.input, 1700000000);
    if (c.want_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want_error);
      EXPECT_EQ(process_id_counter().peek(), counter) << "a refused name must not take a counter value";
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->name, c.want_name);
    EXPECT_EQ(r->id, album_id_for(c.want_name, 1700000000, counter));
    EXPECT_EQ(r->created_unix, 1700000000);
    EXPECT_EQ(r->item_count, 0);
    EXPECT_FALSE(r->cover_item_id);
    EXPECT_FALSE(r->cover_path);
    EXPECT_EQ(texts("SELECT name FROM albums WHERE id = '" + r->id + "'"), std::vector<std::string>{c.want_name});
  }
}

TEST_F(Albums, SameNameSameSecondGetsTwoIdsNewestListedFirst) {
  process_id_counter().reset_for_tests(0);
  auto a = cat().create_album("Holiday 2024", 1700000000);
  auto b = cat().create_album(" Holiday 2024", 1700000000);
  auto older = cat().create_album("Older", 1600000000);
  ASSERT_TRUE(a && b && older);
  EXPECT_EQ(a->id, "alb_f87dca7bcd5c0c07");
  EXPECT_EQ(b->id, "alb_80f3c6b9c7a49b4d");

  auto list = cat().list_albums();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, b->id);
  EXPECT_EQ((*list)[1].id, a->id);
  EXPECT_EQ((*list)[2].id, older->id);
}

TEST_F(Albums, FiguresAndCoversFollowTheLibrary) {
  auto album = cat().create_album("Family", 100);
  ASSERT_TRUE(album);
  for (const char* id : {"i1", "i2", "i3"}) add_media(id);
  ASSERT_TRUE(cat().add_to_album(album->id, {"i1"}, 10));
  ASSERT_TRUE(cat().add_to_album(album->id, {"i2"}, 30));
  ASSERT_TRUE(cat().add_to_album(album->id, {"i3"}, 20));

  auto only = [&]() -> AlbumRow {
    auto list = cat().list_albums();
    EXPECT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->size(), 1u);
    return list->at(0);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    int64_t count;
    const char* cover;
    const char* path;
  };
  const Step steps[] = {
      {"newest added member is the cover", [] {}, 3, "i2", "/photos/i2.jpg"},
      {"a member that left the library is neither counted nor the cover", [&] { drop_media("i2"); }, 2, "i3",
       "/photos/i3.jpg"},
      {"it counts again once back under the same id", [&] { add_media("i2"); }, 3, "i2", "/photos/i2.jpg"},
      {"a stored cover wins", [&] { sql("UPDATE albums SET cover_item_id = 'i1'"); }, 3, "i1", "/photos/i1.jpg"},
      {"a stored cover that left the library keeps its id, loses its path", [&] { drop_media("i1"); }, 2, "i1",
       nullptr},
      {"no members left and no stored cover: no cover",
       [&] {
         sql("UPDATE albums SET cover_item_id = NULL");
         drop_media("i2");
         drop_media("i3");
       },
       0, nullptr, nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    const AlbumRow row = only();
    EXPECT_EQ(row.item_count, s.count);
    EXPECT_EQ(row.cover_item_id.value_or("none"), s.cover ? s.cover : "none");
    EXPECT_EQ(row.cover_path.value_or("none"), s.path ? s.path : "none");
  }
}

TEST_F(Albums, AddAndRemoveCountOnlyRealChanges) {
  add_media("a");
  add_media("b");
  auto added = cat().add_to_album("alb_x", {"a", "b", "a"}, 50);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(*added, 2u);
  added = cat().add_to_album("alb_x", {"a", "ghost"}, 99);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1u) << "an existing membership is not added again";
  EXPECT_EQ(texts("SELECT CAST(added_unix AS TEXT) FROM album_items WHERE item_id = 'a'"),
            std::vector<std::string>{"50"});
  // The membership of an item not in the library is stored but invisible.
  auto ids = cat().album_item_ids("alb_x");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::unordered_set<std::string>{"a", "b"}));
  add_media("ghost");
  ids = cat().album_item_ids("alb_x");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 3u);

  auto removed = cat().remove_from_album("alb_x", {"a", "a", "nothing"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_items"), 2);
}

TEST_F(Albums, BatchesAreAllOrNothing) {
  refuse_write("INSERT", "album_items", "NEW.item_id = 'bad'");
  auto r = cat().add_to_album("alb_x", {"good", "bad"}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_items"), 0);

  ASSERT_TRUE(cat().add_to_album("alb_x", {"good", "fine"}, 1));
  sql("DROP TRIGGER refuse_album_items");
  refuse_write("DELETE", "album_items", "OLD.item_id = 'fine'");
  auto rm = cat().remove_from_album("alb_x", {"good", "fine"});
  ASSERT_FALSE(rm);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_items"), 2);

  auto del = cat().delete_album("alb_x");
  ASSERT_FALSE(del);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_items"), 2);
}

TEST_F(Albums, DeleteKeepsItemsAndShareRecords) {
  auto album = cat().create_album("Trip", 5);
  ASSERT_TRUE(album);
  add_media("a");
  ASSERT_TRUE(cat().add_to_album(album->id, {"a"}, 6));
  ShareRow share{"code1",  "https://share.example/code1", 7, 1, 100, std::nullopt, std::nullopt, std::nullopt,
                 album->id};
  ASSERT_TRUE(cat().put_share(share));

  ASSERT_TRUE(cat().delete_album(album->id));
  ASSERT_TRUE(cat().delete_album(album->id)) << "deleting an unknown album succeeds";
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 1);
  auto shares = cat().shares_of_album(album->id, 20);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ(shares->at(0).album_id, album->id);
}

TEST_F(Albums, ReadFailuresAreErrorsNotSmallerSets) {
  // A member whose id is stored as a blob cannot be read as text.
  sql("INSERT INTO media(id, source, kind, path, filename, bytes, status, updated_unix) "
      "VALUES (X'6869', 'local', 'image', '/p', 'p', 1, 'done', 0)");
  sql("INSERT INTO album_items(album_id, item_id, added_unix) VALUES ('alb_x', X'6869', 1)");
  auto ids = cat().album_item_ids("alb_x");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), Error::Kind::Sqlite);
}

TEST_F(Albums, FilesAndMediaInEffectiveTimeOrder) {
  // t2 and t2b share an effective time: the later-inserted row comes first
  // newest-first and last oldest-first.
  add_media("t1", 100, 10);
  add_media("t2", 200, -5);
  add_media("t2b", 200, 0);
  add_media("t3", 300, 30);
  add_media("other", 250, 1);
  ASSERT_TRUE(cat().add_to_album("alb", {"t2", "t1", "t3", "t2b"}, 1));

  auto files = cat().album_files("alb");
  ASSERT_TRUE(files) << files.error().text();
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& f : *files) got.emplace_back(f.path, f.bytes);
  const std::vector<std::pair<std::string, uint64_t>> want = {
      {"/photos/t3.jpg", 30}, {"/photos/t2b.jpg", 0}, {"/photos/t2.jpg", 0}, {"/photos/t1.jpg", 10}};
  EXPECT_EQ(got, want);

  struct Case {
    const char* name;
    bool oldest;
    int64_t offset, limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"newest first, no limit", false, 0, -1, {"t3", "t2b", "t2", "t1"}},
      {"oldest first reverses the tie-break too", true, 0, -1, {"t1", "t2", "t2b", "t3"}},
      {"a page", false, 1, 2, {"t2b", "t2"}},
      {"limit 0", false, 0, 0, {}},
      {"past the end", true, 10, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = cat().list_album_media("alb", c.oldest, c.offset, c.limit);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(ids_of(*rows), c.want);
  }
  drop_media("t3");
  auto rows = cat().list_album_media("alb", false, 0, -1);
  ASSERT_TRUE(rows);
  EXPECT_EQ(ids_of(*rows), (std::vector<std::string>{"t2b", "t2", "t1"}));

  sql("UPDATE media SET kind = 'Image' WHERE id = 't1'");
  rows = cat().list_album_media("alb", false, 0, -1);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "unknown kind tag: Image");
}
