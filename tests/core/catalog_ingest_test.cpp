// Ingest, forgetting and removal of items, including what stays behind when one
// of them fails half-way.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "core/catalog.h"
#include "core/identity.h"
#include "support/catalog_access.h"

using namespace tessiva;
using namespace tessiva::core;
using tessiva::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int64_t NOW = 1700000000;

MediaFile file_at(const std::string& path, MediaKind kind = MediaKind::Image) {
  MediaFile f;
  f.path = path;
  f.id = item_id_for_path(path);
  f.kind = kind;
  f.filename = fs::path(path).filename().string();
  f.bytes = 100;
  f.modified_unix = 1600000000;
  return f;
}

std::vector<std::string> strings(const Db& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return out;
  while (true) {
    auto has = st->step();
    EXPECT_TRUE(has) << has.error().text();
    if (!has || !*has) break;
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st->raw()); ++c) {
      if (c) row += "|";
      const auto* t = sqlite3_column_text(st->raw(), c);
      row += t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    out.push_back(row);
  }
  return out;
}

// Everything ingest and forgetting can touch, to compare before and after.
std::vector<std::string> snapshot(const Db& db) {
  std::vector<std::string> all;
  for (const char* sql :
       {"SELECT 'media', * FROM media ORDER BY id", "SELECT 'fts', id, body FROM media_fts ORDER BY id, body",
        "SELECT 'face', id, item_id FROM faces ORDER BY id", "SELECT 'emb', item_id FROM embeddings ORDER BY item_id",
        "SELECT 'forgotten', * FROM forgotten ORDER BY path",
        "SELECT 'album', * FROM album_items ORDER BY album_id, item_id"}) {
    for (auto& row : strings(db, sql)) all.push_back(row);
  }
  return all;
}

class Ingest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = Catalog::open(dir_ / "catalog.db");
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
  }
  const Db& db() { return core::CatalogAccess::db(*cat_); }
  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Gives an item a face and an embedding, as enrichment would.
  void enrich(const MediaFile& f) {
    ASSERT_TRUE(db().run("INSERT INTO faces(id, item_id, dim, vec, created_unix) VALUES (?1, ?2, 1, x'00', 1)",
                         "face-" + f.id, f.id));
    ASSERT_TRUE(db().run("INSERT INTO embeddings(item_id, dim, vec) VALUES (?1, 1, x'01')", f.id));
  }
  std::vector<std::string> fts_ids_matching(const std::string& query) {
    std::vector<std::string> out;
    auto st = db().prepare("SELECT id FROM media_fts WHERE media_fts MATCH ?1 ORDER BY id");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, query));
    while (*st->step()) out.push_back(*st->text(0));
    return out;
  }

  TempDir dir_;
  std::optional<Catalog> cat_;
};

}  // namespace

TEST_F(Ingest, IndexingTheSameTreeTwiceAddsNothing) {
  std::string lib = dir_ / "lib";
  for (const char* name : {"a/sunset.jpg", "a/b/clip.mp4", "song.mp3", "note.txt", "c/dog.png"}) {
    fs::create_directories(fs::path(lib + "/" + name).parent_path());
    std::ofstream(lib + "/" + name) << "data";
  }
  auto files = scan_folder(lib);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 4u);

  auto first = cat_->ingest_files(*files, NOW);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->added, 4u);
  EXPECT_EQ(first->already_done, 0u);
  for (const auto& f : *files) {
    SCOPED_TRACE(f.path);
    auto row = cat_->get_media(f.id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, MediaStatus::Pending);
    EXPECT_EQ((*row)->path, f.path);
    EXPECT_EQ((*row)->bytes, 4u);
    EXPECT_EQ((*row)->updated_unix, NOW);
    // The full-text row holds exactly the search text the row reads back as.
    auto text = cat_->item_search_text(f.id);
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(strings(db(), "SELECT body FROM media_fts WHERE id = '" + f.id + "'"), std::vector<std::string>{**text});
  }
  // New items are searchable by name and folder at once.
  auto sunset = item_id_for_path(fs::canonical(lib + "/a/sunset.jpg").string());
  EXPECT_EQ(fts_ids_matching("sunset"), std::vector<std::string>{sunset});

  // Between the runs one item is understood and one fails.
  const std::string done_id = sunset;
  const std::string error_id = item_id_for_path(fs::canonical(lib + "/song.mp3").string());
  ASSERT_TRUE(
      db().run("UPDATE media SET status = 'done', description = 'red sky', updated_unix = 5 WHERE id = ?1", done_id));
  ASSERT_TRUE(db().run("UPDATE media SET status = 'error', error = 'boom', updated_unix = 6 WHERE id = ?1", error_id));
  auto before = snapshot(db());

  auto again = scan_folder(lib);
  ASSERT_TRUE(again);
  auto second = cat_->ingest_files(*again, NOW + 100);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->added, 0u);
  EXPECT_EQ(second->already_done, 1u);
  // Existing rows, texts and full-text rows are left exactly as they were.
  EXPECT_EQ(snapshot(db()), before);
}

TEST_F(Ingest, CountsAndEdgeCases) {
  struct Case {
    const char* name;
    std::vector<MediaFile> files;
    uint64_t want_added;
    std::vector<std::string> want_rows;  // id|bytes|status
  };
  MediaFile huge = file_at("/x/huge.mkv", MediaKind::Video);
  huge.bytes = std::numeric_limits<uint64_t>::max();
  MediaFile no_times = file_at("/x/old.jpg");
  no_times.modified_unix.reset();
  const Case cases[] = {
      {"the same file twice is inserted once",
       {file_at("/x/a.jpg"), file_at("/x/a.jpg")},
       1,
       {item_id_for_path("/x/a.jpg") + "|100|pending"}},
      {"a size past the signed range is clamped", {huge}, 1, {huge.id + "|9223372036854775807|pending"}},
      {"an empty list does nothing", {}, 0, {}},
      // Checked again below the loop: its times are NULL.
      {"absent times are stored as NULL", {no_times}, 1, {no_times.id + "|100|pending"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM media; DELETE FROM media_fts;");
    auto s = cat_->ingest_files(c.files, NOW);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->added, c.want_added);
    EXPECT_EQ(s->already_done, 0u);
    EXPECT_EQ(strings(db(), "SELECT id, bytes, status FROM media ORDER BY id"), c.want_rows);
    // Exactly one full-text row per new item.
    EXPECT_EQ(strings(db(), "SELECT count(*) FROM media_fts"),
              std::vector<std::string>{std::to_string(c.want_rows.size())});
  }
  EXPECT_EQ(strings(db(), "SELECT COALESCE(created_unix, 'none'), COALESCE(modified_unix, 'none') FROM media"),
            std::vector<std::string>{"none|none"});

  // insert_media alone: true once, then false without touching the row.
  exec("DELETE FROM media; DELETE FROM media_fts;");
  auto f = file_at("/x/one.jpg");
  auto first = cat_->insert_media(f, NOW);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(db().run("UPDATE media SET description = 'kept' WHERE id = ?1", f.id));
  auto before = snapshot(db());
  auto second = cat_->insert_media(f, NOW + 1);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(snapshot(db()), before);
}

TEST_F(Ingest, ForgetThenReadmitKeepsTheId) {
  auto keep = file_at("/lib/keep.jpg");
  auto gone = file_at("/lib/gone.jpg");
  ASSERT_TRUE(cat_->ingest_files({keep, gone}, NOW));
  enrich(keep);
  enrich(gone);
  ASSERT_TRUE(db().run("INSERT INTO album_items(album_id, item_id, added_unix) VALUES ('alb_1', ?1, 1)", gone.id));

  auto path = cat_->forget_item(gone.id, NOW + 1);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, std::optional<std::string>("/lib/gone.jpg"));
  // Its rows are gone, the other item's are not; the full-text row and the
  // album membership stay for a later re-admission.
  EXPECT_EQ(strings(db(), "SELECT id FROM media"), std::vector<std::string>{keep.id});
  EXPECT_EQ(strings(db(), "SELECT item_id FROM faces"), std::vector<std::string>{keep.id});
  EXPECT_EQ(strings(db(), "SELECT item_id FROM embeddings"), std::vector<std::string>{keep.id});
  EXPECT_EQ(strings(db(), "SELECT count(*) FROM media_fts WHERE id = '" + gone.id + "'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(strings(db(), "SELECT * FROM forgotten"), std::vector<std::string>{"/lib/gone.jpg|1700000001"});
  auto is = cat_->is_forgotten("/lib/gone.jpg");
  ASSERT_TRUE(is && *is);
  auto other_case = cat_->is_forgotten("/lib/Gone.jpg");
  ASSERT_TRUE(other_case);
  EXPECT_FALSE(*other_case);

  // Forgetting again finds nothing and writes nothing.
  auto before = snapshot(db());
  auto twice = cat_->forget_item(gone.id, NOW + 2);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  EXPECT_EQ(snapshot(db()), before);

  // A later scan skips the forgotten path.
  auto skipped = cat_->ingest_files({gone}, NOW + 3);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->added, 0u);
  EXPECT_EQ(snapshot(db()), before);

  // Re-admitted, it comes back under the same id with one fresh full-text row.
  exec("DELETE FROM forgotten");
  ASSERT_TRUE(db().run("UPDATE media_fts SET body = 'stale words' WHERE id = ?1", gone.id));
  auto back = cat_->ingest_files({gone}, NOW + 4);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->added, 1u);
  EXPECT_EQ(strings(db(), "SELECT id, status FROM media WHERE path = '/lib/gone.jpg'"),
            std::vector<std::string>{gone.id + "|pending"});
  auto text = cat_->item_search_text(gone.id);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(strings(db(), "SELECT body FROM media_fts WHERE id = '" + gone.id + "'"), std::vector<std::string>{**text});
  EXPECT_EQ(strings(db(), "SELECT album_id FROM album_items"), std::vector<std::string>{"alb_1"});
}

TEST_F(Ingest, ForgetItemsAndDeleteItemRows) {
  auto a = file_at("/lib/a.jpg");
  auto b = file_at("/lib/b.jpg");
  ASSERT_TRUE(cat_->ingest_files({a, b}, NOW));
  enrich(a);
  enrich(b);

  auto paths = cat_->forget_items({"0000000000000000", a.id, a.id}, NOW);
  ASSERT_TRUE(paths) << paths.error().text();
  EXPECT_EQ(*paths, std::vector<std::string>{"/lib/a.jpg"});
  EXPECT_EQ(strings(db(), "SELECT id FROM media"), std::vector<std::string>{b.id});

  // A vanished file's rows go, full-text row included; nothing is remembered,
  // so it comes back if it reappears.
  ASSERT_TRUE(cat_->delete_item_rows(b.id));
  EXPECT_TRUE(strings(db(), "SELECT id FROM media").empty());
  EXPECT_TRUE(strings(db(), "SELECT * FROM faces").empty());
  EXPECT_TRUE(strings(db(), "SELECT * FROM embeddings").empty());
  EXPECT_EQ(strings(db(), "SELECT id FROM media_fts"), std::vector<std::string>{a.id});
  EXPECT_EQ(strings(db(), "SELECT path FROM forgotten"), std::vector<std::string>{"/lib/a.jpg"});
  auto back = cat_->ingest_files({b}, NOW);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->added, 1u);
}

// Every multi-statement change lands whole or not at all. Faults are injected
// with triggers that abort one statement part-way through the change.
TEST_F(Ingest, AFailureHalfWayLeavesNothingWritten) {
  auto a = file_at("/lib/a.jpg");
  auto b = file_at("/lib/b.jpg");
  auto boom = file_at("/lib/boom.jpg");
  struct Case {
    const char* name;
    const char* trigger;                 // a trigger, or a view standing in for a table
    std::function<Error(Catalog&)> run;  // the operation's error
    const char* want;
  };
  auto err = [](const auto& r) { return r ? Error::message("succeeded") : r.error(); };
  const Case cases[] = {
      {"ingest stops at the third file",
       "CREATE TRIGGER t BEFORE INSERT ON media WHEN NEW.filename = 'boom.jpg' BEGIN SELECT RAISE(ABORT, "
       "'injected'); END",
       [&](Catalog& c) {
         return err(c.ingest_files({file_at("/lib/c.jpg"), file_at("/lib/d.jpg"), boom}, NOW));
       },
       "sqlite: injected"},
      {"ingest fails on the full-text rows after its media rows",
       "DROP TABLE media_fts; CREATE VIEW media_fts AS SELECT 'x' AS id, 'y' AS body",
       [&](Catalog& c) {
         return err(c.ingest_files({file_at("/lib/c.jpg"), boom}, NOW));
       },
       "sqlite: cannot modify media_fts because it is a view"},
      {"insert_media alone keeps no row without its full-text row",
       "CREATE TRIGGER t AFTER INSERT ON media WHEN NEW.filename = 'boom.jpg' BEGIN "
       "UPDATE media SET transcript = x'00' WHERE id = NEW.id; END",
       [&](Catalog& c) { return err(c.insert_media(boom, NOW)); }, "sqlite: column transcript is not text"},
      {"forget_item keeps faces when the forgotten mark fails",
       "CREATE TRIGGER t BEFORE INSERT ON forgotten BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [&](Catalog& c) { return err(c.forget_item(a.id, NOW)); }, "sqlite: injected"},
      {"forget_items undoes the first item when the second fails",
       "CREATE TRIGGER t BEFORE INSERT ON forgotten WHEN NEW.path = '/lib/b.jpg' BEGIN SELECT RAISE(ABORT, "
       "'injected'); END",
       [&](Catalog& c) {
         return err(c.forget_items({a.id, b.id}, NOW));
       },
       "sqlite: injected"},
      {"delete_item_rows keeps everything when the media row cannot go",
       "CREATE TRIGGER t BEFORE DELETE ON media BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [&](Catalog& c) { return err(c.delete_item_rows(a.id)); }, "sqlite: injected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "DELETE FROM media; DELETE FROM media_fts; DELETE FROM faces; "
        "DELETE FROM embeddings; DELETE FROM forgotten;");
    ASSERT_TRUE(cat_->ingest_files({a, b}, NOW));
    enrich(a);
    enrich(b);
    exec(c.trigger);
    auto before = snapshot(db());
    Error e = c.run(*cat_);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.kind(), Error::Kind::Sqlite);
    EXPECT_EQ(snapshot(db()), before);
    // The connection is usable afterwards: no transaction was left open.
    if (std::string(c.trigger).find("VIEW") != std::string::npos) {
      exec(
          "DROP VIEW media_fts; CREATE VIRTUAL TABLE media_fts USING fts5(id UNINDEXED, body, "
          "tokenize = 'unicode61 remove_diacritics 2');");
    } else {
      exec("DROP TRIGGER t");
    }
    EXPECT_TRUE(db().exec("BEGIN; COMMIT;"));
  }
}

TEST_F(Ingest, AFailedForgottenReadIsAnErrorNotAnAnswer) {
  // Without the forgotten table every read of it fails; a forgotten path must
  // then not be taken for a new one.
  exec("ALTER TABLE forgotten RENAME TO forgotten_old");
  auto is = cat_->is_forgotten("/lib/a.jpg");
  ASSERT_FALSE(is);
  EXPECT_EQ(is.error().text(), "sqlite: no such table: forgotten");
  auto s = cat_->ingest_files({file_at("/lib/a.jpg")}, NOW);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "sqlite: no such table: forgotten");
  EXPECT_TRUE(strings(db(), "SELECT id FROM media").empty());

  // A broken media table is an error of forget_item, not "not in the library".
  exec("ALTER TABLE forgotten_old RENAME TO forgotten; ALTER TABLE media RENAME TO media_old");
  auto f = cat_->forget_item("0000000000000000", NOW);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "sqlite: no such table: media");
}

TEST_F(Ingest, ReadOnlyCatalogRefusesAndKeepsItsData) {
  ASSERT_TRUE(cat_->ingest_files({file_at("/lib/a.jpg")}, NOW));
  auto before = snapshot(db());
  cat_.reset();

  // Opened read-only through a URI name: the write is refused as a whole.
  {
    auto ro = Catalog::open("file:" + (dir_ / "catalog.db") + "?mode=ro");
    ASSERT_TRUE(ro) << ro.error().text();
    auto s = ro->ingest_files({file_at("/lib/b.jpg"), file_at("/lib/c.jpg")}, NOW);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "sqlite: attempt to write a readonly database");
  }

  // In a data folder the user cannot write to, opening or ingesting fails with
  // a storage error. Permissions do not bind the superuser, so the attempt
  // runs in a child that has given up its rights.
  std::string data = dir_.path();
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0) {
      if (chown(data.c_str(), 65534, 65534) != 0 || chown((data + "/catalog.db").c_str(), 65534, 65534) != 0) _exit(10);
      if (chmod(data.c_str(), 0555) != 0) _exit(11);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(12);
    } else if (chmod(data.c_str(), 0555) != 0) {
      _exit(11);
    }
    auto cat = Catalog::open(data + "/catalog.db");
    if (cat) {
      auto s = cat->ingest_files({file_at("/lib/b.jpg")}, NOW);
      if (s) _exit(1);  // a write reported as done
      _exit(s.error().kind() == Error::Kind::Sqlite ? 0 : 2);
    }
    _exit(cat.error().kind() == Error::Kind::Sqlite ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto again = Catalog::open(dir_ / "catalog.db");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(snapshot(core::CatalogAccess::db(*again)), before);
}

// Large batches read the existing rows once, small ones look each file up; the
// answers must not depend on which way was taken.
TEST_F(Ingest, SmallAndLargeBatchesCountAlike) {
  struct Case {
    const char* name;
    int filler;  // unrelated rows in media and forgotten
  };
  for (const Case& c : {Case{"batch large against the library", 0}, Case{"batch small against the library", 60}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM media; DELETE FROM media_fts; DELETE FROM forgotten;");
    std::vector<MediaFile> filler;
    for (int i = 0; i < c.filler; ++i) filler.push_back(file_at("/filler/" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(cat_->ingest_files(filler, NOW));
    for (int i = 0; i < c.filler; ++i)
      ASSERT_TRUE(db().run("INSERT INTO forgotten VALUES (?1, 1)", "/gone/" + std::to_string(i) + ".jpg"));

    auto done = file_at("/lib/done.jpg"), failed = file_at("/lib/failed.jpg");
    auto forgotten = file_at("/lib/forgotten.jpg"), fresh = file_at("/lib/fresh.jpg");
    ASSERT_TRUE(cat_->ingest_files({done, failed}, NOW));
    ASSERT_TRUE(db().run("UPDATE media SET status = 'done' WHERE id = ?1", done.id));
    ASSERT_TRUE(db().run("UPDATE media SET status = 'error' WHERE id = ?1", failed.id));
    ASSERT_TRUE(db().run("INSERT INTO forgotten VALUES (?1, 1)", forgotten.path));

    auto s = cat_->ingest_files({done, failed, forgotten, fresh, fresh, done}, NOW);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->added, 1u);
    EXPECT_EQ(s->already_done, 2u);
    EXPECT_EQ(strings(db(), "SELECT path || ' ' || status FROM media WHERE path LIKE '/lib/%' ORDER BY path"),
              (std::vector<std::string>{"/lib/done.jpg done", "/lib/failed.jpg error", "/lib/fresh.jpg pending"}));
    EXPECT_EQ(strings(db(), "SELECT count(*) FROM media_fts WHERE id = '" + fresh.id + "'"),
              std::vector<std::string>{"1"});

    // An unreadable status of a file in the batch fails it, whichever way.
    ASSERT_TRUE(db().run("UPDATE media SET status = 'Done' WHERE id = ?1", done.id));
    auto bad = cat_->ingest_files({fresh, done}, NOW);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "unknown status tag: Done");
    // …but not a bad row the batch does not touch.
    auto other = cat_->ingest_files({failed}, NOW);
    ASSERT_TRUE(other) << other.error().text();
  }
}

// Another connection holding the write lock makes an ingest wait its turn,
// not fail on a snapshot that went stale while it waited.
TEST_F(Ingest, WaitsForAnotherWriter) {
  auto other = Catalog::open(dir_ / "catalog.db");
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(core::CatalogAccess::db(*other).exec("BEGIN IMMEDIATE; INSERT INTO meta VALUES ('k', 'v');"));

  // Signals when the ingest meets the lock, then keeps retrying.
  static std::atomic<bool> waiting;
  waiting = false;
  sqlite3_busy_handler(
      db().raw(),
      [](void*, int n) {
        waiting = true;
        sqlite3_sleep(1);
        return n < 10000 ? 1 : 0;
      },
      nullptr);
  Result<IngestSummary> result = Error::message("not run");
  std::thread t([&] { result = cat_->ingest_files({file_at("/lib/a.jpg")}, NOW); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(core::CatalogAccess::db(*other).exec("COMMIT"));
  t.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->added, 1u);
}

// Only the exact stored path is catalogued: the rule every page-facing reader
// and the asset scope share.
TEST_F(Ingest, OnlyTheExactStoredPathIsCatalogued) {
  ASSERT_TRUE(cat_->ingest_files({file_at("/lib/a b.jpg")}, NOW));
  struct Case {
    const char* name;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"stored path", "/lib/a b.jpg", true},      {"other case", "/lib/A b.jpg", false},
      {"trailing slash", "/lib/a b.jpg/", false}, {"dot segment", "/lib/./a b.jpg", false},
      {"unknown", "/lib/c.jpg", false},           {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto known = cat_->is_catalogued_path(c.path);
    ASSERT_TRUE(known) << known.error().text();
    EXPECT_EQ(*known, c.want);
  }
  // A row whose id does not derive from its path is not trusted for another path.
  exec("UPDATE media SET path = '/lib/other.jpg'");
  auto moved = cat_->is_catalogued_path("/lib/a b.jpg");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
}

// The library reset forgets every item and all that was learned about them in
// one change, and keeps what the user made: albums, shares, forgotten paths, meta.
TEST_F(Ingest, ResetLibraryKeepsWhatTheUserMade) {
  auto a = file_at("/lib/a.jpg");
  ASSERT_TRUE(cat_->ingest_files({a, file_at("/lib/gone.jpg")}, NOW));
  enrich(a);
  ASSERT_TRUE(cat_->forget_item(item_id_for_path("/lib/gone.jpg"), NOW));
  exec(
      "INSERT INTO subjects(id, kind, name, created_unix) VALUES ('s1', 'human', 'Anna', 1);"
      "INSERT INTO face_rejections(face_id, subject_id) VALUES ('face-x', 's1');"
      "INSERT INTO albums(id, name, created_unix) VALUES ('alb_1', 'Trip', 1);"
      "INSERT INTO album_items(album_id, item_id, added_unix) VALUES ('alb_1', '" +
      a.id + "', 1);");
  ASSERT_TRUE(cat_->set_meta("marker", "kept"));

  ASSERT_TRUE(cat_->reset_library());
  for (const char* table : {"media", "faces", "subjects", "face_rejections", "embeddings", "media_fts", "fts_rowids"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(strings(db(), std::string("SELECT count(*) FROM ") + table), std::vector<std::string>{"0"});
  }
  EXPECT_EQ(strings(db(), "SELECT name FROM albums"), std::vector<std::string>{"Trip"});
  EXPECT_EQ(strings(db(), "SELECT album_id FROM album_items"), std::vector<std::string>{"alb_1"});
  EXPECT_EQ(strings(db(), "SELECT path FROM forgotten"), std::vector<std::string>{"/lib/gone.jpg"});
  EXPECT_EQ(strings(db(), "SELECT value FROM meta WHERE key = 'marker'"), std::vector<std::string>{"kept"});

  // A failure half-way deletes nothing.
  ASSERT_TRUE(cat_->ingest_files({a}, NOW + 1));
  exec("CREATE TRIGGER refuse_media BEFORE DELETE ON media BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = cat_->reset_library();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sqlite: refused");
  EXPECT_EQ(strings(db(), "SELECT id FROM media"), std::vector<std::string>{a.id});
  EXPECT_EQ(strings(db(), "SELECT count(*) FROM media_fts WHERE id = '" + a.id + "'"), std::vector<std::string>{"1"});
}
