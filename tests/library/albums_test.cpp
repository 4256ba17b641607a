// Albums and share sets through the dispatcher, on an indexed folder of files.
#include <algorithm>
#include <map>

#include "core/identity.h"
#include "support/library.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using testing::LibraryTest;
using testing::make_file;
using testing::set_mtime;
namespace fs = std::filesystem;
using json = nlohmann::json;

class AlbumsTest : public LibraryTest {
 protected:
  // Indexes a.jpg, b.jpg, c.jpg (sizes 10, 20, 30; c newest) and returns
  // their ids by name.
  void index_three() {
    const fs::path dir = tmp() / "pics";
    int64_t t = 1'600'000'000;
    for (auto [name, size] : {std::pair{"a.jpg", 10}, {"b.jpg", 20}, {"c.jpg", 30}}) {
      make_file(dir / name, size);
      set_mtime(dir / name, t += 100);
    }
    ok("index_folder", json{{"path", dir.string()}}.dump());
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
      auto row = cat().get_media(core::item_id_for_path(fs::canonical(dir / name).string()));
      ASSERT_TRUE(row && *row) << name;
      id[name] = (*row)->id;
      path[name] = (*row)->path;
    }
  }
  json album(const std::string& album_id) {
    for (const auto& a : ok("list_albums", "{}"))
      if (a["id"] == album_id) return a;
    return json();
  }
  std::map<std::string, std::string> id, path;
};

TEST_F(AlbumsTest, CreateTrimsAndRefusesEmptyNames) {
  struct Case {
    const char* name;
    const char* input;
    const char* want_name;  // null: refused
  };
  const Case cases[] = {
      {"spaces around", " Trip ", "Trip"},
      {"unicode space", "\u3000Sea\u00a0", "Sea"},
      {"empty", "", nullptr},
      {"only spaces", "  \t\n ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = json{{"name", c.input}}.dump();
    if (!c.want_name) {
      EXPECT_EQ(err("create_album", payload), "an album needs a name");
      continue;
    }
    auto raw = run("create_album", payload);
    ASSERT_TRUE(raw) << raw.error().text();
    const json a = json::parse(raw->text);
    EXPECT_EQ(a["name"], c.want_name);
    // A new album: no items, no cover, keys in the record's order.
    const std::string prefix = R"({"id":")" + a["id"].get<std::string>() + R"(","name":)" + json(c.want_name).dump() +
                               R"(,"created_unix":)" + a["created_unix"].dump() +
                               R"(,"item_count":0,"cover_item_id":null,"cover_path":null})";
    EXPECT_EQ(raw->text, prefix);
    EXPECT_EQ(a["id"].get<std::string>().rfind("alb_", 0), 0u);
  }
  // Refused names stored nothing; two albums remain, newest first.
  const json all = ok("list_albums", "{}");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "Sea");
  EXPECT_EQ(all[1]["name"], "Trip");
}

TEST_F(AlbumsTest, AddingStoresOnlyLibraryItemsOfAnExistingAlbum) {
  index_three();
  const std::string alb = ok("create_album", R"({"name":"Trip"})")["id"];
  const auto pairs = [&] {
    auto n = core::CatalogAccess::db(cat()).prepare("SELECT COUNT(*) FROM album_items");
    EXPECT_TRUE(n && *(n->step()));
    return *n->int64(0);
  };
  // Ids that name nothing in the library are neither stored nor counted.
  EXPECT_EQ(ok("add_to_album", json{{"albumId", alb}, {"itemIds", {"0000000000000000", id["a.jpg"], "nope"}}}.dump()),
            1);
  EXPECT_EQ(pairs(), 1);
  EXPECT_EQ(album(alb)["item_count"], 1);
  // An album that does not exist gains nothing.
  EXPECT_EQ(err("add_to_album", json{{"albumId", "alb_0000000000000000"}, {"itemIds", {id["b.jpg"]}}}.dump()),
            "album not found");
  ok("delete_album", json{{"albumId", alb}}.dump());
  EXPECT_EQ(err("add_to_album", json{{"albumId", alb}, {"itemIds", {id["b.jpg"]}}}.dump()), "album not found");
  EXPECT_EQ(pairs(), 0);
}

TEST_F(AlbumsTest, MembershipCountsCoverFallbackAndForgottenCover) {
  index_three();
  const std::string alb = ok("create_album", R"({"name":"Trip"})")["id"];
  const auto members = [&](std::initializer_list<const char*> names) {
    json ids = json::array();
    for (auto n : names) ids.push_back(id[n]);
    return json{{"albumId", alb}, {"itemIds", ids}}.dump();
  };
  EXPECT_EQ(ok("add_to_album", members({"a.jpg", "a.jpg", "b.jpg"})), 2);
  EXPECT_EQ(ok("add_to_album", members({"a.jpg", "a.jpg", "b.jpg"})), 0);
  EXPECT_EQ(ok("add_to_album", json{{"albumId", alb}, {"itemIds", json::array()}}.dump()), 0);
  EXPECT_EQ(album(alb)["item_count"], 2);

  // No chosen cover: the member added last; same-second adds are unordered, so
  // give b a later time.
  sql("UPDATE album_items SET added_unix = added_unix + 10 WHERE item_id = '" + id["b.jpg"] + "'");
  EXPECT_EQ(album(alb)["cover_item_id"], id["b.jpg"]);
  EXPECT_EQ(album(alb)["cover_path"], path["b.jpg"]);
  EXPECT_EQ(ok("remove_from_album", members({"b.jpg", "c.jpg"})), 1);
  EXPECT_EQ(album(alb)["cover_item_id"], id["a.jpg"]);

  // A chosen cover outside the album holds; forgetting it keeps the id with a
  // null path.
  ok("set_album_cover", json{{"albumId", alb}, {"itemId", id["c.jpg"]}}.dump());
  EXPECT_EQ(album(alb)["cover_item_id"], id["c.jpg"]);
  EXPECT_EQ(album(alb)["cover_path"], path["c.jpg"]);
  ok("forget_item", json{{"id", id["c.jpg"]}}.dump());
  EXPECT_EQ(album(alb)["cover_item_id"], id["c.jpg"]);
  EXPECT_TRUE(album(alb)["cover_path"].is_null());
  EXPECT_EQ(album(alb)["item_count"], 1);

  // Clearing the cover falls back again; a forgotten member stops counting.
  ok("set_album_cover", json{{"albumId", alb}, {"itemId", nullptr}}.dump());
  EXPECT_EQ(album(alb)["cover_item_id"], id["a.jpg"]);
  ok("forget_item", json{{"id", id["a.jpg"]}}.dump());
  EXPECT_EQ(album(alb)["item_count"], 0);
  EXPECT_TRUE(album(alb)["cover_item_id"].is_null());
}

TEST_F(AlbumsTest, RenameDeleteAndUnknownAlbums) {
  index_three();
  const std::string alb = ok("create_album", R"({"name":"Old"})")["id"];
  ok("add_to_album", json{{"albumId", alb}, {"itemIds", {id["a.jpg"]}}}.dump());
  ASSERT_TRUE(cat().put_share(core::ShareRow{"abc", "https://share.example/abc", 1, 1, 10, {}, {}, {}, alb}));

  EXPECT_TRUE(ok("rename_album", json{{"albumId", alb}, {"name", "  New  "}}.dump()).is_null());
  EXPECT_EQ(album(alb)["name"], "New");
  EXPECT_EQ(err("rename_album", json{{"albumId", alb}, {"name", " "}}.dump()), "an album needs a name");
  EXPECT_EQ(album(alb)["name"], "New");
  for (const char* cmd : {"rename_album", "delete_album", "set_album_cover"}) {
    SCOPED_TRACE(cmd);
    json args{{"albumId", "alb_0000000000000000"}, {"name", "X"}, {"itemId", id["a.jpg"]}};
    EXPECT_TRUE(ok(cmd, args.dump()).is_null());
  }
  EXPECT_EQ(ok("list_albums", "{}").size(), 1u);

  // Deleting keeps the items and the share records.
  EXPECT_TRUE(ok("delete_album", json{{"albumId", alb}}.dump()).is_null());
  EXPECT_EQ(ok("list_albums", "{}"), json::array());
  EXPECT_EQ(ok("catalog_stats", "{}")["total"], 3);
  auto shares = cat().shares_of_album(alb, -1);
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->size(), 1u);
}

TEST_F(AlbumsTest, ShareSets) {
  index_three();
  const std::string alb = ok("create_album", R"({"name":"All"})")["id"];
  // Added oldest first; the set is newest item date first all the same.
  ok("add_to_album", json{{"albumId", alb}, {"itemIds", {id["a.jpg"], id["c.jpg"], id["b.jpg"]}}}.dump());
  fs::remove(path["b.jpg"]);  // a vanished file is still listed with its stored size

  struct Case {
    const char* name;
    std::string command;
    json args;
    json want;
  };
  const Case cases[] = {
      {"album newest first",
       "album_share_set",
       {{"albumId", alb}},
       {{"bytes", 60}, {"paths", {path["c.jpg"], path["b.jpg"], path["a.jpg"]}}}},
      {"unknown album", "album_share_set", {{"albumId", "alb_nothing"}}, {{"bytes", 0}, {"paths", json::array()}}},
      {"ids in given order, repeats counted",
       "share_set_for_ids",
       {{"itemIds", {id["b.jpg"], "ffffffffffffffff", id["a.jpg"], id["b.jpg"]}}},
       {{"bytes", 50}, {"paths", {path["b.jpg"], path["a.jpg"], path["b.jpg"]}}}},
      {"no ids", "share_set_for_ids", {{"itemIds", json::array()}}, {{"bytes", 0}, {"paths", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = run(c.command, c.args.dump());
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(json::parse(raw->text), c.want);
    EXPECT_EQ(raw->text.rfind(R"({"bytes":)", 0), 0u) << raw->text;
  }
  // Members that left the library leave the album's set.
  ok("forget_items", json{{"ids", {id["a.jpg"], id["b.jpg"], id["c.jpg"]}}}.dump());
  EXPECT_EQ(ok("album_share_set", json{{"albumId", alb}}.dump()), (json{{"bytes", 0}, {"paths", json::array()}}));
}

}  // namespace
}  // namespace tessiva
