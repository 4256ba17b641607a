// The library commands through the loopback host: the built `tessiva --serve`
// on a fresh data root, driven over HTTP with its event stream, as the page
// drives it.
#include <httplib.h>

#include "support/serve.h"
#include "support/event_stream.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
using testing::EventStream;
using testing::make_file;
namespace fs = std::filesystem;

// Indexes small made-up files through a running host and checks its answers, as parsed JSON or as
// exact text where the order of keys matters. Both tests index first, because cards, filters and
// search answer from what indexing stored. Ids returned by one command are passed on to the next.
class ServeLibraryTest : public testing::ServeTest {};

TEST_F(ServeLibraryTest, IndexBrowseAndSearchOverHttp) {
  EventStream events(host->port(), host->token());
  // Indexing must not start before the stream is open, or its progress events could pass unheard.
  ASSERT_TRUE(events.wait_for(": connected")) << events.text();

  const fs::path tree = media.path() / "photos";
  for (int i = 0; i < 255; ++i) make_file(tree / "trip" / ("beach_" + std::to_string(i) + ".jpg"));
  make_file(tree / "talk.m4a");
  make_file(tree / "readme.txt");

  // 255 photos and one audio file make 256; readme.txt is counted neither as found nor as skipped.
  EXPECT_EQ(invoke_raw("index_folder", {{"path", tree.string()}}),
            R"({"ok":{"found":256,"added":256,"total":256,"already_done":0,"skipped":0}})");
  EXPECT_TRUE(events.wait_for("event: index:progress\ndata: {\"found\":250}\n\n")) << events.text();
  // The second path lies inside the first, yet found stays 256, not 257: a file reached twice
  // counts once. It adds 0 because the first call stored them all.
  EXPECT_EQ(invoke_raw("index_paths", {{"paths", {tree.string(), (tree / "talk.m4a").string()}}}),
            R"({"ok":{"found":256,"added":0,"total":256,"already_done":0,"skipped":0}})");

  const json ids = invoke("filter_item_ids", {{"filter", "audio"}});
  ASSERT_EQ(ids["ok"].size(), 1u) << ids.dump();
  const json card = invoke("media_card", {{"itemId", ids["ok"][0]}});
  EXPECT_EQ(card["ok"]["filename"], "talk.m4a");
  EXPECT_EQ(card["ok"]["kind"], "audio");
  EXPECT_EQ(card["ok"].size(), 14u);  // key order: see RawCardKeepsItsKeyOrder

  // File names are searchable at once; with no engine the reply is the
  // full-text hits and standard error says why.
  const json hits = invoke("search_media", {{"query", "talk"}, {"limit", 500}, {"month", nullptr}});
  ASSERT_EQ(hits["ok"].size(), 1u) << hits.dump();
  EXPECT_EQ(hits["ok"][0]["filename"], "talk.m4a");
  EXPECT_NE(err.text().find("falling back to FTS only: "), std::string::npos);

  const json bad = invoke("similar_media", {{"id", "x"}});
  EXPECT_EQ(bad["error"],
            "invalid args `limit` for command `similar_media`: command similar_media missing required key limit");
}

TEST_F(ServeLibraryTest, RawCardKeepsItsKeyOrder) {
  const fs::path file = media.path() / "one.gif";
  // The size of 5 comes back as "bytes":5 in the expected reply.
  make_file(file, 5);
  ASSERT_TRUE(invoke("index_folder", {{"path", file.string()}}).contains("ok"));
  httplib::Client c("127.0.0.1", host->port());
  auto res = c.Post("/ipc/invoke/search_media", {{"X-Tessiva-Token", host->token()}}, R"({"query":"one","limit":5})",
                    "application/json");
  ASSERT_TRUE(res);
  const std::string canonical = fs::canonical(file).string();
  // Parsing sorts an object's keys, so the parsed copy only supplies values; the order is checked
  // against the raw body.
  const json parsed = json::parse(res->body);
  ASSERT_EQ(parsed["ok"].size(), 1u) << res->body;
  // The id and both times differ from run to run, so they are copied from the reply: the
  // comparison fixes their place and form, not their values.
  const std::string id = parsed["ok"][0]["id"];
  const std::string created = parsed["ok"][0]["created_unix"].dump();
  const std::string modified = parsed["ok"][0]["modified_unix"].dump();
  EXPECT_EQ(
      res->body,
      R"({"ok":[{"id":")" + id + R"(","path":)" + json(canonical).dump() +
          R"(,"filename":"one.gif","kind":"image","bytes":5,"created_unix":)" + created + R"(,"modified_unix":)" +
          modified +
          R"(,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":null,"gps_lon":null,"error":null,"captured_unix":null}]})");
}

}  // namespace
}  // namespace tessiva
