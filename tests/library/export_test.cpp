// Export of a selection: destination names, the bytes written, the stop at the
// first failure, and the refusals that keep an export from reading files the
// library does not hold or from writing through anything already there.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/library/export.h"
#include "app/platform/files.h"
#include "support/library.h"

namespace tessiva {
namespace {

using testing::LibraryTest;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Checks how an export names its copies, what it writes and when it stops. The name tests call the
// helpers directly; the fixture's tests write files under a temporary folder, index it, export a
// selection and compare the reply, the progress events and the bytes at the destination. Indexing
// has to come first, because a path the catalog does not hold is refused. The kill test calls the
// export function in a forked child instead, so that the copying process can be ended partway.
TEST(ExportNames, UniqueDestination) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // names already in the folder
    std::string file;
    std::string want;
  };
  // The counter starts at 2 and goes before the last dot, so archive.tar.gz becomes "archive.tar
  // (2).gz". A name whose only dot is the leading one has no extension, and the counter goes at
  // its end. When a name that is not UTF-8 has to be numbered, a bad stem becomes "file" and a bad
  // extension is dropped.
  const Case cases[] = {
      {"free name", {}, "IMG_0001.jpg", "IMG_0001.jpg"},
      {"first counter", {"IMG_0001.jpg"}, "IMG_0001.jpg", "IMG_0001 (2).jpg"},
      {"next counter", {"IMG_0001.jpg", "IMG_0001 (2).jpg"}, "IMG_0001.jpg", "IMG_0001 (3).jpg"},
      {"last dot splits", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {"no extension", {"README"}, "README", "README (2)"},
      {"leading dot only", {".profile"}, ".profile", ".profile (2)"},
      {"folder takes the name", {"dir:photo.png"}, "photo.png", "photo (2).png"},
      {"dangling link takes the name", {"link:clip.mp4"}, "clip.mp4", "clip (2).mp4"},
      {"invalid stem", {"\xff\xfe.jpg"}, "\xff\xfe.jpg", "file (2).jpg"},
      {"invalid extension", {"pic.\xff"}, "pic.\xff", "pic (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, as names left by an earlier case would shift the counter.
    TempDir dir;
    for (const auto& p : c.present) {
      // A "dir:" or "link:" prefix picks the kind of entry and is cut off by substr:
      // "dir:photo.png" makes a folder named photo.png.
      if (p.rfind("dir:", 0) == 0)
        fs::create_directory(dir.path() / p.substr(4));
      else if (p.rfind("link:", 0) == 0)
        fs::create_symlink(dir.path() / "nowhere", dir.path() / p.substr(5));
      else
        write_file(dir.path() / p, "x");
    }
    EXPECT_EQ(app::unique_destination(dir.path(), c.file), dir.path() / c.want);
  }
}

TEST(ExportNames, FileNameOfPath) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // A trailing slash or a closing "." is passed over, so "/a/b/" and "/a/b/." both give "b". The
  // root, the empty path and a path ending in ".." yield no name at all.
  const Case cases[] = {
      {"/a/b/IMG.jpg", "IMG.jpg"}, {"/a/b/", "b"},     {"/a/b/.", "b"},         {"rel.png", "rel.png"},
      {"/", std::nullopt},         {"", std::nullopt}, {"/a/..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(app::export_file_name(c.path), c.want);
  }
}

class ExportTest : public LibraryTest {
 protected:
  // Writes and indexes files with distinct contents; returns their stored paths.
  std::vector<std::string> library_files(const std::vector<std::string>& rel) {
    std::vector<std::string> out;
    for (const auto& r : rel) {
      const fs::path p = tmp() / "src" / r;
      fs::create_directories(p.parent_path());
      write_file(p, "contents of " + r);
      // The catalog stores canonical paths and the export compares text, so the paths handed back
      // must be canonical too.
      out.push_back(fs::canonical(p).string());
    }
    ok("index_folder", json{{"path", (tmp() / "src").string()}}.dump());
    return out;
  }
  // Returns the result unchecked, so that a test can examine a refusal as well as a count.
  Result<app::JsonText> export_to(const std::vector<std::string>& paths, const fs::path& dest) {
    return run("export_bundle", json{{"paths", paths}, {"destDir", dest.string()}}.dump());
  }
};

TEST_F(ExportTest, CopiesWithUniqueNamesAndProgress) {
  auto src = library_files({"one/IMG_1.jpg", "two/IMG_1.jpg", "notes.m4a"});
  // Neither "out" nor "deep" exists yet, so the export has to create both levels.
  const fs::path dest = tmp() / "out" / "deep";
  auto r = export_to(src, dest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "3");
  // The order of the selection decides the names: the first IMG_1.jpg keeps its name and the
  // second gets the counter.
  EXPECT_EQ(read_file(dest / "IMG_1.jpg"), read_file(src[0]));
  EXPECT_EQ(read_file(dest / "IMG_1 (2).jpg"), read_file(src[1]));
  EXPECT_EQ(read_file(dest / "notes.m4a"), read_file(src[2]));
  EXPECT_EQ(events("export:progress"),
            (std::vector<std::string>{R"({"copied":1,"total":3})", R"({"copied":2,"total":3})",
                                      R"({"copied":3,"total":3})"}));
  // Into the sources' own folder: numbered copies, sources untouched.
  clear_events();
  // Read before the export, because source and destination share a folder and an overwrite would
  // otherwise go unseen.
  const std::string before = read_file(src[2]);
  ASSERT_TRUE(export_to({src[2]}, fs::path(src[2]).parent_path()));
  EXPECT_EQ(read_file(src[2]), before);
  EXPECT_EQ(read_file(fs::path(src[2]).parent_path() / "notes (2).m4a"), before);
}

TEST_F(ExportTest, EmptySelectionMakesTheFolder) {
  const fs::path dest = tmp() / "empty" / "dest";
  auto r = export_to({}, dest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "0");
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(events("export:progress").empty());
}

TEST_F(ExportTest, StopsAtAMissingSourceAfterTheFirstCopy) {
  auto src = library_files({"a.jpg", "b.jpg", "c.jpg"});
  // Only the file goes; its catalog row stays. The path therefore passes the library check, and
  // the export fails when it reaches the file, after a.jpg has been copied.
  fs::remove(src[1]);
  const fs::path dest = tmp() / "dest";
  auto r = export_to(src, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(events("export:progress"), std::vector<std::string>{R"({"copied":1,"total":3})"});
  EXPECT_TRUE(fs::exists(dest / "a.jpg"));
  EXPECT_FALSE(fs::exists(dest / "b.jpg"));
  // c.jpg is still a good source, so its absence shows that the export stopped instead of passing
  // over b.jpg.
  EXPECT_FALSE(fs::exists(dest / "c.jpg"));
}

TEST_F(ExportTest, RefusesPathsOutsideTheLibraryBeforeWriting) {
  auto src = library_files({"a.jpg"});
  // This file lies beside "src", the one folder that is indexed, so it exists on disk without a
  // catalog row.
  write_file(tmp() / "secret.jpg", "not catalogued");
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"file never indexed", (tmp() / "secret.jpg").string()},
      {"other spelling of a catalogued path", src[0] + "/"},
      {"relative", "a.jpg"},
      {"root", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference points into the array, so the subtraction gives the case's index and each case
    // its own folder, dest_0 to dest_3.
    const fs::path dest = tmp() / ("dest_" + std::to_string(&c - cases));
    // The good path comes first: checking and copying file by file would already have made the
    // folder before the bad path was met.
    auto r = export_to({src[0], c.path}, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not in the library: " + c.path);
    EXPECT_FALSE(fs::exists(dest)) << "nothing is created for a refused export";
  }
}

TEST_F(ExportTest, NeverWritesThroughWhatIsAlreadyThere) {
  auto src = library_files({"IMG.jpg"});
  const fs::path dest = tmp() / "dest";
  fs::create_directories(dest);
  // An existing file and a link (to a file outside) at the names the export
  // would pick: both keep their contents.
  write_file(dest / "IMG.jpg", "existing");
  write_file(tmp() / "victim", "victim");
  fs::create_symlink(tmp() / "victim", dest / "IMG (2).jpg");
  auto r = export_to(src, dest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(dest / "IMG.jpg"), "existing");
  EXPECT_EQ(read_file(tmp() / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(dest / "IMG (2).jpg"));
  // The plain name and "(2)" are both taken, the latter by a link, so the copy lands on "(3)".
  EXPECT_EQ(read_file(dest / "IMG (3).jpg"), read_file(src[0]));
}

TEST_F(ExportTest, DestinationThatCannotBeMade) {
  auto src = library_files({"a.jpg"});
  // A regular file where a parent folder is needed makes creating "sub" fail with ENOTDIR, the
  // error 20 expected below.
  write_file(tmp() / "plainfile", "x");
  auto r = export_to(src, tmp() / "plainfile" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
  EXPECT_TRUE(events("export:progress").empty());
}

TEST_F(ExportTest, RefusesARelativeDestination) {
  auto src = library_files({"a.jpg"});
  auto r = run("export_bundle", json{{"paths", src}, {"destDir", "exported"}}.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the export folder must be a full path: exported");
  // A relative destination would resolve against the working directory, so that is where a stray
  // folder would appear.
  EXPECT_FALSE(fs::exists(fs::current_path() / "exported"));
}

TEST_F(ExportTest, ACataloguedFileReplacedByALinkIsNotFollowed) {
  auto src = library_files({"a.jpg"});
  write_file(tmp() / "secret", "private");
  fs::remove(src[0]);
  // The link sits at the exact path the catalog holds, so the library check passes. The refusal
  // comes on opening the source, as ELOOP, error 40.
  fs::create_symlink(tmp() / "secret", src[0]);
  const fs::path dest = tmp() / "dest";
  auto r = export_to(src, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Too many levels of symbolic links (os error 40)");
  // is_empty throws for a missing path, so this also needs the folder to exist: it is made before
  // the source is opened.
  EXPECT_TRUE(fs::is_empty(dest));
}

// A kill at any moment of an export leaves, under the final name, either
// nothing or the whole file, and no half-written leftovers beside it.
TEST_F(ExportTest, AKillLeavesNoFileOrAWholeOne) {
  const fs::path big = tmp() / "src" / "big.mov";
  fs::create_directories(big.parent_path());
  std::string data(48 << 20, 'x');
  // The data is 48 MiB. Each 4096-byte block begins with its own number cut to one byte, so the
  // pattern repeats only after 256 blocks, or 1 MiB, and a lost or misplaced block shows in the
  // final comparison.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
  write_file(big, data);
  ok("index_folder", json{{"path", (tmp() / "src").string()}}.dump());
  const std::string path = fs::canonical(big).string();
  int whole = 0, none = 0;
  for (int delay_ms : {0, 1, 3, 6, 10, 20, 40, 80}) {
    SCOPED_TRACE(delay_ms);
    const fs::path dest = tmp() / ("dest" + std::to_string(delay_ms));
    // The parent makes the folder, so that listing it works even when the child dies before doing
    // anything.
    fs::create_directories(dest);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child leaves through _exit, which skips the destructors and exit handlers that belong
      // to the parent's test run.
      auto r = app::export_bundle(st(), {path}, dest.string());
      ::_exit(r ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    // Waiting for the child's end before listing the folder ensures that nothing is still being
    // written there.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<fs::path> entries(fs::directory_iterator(dest), fs::directory_iterator{});
    if (entries.empty()) {
      ++none;
      continue;
    }
    // A leftover beside the finished file would make two entries, and a leftover alone would fail
    // the name check below.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].filename(), "big.mov");
    EXPECT_EQ(fs::file_size(entries[0]), data.size());
    ++whole;
  }
  // A run left alone finishes whole.
  const fs::path dest = tmp() / "done";
  ASSERT_TRUE(export_to({path}, dest));
  EXPECT_EQ(read_file(dest / "big.mov"), data);
  // Timing decides how the eight delays split between the two outcomes, so only their sum is
  // fixed.
  EXPECT_EQ(whole + none, 8);
}

// The application's own files are private, but an export is made for the
// user: copies and the folders made for them get the user's usual modes.
TEST_F(ExportTest, CopiesKeepTheUsersModesWhileTheAppsFilesArePrivate) {
  auto src = library_files({"a.jpg"});
  ::chmod(src[0].c_str(), 0644);
  // The mask belongs to the whole process. The old value is put back right after the export and
  // before the first assertion, so that a failure cannot carry the changed mask into later tests.
  const mode_t before = ::umask(022);
  platform::make_new_files_private();
  const fs::path dest = tmp() / "made" / "for" / "you";
  auto r = export_to(src, dest);
  ::umask(before);
  ASSERT_TRUE(r) << r.error().text();
  struct stat sb;
  ASSERT_EQ(::stat((dest / "a.jpg").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  // All three levels were made by this export. Under the mask 022 a new folder gets 0777 less 022,
  // which is 0755.
  for (const fs::path& folder : {dest, dest.parent_path(), dest.parent_path().parent_path()}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(::stat(folder.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0755u);
  }
}

}  // namespace
}  // namespace tessiva
