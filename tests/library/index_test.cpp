// Folder indexing through the command table: what a generated tree yields, the
// counts of the summary on first and later calls, progress events, dropped
// paths, item identity, and the inputs that are skipped rather than refused.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "core/identity.h"
#include "support/library.h"

namespace tessiva {
namespace {

using testing::LibraryTest;
using testing::make_file;
using testing::set_mtime;
namespace fs = std::filesystem;
using json = nlohmann::json;

// SipHash-1-3 with a zero key, written out independently of the catalog's.
uint64_t siphash13_zero_key(const std::string& bytes) {
  // The counts used are 13 to 32, so neither shift reaches 64, which would be undefined.
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const size_t n = bytes.size();
  size_t i = 0;
  // Takes whole 8-byte words, lowest byte first, with one round for each. For 10 bytes it runs
  // once and leaves i at 8, with two bytes for the tail.
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    // The cast to uint8_t has to come first: where char is signed, a byte such as 0xff would widen
    // to a negative value and set all the higher bits of the word.
    for (int k = 0; k < 8; ++k) m |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i + k])) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word carries the length in its top byte. The shift keeps only the low 8 bits, so a
  // length of 300 is stored as 44.
  uint64_t b = static_cast<uint64_t>(n) << 56;
  // At most seven bytes remain, which fill bits 0 to 55 and so never touch the length.
  for (int k = 0; i + k < n; ++k) b |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i + k])) << (8 * k);
  v3 ^= b;
  round();
  v0 ^= b;
  // Marks the end of the input, after which three rounds finish the hash, against one per word
  // before.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Recomputes an item's id from its canonical path. The hash runs over "local", a 0xff byte, the
// path and another 0xff byte; the explicit length 6 counts the five letters and the first 0xff.
// The result is padded to 16 hex digits, and the buffer's 17th byte holds the terminator.
std::string expected_id(const std::string& path) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(siphash13_zero_key(std::string("local\xff", 6) + path + "\xff")));
  return buf;
}

std::string payload_path(const fs::path& p) { return json{{"path", p.string()}}.dump(); }
std::string payload_paths(const std::vector<fs::path>& ps) {
  json a = json::array();
  for (const auto& p : ps) a.push_back(p.string());
  return json{{"paths", a}}.dump();
}

// Builds the reply as text, because the tests compare it character for character and the order of
// the fields counts. For example, summary(5, 0, 4, 2) gives
// {"found":5,"added":0,"total":4,"already_done":2,"skipped":0}.
std::string summary(uint64_t found, uint64_t added, uint64_t total, uint64_t done, uint64_t skipped = 0) {
  return R"({"found":)" + std::to_string(found) + R"(,"added":)" + std::to_string(added) + R"(,"total":)" +
         std::to_string(total) + R"(,"already_done":)" + std::to_string(done) + R"(,"skipped":)" +
         std::to_string(skipped) + "}";
}

// A tree with one of every kind of entry the walk meets.
class IndexTreeTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    tree = tmp() / "tree";
    outside = tmp() / "outside";
    make_file(tree / "Top.JPG");
    make_file(tree / "a" / "b" / "deep.jpeg", 10);
    make_file(tree / "a" / "clip.MP4");
    make_file(tree / "a" / "song.flac");
    make_file(tree / "old.png");
    set_mtime(tree / "old.png", -315619200);  // 1960-01-01
    // The only dot here is the leading one, so the name has no extension and the file is not
    // media.
    make_file(tree / ".mp4");
    make_file(tree / "notes.txt");
    make_file(tree / "noext");
    make_file(tree / "trail.");
    make_file(outside / "x.jpg");
    // Both links lead to the same photo outside the tree. Following either would add a file to the
    // five that are expected.
    fs::create_symlink(outside / "x.jpg", tree / "link.jpg");
    fs::create_directory_symlink(outside, tree / "linkdir");
    media = {tree / "Top.JPG", tree / "a" / "b" / "deep.jpeg", tree / "a" / "clip.MP4", tree / "a" / "song.flac",
             tree / "old.png"};
  }
  fs::path tree, outside;
  // The five files the walk should find, as built from the temporary folder; they must be made
  // canonical before they are compared with stored paths.
  std::vector<fs::path> media;
};

TEST_F(IndexTreeTest, GathersMediaOnlyAndCountsEachCall) {
  auto first = run("index_folder", payload_path(tree));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->text, summary(5, 5, 5, 0));

  // Every stored path is the canonical path of a media file, and its id is the
  // hash of that path.
  auto rows = cat().all_item_paths();
  ASSERT_TRUE(rows) << rows.error().text();
  std::set<std::string> paths;
  for (const auto& r : *rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.id, expected_id(r.path));
    paths.insert(r.path);
  }
  // Comparing sets leaves the order of the rows free, while a missing or an extra path still
  // fails.
  std::set<std::string> want;
  for (const auto& m : media) want.insert(fs::canonical(m).string());
  EXPECT_EQ(paths, want);

  // Kinds by extension without regard to case; a pre-1970 time is absent.
  const json top = ok("media_card", json{{"itemId", expected_id(fs::canonical(tree / "Top.JPG"))}}.dump());
  EXPECT_EQ(top["kind"], "image");
  EXPECT_EQ(top["filename"], "Top.JPG");
  EXPECT_EQ(ok("media_card", json{{"itemId", expected_id(fs::canonical(tree / "a/clip.MP4"))}}.dump())["kind"],
            "video");
  EXPECT_EQ(ok("media_card", json{{"itemId", expected_id(fs::canonical(tree / "a/song.flac"))}}.dump())["kind"],
            "audio");
  const json old = ok("media_card", json{{"itemId", expected_id(fs::canonical(tree / "old.png"))}}.dump());
  EXPECT_TRUE(old["modified_unix"].is_null()) << old.dump();
  const json deep = ok("media_card", json{{"itemId", expected_id(fs::canonical(tree / "a/b/deep.jpeg"))}}.dump());
  EXPECT_EQ(deep["bytes"], 10);

  // Again: nothing new.
  EXPECT_EQ(run("index_folder", payload_path(tree))->text, summary(5, 0, 5, 0));

  // Two understood, one failed, one forgotten: found still counts all five,
  // the forgotten one is not inserted again, only done rows count as done.
  const std::string top_id = expected_id(fs::canonical(tree / "Top.JPG"));
  const std::string deep_id = expected_id(fs::canonical(tree / "a/b/deep.jpeg"));
  const std::string clip_id = expected_id(fs::canonical(tree / "a/clip.MP4"));
  const std::string old_id = expected_id(fs::canonical(tree / "old.png"));
  // The statuses are written straight into the table, since indexing alone leaves no row done or
  // failed.
  sql("UPDATE media SET status='done' WHERE id IN ('" + top_id + "','" + deep_id + "')");
  sql("UPDATE media SET status='error', error='boom' WHERE id='" + clip_id + "'");
  auto forgotten = cat().forget_item(old_id, 1);
  ASSERT_TRUE(forgotten && forgotten->has_value());
  // Five files are still on disk, none is added, 5 - 1 = 4 rows remain, and 2 of them are done;
  // the failed row counts in the total only.
  EXPECT_EQ(run("index_folder", payload_path(tree))->text, summary(5, 0, 4, 2));
}

TEST_F(IndexTreeTest, DroppedPathsCountEachFileOnce) {
  struct Case {
    const char* name;
    std::vector<fs::path> paths;
    std::string want;
  };
  // The cases share one catalog and must run in this order. The third fills it with five rows, so
  // the later ones expect a total of 5 with nothing added. In that third case the file given
  // beside its folder leaves found at 5, not 6.
  const std::vector<Case> cases = {
      {"non-media file alone", {tree / "notes.txt"}, summary(0, 0, 0, 0)},
      {"missing path", {tmp() / "nope"}, summary(0, 0, 0, 0)},
      {"folder and a file inside it", {tree, tree / "Top.JPG"}, summary(5, 5, 5, 0)},
      {"the same file twice", {tree / "a" / "song.flac", tree / "a" / "song.flac"}, summary(1, 0, 5, 0)},
      // A dropped link named like a photo may point anywhere: never catalogued.
      {"a link given directly is not followed", {tree / "link.jpg"}, summary(0, 0, 5, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("index_paths", payload_paths(c.paths));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, c.want);
  }
}

TEST_F(LibraryTest, ProgressEveryTwoHundredFiftyFiles) {
  struct Case {
    int files;
    std::vector<std::string> want;
  };
  // The counts lie just below the step, on it and on its second multiple: 249 files send nothing
  // and 500 send two events.
  const Case cases[] = {
      {249, {}},
      {250, {R"({"found":250})"}},
      {500, {R"({"found":250})", R"({"found":500})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    // A folder of its own for each case keeps found at that case's files, although the catalog
    // still holds the rows of earlier cases.
    const fs::path dir = tmp() / ("n" + std::to_string(c.files));
    for (int i = 0; i < c.files; ++i) make_file(dir / ("f" + std::to_string(i) + ".jpg"));
    make_file(dir / "skip.txt");  // non-media files are not counted
    clear_events();
    auto r = run("index_folder", payload_path(dir));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(events("index:progress"), c.want);
  }
}

TEST_F(LibraryTest, ProgressOfDroppedFoldersRunsOn) {
  for (const char* d : {"one", "two"})
    for (int i = 0; i < 300; ++i) make_file(tmp() / d / ("f" + std::to_string(i) + ".wav"));
  auto r = run("index_paths", payload_paths({tmp() / "one", tmp() / "two"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, summary(600, 600, 600, 0));
  // Each folder counts its own steps of 250, and the files of the folders before it are added to
  // the number sent. The first folder reports 250 and ends at 300; the second reports 300 + 250 =
  // 550. Steps over the joint count would have sent 500.
  EXPECT_EQ(events("index:progress"), (std::vector<std::string>{R"({"found":250})", R"({"found":550})"}));
}

TEST_F(LibraryTest, AwkwardInputsAreSkippedNotRefused) {
  const fs::path odd = tmp() / "odd";
  make_file(odd / "line\nbreak.jpg");
  make_file(odd / "bad\xff.jpg");
  make_file(odd / "ext.jp\xff");  // extension not valid UTF-8: not media at all
  // Of the three files one is stored and one counts as skipped; the one whose extension is not
  // UTF-8 appears in no count.
  auto r = run("index_folder", payload_path(odd));
  ASSERT_TRUE(r) << r.error().text();
  // A name that is not UTF-8 would be stored under a path naming no file: it
  // is counted as skipped instead, and the library never reports it missing.
  EXPECT_EQ(r->text, summary(1, 1, 1, 0, 1));
  EXPECT_EQ(ok("find_missing_files", "{}")["ids"], json::array());
  auto rows = cat().all_item_paths();
  ASSERT_TRUE(rows);
  std::set<std::string> names;
  for (const auto& row : *rows) {
    EXPECT_EQ(row.id, expected_id(row.path));
    names.insert(ok("media_card", json{{"itemId", row.id}}.dump())["filename"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"line\nbreak.jpg"}));

  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  };
  make_file(tmp() / "single.webp");
  make_file(tmp() / "plain.txt");
  // The row stored above stays in the catalog, so the totals start from 1: the single photo raises
  // them to 2 and the text file leaves them there.
  const Case cases[] = {
      {"missing folder", tmp() / "missing", summary(0, 0, 1, 0)},
      {"a media file instead of a folder", tmp() / "single.webp", summary(1, 1, 2, 0)},
      {"a text file instead of a folder", tmp() / "plain.txt", summary(0, 0, 2, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = run("index_folder", payload_path(c.path));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->text, c.want);
  }
}

// Runs index_folder of `dir` as an unprivileged user (the superuser reads every
// folder) in a child process with its own data root; the reply or error text.
std::string index_as_nobody(const fs::path& work, const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The group has to be dropped before the user, because after setuid the process no longer has
    // the right to change its group. When the tests do not run as the superuser, both calls are
    // left out.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      out = "setuid failed";
    } else {
      // The state is built after the change of user, so that the data folder and the catalog in it
      // belong to the user who has to write them.
      auto st = app::make_app_state(work / "nobody-data", app::AppHandle{});
      fs::create_directories(st->data_root);
      auto r = app::run_command(*st, "index_folder", payload_path(dir));
      out = r ? r->text : "error: " + r.error().text();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so read returns 0 once the child is gone. With that
  // end still open, the loop below would never finish.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

TEST_F(LibraryTest, UnreadableSubfolderIsSkipped) {
  const fs::path dir = tmp() / "perm";
  make_file(dir / "ok.jpg");
  make_file(dir / "locked" / "hidden.jpg");
  make_file(dir / "zz" / "after.jpg");
  ::chmod(tmp().c_str(), 0777);
  // The child must pass through the temporary folder to reach this one, and it creates its data
  // folder there, so both are opened to everyone.
  fs::permissions(dir, fs::perms::all);
  ::chmod((dir / "locked").c_str(), 0);
  const std::string reply = index_as_nobody(tmp(), dir);
  ::chmod((dir / "locked").c_str(), 0700);
  // Only ok.jpg and after.jpg are counted; the locked folder adds nothing to skipped. Its mode is
  // restored before this check, so that the folder can be cleaned up whatever the outcome.
  EXPECT_EQ(reply, summary(2, 2, 2, 0));
}

TEST_F(LibraryTest, TenThousandFilesInOneFolder) {
  const fs::path dir = tmp() / "big";
  for (int i = 0; i < 10000; ++i) make_file(dir / ("img" + std::to_string(i) + ".png"), 1);
  auto r = run("index_folder", payload_path(dir));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, summary(10000, 10000, 10000, 0));
  const auto progress = events("index:progress");
  // 10000 files at one event per 250 make 40 events, and the last one falls exactly on the final
  // file.
  ASSERT_EQ(progress.size(), 40u);
  EXPECT_EQ(progress.back(), R"({"found":10000})");
}

TEST_F(LibraryTest, RefusalsAndCatalogFailures) {
  EXPECT_EQ(err("index_folder", "{}"),
            "invalid args `path` for command `index_folder`: command index_folder missing required key path");
  EXPECT_TRUE(
      err("index_paths", R"({"paths":"not a list"})").starts_with("invalid args `paths` for command `index_paths`"));
  // A catalog that cannot be opened: nothing is walked, the catalog's error is the reply.
  st().db_path = tmp() / "no-such-dir" / "catalog.db";
  // The folder given exists and can be read, so the error can only come from the catalog.
  const std::string e = err("index_folder", payload_path(tmp()));
  EXPECT_TRUE(e.starts_with("sqlite: ") || e.starts_with("io: ")) << e;
}

}  // namespace
}  // namespace tessiva
