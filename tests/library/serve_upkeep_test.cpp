// Albums, export, forgetting and caption edits through the loopback host: the
// built `tessiva --serve` on a fresh data root, driven over HTTP as the page
// drives it, with the export's progress read from the event stream.
#include "support/serve.h"
#include "support/event_stream.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
using testing::EventStream;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class ServeUpkeepTest : public testing::ServeTest {};

TEST_F(ServeUpkeepTest, AlbumExportForgetAndCaptionOverHttp) {
  EventStream events(host->port(), host->token());
  ASSERT_TRUE(events.wait_for(": connected")) << events.text();

  const fs::path tree = media.path() / "trip";
  fs::create_directories(tree / "day1");
  fs::create_directories(tree / "day2");
  write_file(tree / "day1" / "IMG_7.jpg", "first photo");
  write_file(tree / "day2" / "IMG_7.jpg", "second photo");
  write_file(tree / "day2" / "talk.m4a", "audio");
  ASSERT_EQ(invoke("index_folder", {{"path", tree.string()}})["ok"]["added"], 3);
  const json ids = invoke("filter_item_ids", {{"filter", "image"}})["ok"];
  ASSERT_EQ(ids.size(), 2u);

  // An album from a selection: create, then add.
  const json album = invoke("create_album", {{"name", " Trip "}})["ok"];
  ASSERT_EQ(album["name"], "Trip");
  EXPECT_EQ(invoke_raw("add_to_album", {{"albumId", album["id"]}, {"itemIds", {ids[0], ids[0], ids[1]}}}),
            R"({"ok":2})");
  const json set = invoke("album_share_set", {{"albumId", album["id"]}})["ok"];
  ASSERT_EQ(set["paths"].size(), 2u);
  EXPECT_EQ(set["bytes"], 23);

  // Export the album's files: same names, numbered, byte for byte.
  const fs::path dest = media.path() / "export";
  EXPECT_EQ(invoke_raw("export_bundle", {{"paths", set["paths"]}, {"destDir", dest.string()}}), R"({"ok":2})");
  EXPECT_TRUE(events.wait_for("event: export:progress\ndata: {\"copied\":2,\"total\":2}\n\n")) << events.text();
  EXPECT_EQ(read_file(dest / "IMG_7.jpg"), read_file(set["paths"][0].get<std::string>()));
  EXPECT_EQ(read_file(dest / "IMG_7 (2).jpg"), read_file(set["paths"][1].get<std::string>()));
  EXPECT_EQ(invoke("export_bundle", {{"paths", {"/etc/hostname"}}, {"destDir", dest.string()}})["error"],
            "not in the library: /etc/hostname");

  // Same name and size but different pictures: no duplicate set.
  EXPECT_EQ(invoke_raw("find_duplicates", json::object()), R"({"ok":{"total_sets":0,"sets":[]}})");

  // A caption edit is searchable at once, with no engine.
  const json audio = invoke("filter_item_ids", {{"filter", "audio"}})["ok"];
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(invoke_raw("update_media_text", {{"id", audio[0]}, {"description", "lighthouse keeper interview"}}),
            R"({"ok":null})");
  const json hits = invoke("search_media", {{"query", "lighthouse"}, {"limit", 500}})["ok"];
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["id"], audio[0]);

  // Forget, and the item is gone from search and from the album's count.
  EXPECT_EQ(invoke_raw("forget_item", {{"id", ids[0]}}), R"({"ok":null})");
  EXPECT_EQ(invoke("forget_item", {{"id", ids[0]}})["error"], "that item is not in the library");
  EXPECT_EQ(invoke("list_albums", json::object())["ok"][0]["item_count"], 1);
  EXPECT_EQ(invoke_raw("reset_library", json::object()), R"({"ok":null})");
  EXPECT_EQ(invoke("list_albums", json::object())["ok"][0]["item_count"], 0);
  EXPECT_EQ(invoke("index_folder", {{"path", tree.string()}})["ok"]["added"], 2) << "the forgotten file stays out";
}

}  // namespace
}  // namespace tessiva
