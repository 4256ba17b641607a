// Library upkeep through the dispatcher: missing files and their removal,
// content-confirmed duplicates, forgetting and re-admitting, the reset, and
// caption edits with their engine fallbacks.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <utility>

#include <openssl/evp.h>

#include "app/library/captions.h"
#include "app/library/upkeep.h"
#include "core/identity.h"
#include "support/library.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using testing::LibraryTest;
using testing::read_file;
using testing::StderrCapture;
using testing::write_file;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

// Polls `cond` until it holds or 30 s have passed.
bool wait_until(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class UpkeepTest : public LibraryTest {
 protected:
  // Writes files (relative name → contents) under `folder` and indexes it.
  void index(const std::string& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, body] : files) {
      const fs::path p = tmp() / folder / rel;
      fs::create_directories(p.parent_path());
      write_file(p, body);
    }
    ok("index_folder", json{{"path", (tmp() / folder).string()}}.dump());
  }
  std::string stored(const std::string& folder, const std::string& rel) {
    return fs::canonical(tmp() / folder / rel).string();
  }
  std::string id_of(const std::string& folder, const std::string& rel) {
    return core::item_id_for_path(stored(folder, rel));
  }
  std::optional<core::MediaRow> row(const std::string& id) {
    auto r = cat().get_media(id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
  int64_t count(const std::string& table) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st && *st->step());
    return *st->int64(0);
  }
  json search(const std::string& q) { return ok("search_media", json{{"query", q}, {"limit", 50}}.dump()); }
};

TEST_F(UpkeepTest, MissingFilesReportAndRemoval) {
  EXPECT_EQ(ok("find_missing_files", "{}"),
            (json{{"checked", 0}, {"ids", json::array()}, {"examples", json::array()}, {"all_gone", false}}));

  std::map<std::string, std::string> files;
  for (int i = 0; i < 10; ++i) files["p" + std::to_string(i) + ".jpg"] = "photo " + std::to_string(i);
  index("lib", files);
  // Insertion order is the walk's; read it back to know which ids come first.
  auto items = cat().all_item_paths();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 10u);
  std::vector<std::string> gone_ids, gone_paths;
  for (size_t i = 0; i < items->size(); ++i) {
    if (i == 2 || i == 5 || i == 8) continue;  // these three stay
    fs::remove((*items)[i].path);
    gone_ids.push_back((*items)[i].id);
    gone_paths.push_back((*items)[i].path);
  }
  // A path that now names a folder is present.
  fs::remove((*items)[2].path);
  fs::create_directory((*items)[2].path);

  const json report = ok("find_missing_files", "{}");
  EXPECT_EQ(report, (json{{"checked", 10},
                          {"ids", gone_ids},
                          {"examples", std::vector<std::string>(gone_paths.begin(), gone_paths.begin() + 5)},
                          {"all_gone", false}}));

  // Album membership of a removed item survives its removal.
  const std::string alb = ok("create_album", R"({"name":"Kept"})")["id"];
  ok("add_to_album", json{{"albumId", alb}, {"itemIds", {gone_ids[0]}}}.dump());
  // One file comes back before the removal: it stays; unknown ids are skipped.
  write_file(gone_paths[1], "photo back");
  json ids = gone_ids;
  ids.push_back("0000000000000000");
  EXPECT_EQ(ok("remove_missing", json{{"ids", ids}}.dump()), 6);
  EXPECT_EQ(ok("remove_missing", R"({"ids":[]})"), 0);
  EXPECT_FALSE(row(gone_ids[0]));
  EXPECT_TRUE(row(gone_ids[1]));
  auto forgotten = cat().is_forgotten(gone_paths[0]);
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(*forgotten) << "removal remembers nothing";

  // The file is restored and the folder indexed again: same id, pending, back
  // in its album.
  write_file(gone_paths[0], "photo again");
  ok("index_folder", json{{"path", (tmp() / "lib").string()}}.dump());
  auto back = row(gone_ids[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, core::MediaStatus::Pending);
  EXPECT_EQ(ok("list_albums", "{}")[0]["item_count"], 1);
}

TEST_F(UpkeepTest, EveryFileGone) {
  index("lib", {{"a.jpg", "a"}, {"b.jpg", "b"}});
  fs::remove_all(tmp() / "lib");
  const json report = ok("find_missing_files", "{}");
  EXPECT_EQ(report["all_gone"], true);
  EXPECT_EQ(report["checked"], 2);
}

TEST_F(UpkeepTest, DuplicatesAreConfirmedByContent) {
  // Same name and size everywhere; only "x" and "y" hold the same bytes.
  index("lib", {{"x/IMG_1.jpg", "AAAA"},
                {"y/IMG_1.jpg", "AAAA"},
                {"z/IMG_1.jpg", "BBBB"},
                {"x/img_1.jpg", "AAAA"},
                {"x/IMG_2.jpg", "CCCC"},
                {"y/IMG_2.jpg", "CCCCC"},
                {"a/T.png", "tri"},
                {"b/T.png", "tri"},
                {"c/T.png", "tri"}});
  auto raw = run("find_duplicates", "{}");
  ASSERT_TRUE(raw) << raw.error().text();
  const json r = json::parse(raw->text);
  const json want = {{"total_sets", 2},
                     {"sets",
                      {{{"filename", "T.png"},
                        {"bytes", 3},
                        {"paths", {stored("lib", "a/T.png"), stored("lib", "b/T.png"), stored("lib", "c/T.png")}},
                        {"extra_ids", {id_of("lib", "b/T.png"), id_of("lib", "c/T.png")}}},
                       {{"filename", "IMG_1.jpg"},
                        {"bytes", 4},
                        {"paths", {stored("lib", "x/IMG_1.jpg"), stored("lib", "y/IMG_1.jpg")}},
                        {"extra_ids", {id_of("lib", "y/IMG_1.jpg")}}}}}};
  EXPECT_EQ(r, want);
  EXPECT_EQ(raw->text.rfind(R"({"total_sets":2,"sets":[{"filename":"T.png","bytes":3,"paths":[)", 0), 0u);
}

TEST_F(UpkeepTest, ForgetSkipsReindexUntilUnforgotten) {
  index("lib", {{"keep.jpg", "k"}, {"drop.jpg", "d"}, {"also.jpg", "a"}});
  const std::string drop = id_of("lib", "drop.jpg"), also = id_of("lib", "also.jpg");
  const std::string drop_path = stored("lib", "drop.jpg");
  sql("UPDATE media SET description = 'zebracrossing' WHERE id = '" + drop + "'");
  ASSERT_TRUE(cat().reindex_item(drop));
  ASSERT_EQ(search("zebracrossing").size(), 1u);
  const std::string alb = ok("create_album", R"({"name":"A"})")["id"];
  ok("add_to_album", json{{"albumId", alb}, {"itemIds", {drop}}}.dump());

  EXPECT_TRUE(ok("forget_item", json{{"id", drop}}.dump()).is_null());
  EXPECT_EQ(err("forget_item", json{{"id", drop}}.dump()), "that item is not in the library");
  EXPECT_TRUE(search("zebracrossing").empty());
  {
    auto text_rows = core::CatalogAccess::db(cat()).prepare("SELECT COUNT(*) FROM media_fts WHERE id = ?1");
    ASSERT_TRUE(text_rows && text_rows->bind(1, drop) && *text_rows->step());
    EXPECT_EQ(*text_rows->int64(0), 0) << "a forgotten item's text leaves the index";
  }  // finished, so this connection's later reads see new commits

  // Re-indexing skips the forgotten path.
  EXPECT_EQ(ok("index_folder", json{{"path", (tmp() / "lib").string()}}.dump())["added"], 0);
  EXPECT_FALSE(row(drop));

  // Several at once: unknown and repeated ids count nothing.
  EXPECT_EQ(ok("forget_items", json{{"ids", {also, "ffffffffffffffff", also}}}.dump()), 1);
  EXPECT_EQ(ok("forget_items", R"({"ids":[]})"), 0);

  // Unforgetting an unrecorded path is fine; the recorded one comes back
  // pending, with the same id, in its album again.
  EXPECT_TRUE(ok("unforget_path", json{{"path", "/not/recorded"}}.dump()).is_null());
  EXPECT_TRUE(ok("unforget_path", json{{"path", drop_path}}.dump()).is_null());
  EXPECT_EQ(ok("index_folder", json{{"path", (tmp() / "lib").string()}}.dump())["added"], 1);
  auto back = row(drop);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, core::MediaStatus::Pending);
  EXPECT_FALSE(back->description);
  EXPECT_EQ(ok("list_albums", "{}")[0]["item_count"], 1);
  EXPECT_FALSE(row(also)) << "still forgotten";
}

TEST_F(UpkeepTest, ResetKeepsUserRecordsAndMediaFiles) {
  index("lib", {{"a.jpg", "aaa"}, {"b.mp4", "bbbb"}, {"c.jpg", "c"}});
  const std::string a = id_of("lib", "a.jpg");
  const std::string alb = ok("create_album", R"({"name":"Trip"})")["id"];
  ok("add_to_album", json{{"albumId", alb}, {"itemIds", {a}}}.dump());
  ASSERT_TRUE(cat().put_share(core::ShareRow{"s1", "https://share.example/s1", 1, 1, 3, {}, {}, {}, alb}));
  ASSERT_TRUE(cat().set_meta("perf.secs_per_photo", "4.5"));
  ASSERT_TRUE(cat().put_embedding(a, std::vector<float>{1, 0, 0}));
  ok("forget_item", json{{"id", id_of("lib", "c.jpg")}}.dump());
  fs::create_directories(st().thumbs_dir / "sub");
  write_file(st().thumbs_dir / "k.jpg", "thumb");
  write_file(st().thumbs_dir / "sub" / "face-0123456789abcdef.jpg", "crop");

  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(tmp() / "lib"))
    before[e.path()] = sha256_hex(read_file(e.path()));

  EXPECT_TRUE(ok("reset_library", "{}").is_null());
  for (const char* t : {"media", "media_fts", "fts_rowids", "embeddings", "faces", "subjects", "face_rejections"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(count(t), 0);
  }
  EXPECT_EQ(ok("catalog_stats", "{}")["total"], 0);
  const json albums = ok("list_albums", "{}");
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0]["item_count"], 0);
  EXPECT_EQ(cat().list_shares(-1)->size(), 1u);
  EXPECT_EQ(**cat().get_meta("perf.secs_per_photo"), "4.5");
  EXPECT_TRUE(fs::is_directory(st().thumbs_dir));
  EXPECT_TRUE(fs::is_empty(st().thumbs_dir));

  std::map<std::string, std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(tmp() / "lib"))
    after[e.path()] = sha256_hex(read_file(e.path()));
  EXPECT_EQ(after, before);

  // Indexing again: the forgotten file stays out, the album member returns.
  EXPECT_EQ(ok("index_folder", json{{"path", (tmp() / "lib").string()}}.dump())["added"], 2);
  EXPECT_EQ(ok("list_albums", "{}")[0]["item_count"], 1);

  // With no cache folder at all: still null, the folder is made, nothing said.
  fs::remove_all(st().thumbs_dir);
  StderrCapture errs;
  EXPECT_TRUE(ok("reset_library", "{}").is_null());
  EXPECT_EQ(errs.text(), "");
  EXPECT_TRUE(fs::is_directory(st().thumbs_dir));
}

TEST_F(UpkeepTest, ResetStopsARunningEnrichmentAndKeepsRunsOutUntilDone) {
  index("lib", {{"a.jpg", "a"}, {"b.jpg", "b"}});
  write_file(st().thumbs_dir / "old.jpg", "cached");
  // A stand-in worker: like the real one it holds the worker lock for its
  // whole life, and it ends once its flag is set.
  std::promise<void> working;
  std::atomic<int64_t> rows_at_stop{-1};
  std::thread run([&] {
    std::unique_lock lock(st().enrich_worker_mu);
    const auto flag = st().enrich_cancel_token();
    working.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!flag->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    auto own = core::Catalog::open(st().db_path.string());
    if (own) rows_at_stop = own->stats()->total;  // the reset has not started yet
  });
  working.get_future().wait();
  // Another connection keeps the catalog busy, so the reset stops half way.
  ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("BEGIN IMMEDIATE"));
  Result<void> reset = Ok();
  std::thread resetting([&] { reset = app::reset_library(st(), 20s); });
  run.join();
  EXPECT_EQ(rows_at_stop.load(), 2) << "the run was stopped before anything was reset";
  // The reset holds the worker lock while it works...
  EXPECT_TRUE(wait_until([&] {
    if (!st().enrich_worker_mu.try_lock()) return true;
    st().enrich_worker_mu.unlock();
    return false;
  })) << "the reset does not keep runs out";
  // ...so a run started now gets to work only once the reset is over.
  std::promise<std::pair<int64_t, bool>> next_saw;
  std::thread next_run([&] {
    std::unique_lock lock(st().enrich_worker_mu);
    auto own = core::Catalog::open(st().db_path.string());
    next_saw.set_value({own ? own->stats()->total : -1, fs::exists(st().thumbs_dir / "old.jpg")});
  });
  EXPECT_TRUE(core::CatalogAccess::db(cat()).exec("ROLLBACK"));
  resetting.join();
  next_run.join();
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_EQ(next_saw.get_future().get(), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(count("media"), 0);

  // A worker that does not stop in time: the reset refuses and changes nothing.
  index("lib", {{"c.jpg", "c"}});
  st().renew_enrich_cancel();
  std::promise<void> held, release;
  std::thread stubborn([&] {
    std::unique_lock lock(st().enrich_worker_mu);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto r = app::reset_library(st(), 50ms);
  release.set_value();
  stubborn.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enrichment is still running; nothing was reset");
  EXPECT_TRUE(st().enrich_cancel_token()->load()) << "the run was asked to stop";
  EXPECT_EQ(count("media"), 3);

  // Nothing running: the flag is left alone, so later scans are not stopped.
  st().renew_enrich_cancel();
  ASSERT_TRUE(app::reset_library(st(), 50ms));
  EXPECT_FALSE(st().enrich_cancel_token()->load());
  EXPECT_EQ(count("media"), 0);
}

TEST_F(UpkeepTest, CaptionEditIsSearchableAtOnce) {
  index("lib", {{"v.mp4", "video"}});
  const std::string v = id_of("lib", "v.mp4");
  sql("UPDATE media SET description = 'old words', transcript = 'spoken', transcript_segments = '[1]', "
      "status = 'done' WHERE id = '" +
      v + "'");
  ASSERT_TRUE(cat().reindex_item(v));
  ASSERT_TRUE(cat().put_embedding(v, std::vector<float>{0, 1, 0}));

  StderrCapture errs;
  EXPECT_TRUE(ok("update_media_text", json{{"id", v}, {"description", "quokkaselfie at dusk"}}.dump()).is_null());
  const std::string err_text = errs.text();
  EXPECT_EQ(err_text.rfind("update_media_text: engine unavailable, vector left stale: ", 0), 0u) << err_text;

  auto hits = search("quokkaselfie");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], v);
  EXPECT_TRUE(search("spoken").empty()) << "an absent transcript clears it";
  auto r = row(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, "quokkaselfie at dusk");
  EXPECT_FALSE(r->transcript);
  EXPECT_EQ(r->transcript_segments, "[1]");
  EXPECT_EQ(r->status, core::MediaStatus::Done);
}

TEST_F(UpkeepTest, CaptionEditEmbeddingOutcomes) {
  index("lib", {{"p.jpg", "p"}});
  const std::string p = id_of("lib", "p.jpg");
  ASSERT_TRUE(cat().put_embedding(p, std::vector<float>{0, 1, 0}));
  auto stored_vec = [&] {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT vec FROM embeddings WHERE item_id = ?1");
    EXPECT_TRUE(st && st->bind(1, p) && *st->step());
    return *st->blob(0);
  }();

  struct Case {
    const char* name;
    bool engine_up;
    bool embed_ok;
    std::string want_line;  // prefix; empty: nothing
    bool vector_changes;
  };
  const Case cases[] = {
      {"engine down", false, true, "update_media_text: engine unavailable, vector left stale: no engine\n", false},
      {"embed fails", true, false, "update_media_text: re-embed failed for " + p + ": bad reply\n", false},
      {"re-embedded", true, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    app::DocumentEmbedder e;
    e.ensure_engine = [&](app::AppState&) -> Result<std::string> {
      if (!c.engine_up) return Error::message("no engine");
      return std::string("http://127.0.0.1:1");
    };
    e.embed = [&](app::AppState&, const std::string&, std::string_view body) -> Result<std::vector<float>> {
      sent = body;
      if (!c.embed_ok) return Error::message("bad reply");
      return std::vector<float>{1, 0, 0};
    };
    StderrCapture errs;
    auto r = app::update_media_text(st(), {p, "   ", std::nullopt}, e);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(errs.text(), c.want_line);
    auto st_vec = core::CatalogAccess::db(cat()).prepare("SELECT vec FROM embeddings WHERE item_id = ?1");
    ASSERT_TRUE(st_vec && st_vec->bind(1, p) && *st_vec->step());
    EXPECT_EQ(*st_vec->blob(0) != stored_vec, c.vector_changes);
    // A blank description still embeds: the body always holds the file name.
    if (c.engine_up) {
      EXPECT_NE(sent.find("p.jpg"), std::string::npos) << sent;
    }
  }

  // An unknown id changes nothing, reaches no engine and is no error.
  bool asked = false;
  app::DocumentEmbedder e{[&](app::AppState&) -> Result<std::string> {
                            asked = true;
                            return std::string("x");
                          },
                          nullptr};
  EXPECT_TRUE(app::update_media_text(st(), {"0000000000000000", "d", "t"}, e));
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace tessiva
