// The folder walk and the per-file rule, on small trees built in a temp folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "core/identity.h"

using namespace tessiva::core;
using tessiva::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The parent folders are made first, so a test can name a deep path in one call. The content is
// only the letter x, so whatever kind a test expects for such a file has to come from its name.
// With the default size the file is empty and still counts as a file.
void write_file(const std::string& path, size_t size = 0) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << std::string(size, 'x');
}

// Access and modification time get the same value. nsec counts forward from sec, also below zero:
// sec -1 with nsec 500000000 is half a second before the epoch. A failing ASSERT here returns from
// this helper only, not from the calling test.
void set_mtime(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Records by file name; every record's id must be the id of its path.
std::map<std::string, MediaFile> by_name(const std::vector<MediaFile>& files) {
  std::map<std::string, MediaFile> out;
  for (const auto& f : files) {
    EXPECT_EQ(f.id, item_id_for_path(f.path)) << f.path;
    EXPECT_EQ(f.source, MediaSource::Local);
    // emplace reports false when the name is already in the map, so a tree checked through this
    // helper must not use one file name in two folders.
    EXPECT_TRUE(out.emplace(f.filename, f).second) << "twice: " << f.filename;
  }
  return out;
}

std::vector<MediaFile> scan(const std::string& root) {
  auto r = scan_folder(root);
  EXPECT_TRUE(r);
  // A failed scan is recorded by the EXPECT above and then turned into an empty list, so callers
  // may index or count without looking at an error value.
  return r ? *r : std::vector<MediaFile>{};
}

}  // namespace

TEST(ScanFolder, FindsMediaFilesByNameAndSkipsTheRest) {
  TempDir dir;
  std::string root = dir / "lib";
  // lib does not exist yet and canonical throws on a missing path, so the temp folder is resolved
  // and the rest appended. Records hold resolved paths, and comparing with the plain root would
  // fail where the temp folder itself lies behind a link.
  std::string canon = fs::canonical(dir.path()).string() + "/lib";
  write_file(root + "/photo.JPG", 5);
  // A name that is nothing but a dot and an extension is not expected below, while ..jpg is: there
  // the last dot has a character before it.
  write_file(root + "/.jpg");
  write_file(root + "/jpg");
  write_file(root + "/notes.txt");
  write_file(root + "/photo.");
  write_file(root + "/..jpg");
  write_file(root + "/.hidden.png");
  write_file(root + "/a.b.mp4");
  // On POSIX a backslash is an ordinary character in a file name, so it must come back unchanged
  // and not as a folder separator.
  write_file(root + "/back\\slash.jpg");
  write_file(root + "/deep/er/still/song.FLAC", 7);
  write_file(root + "/.cache/thumb.webp");
  write_file(root + "/not-media.jpg/inside.mov");  // a folder with a media name
  write_file(root +
             "/bad\xff"
             "name.jpg");
  write_file(root + "/name.jp\xff");
  // A pipe with a media name is not a regular file. A walk that opened it for reading in the
  // ordinary way would also wait for a writer that never comes.
  ASSERT_EQ(mkfifo((root + "/pipe.mp3").c_str(), 0600), 0);

  auto found = by_name(scan(root));
  struct Want {
    std::string filename, rel_path;
    MediaKind kind;
    uint64_t bytes;
  };
  const Want want[] = {
      {"photo.JPG", "photo.JPG", MediaKind::Image, 5},
      {"..jpg", "..jpg", MediaKind::Image, 0},
      {".hidden.png", ".hidden.png", MediaKind::Image, 0},
      {"a.b.mp4", "a.b.mp4", MediaKind::Video, 0},
      {"back\\slash.jpg", "back\\slash.jpg", MediaKind::Image, 0},
      {"song.FLAC", "deep/er/still/song.FLAC", MediaKind::Audio, 7},
      {"thumb.webp", ".cache/thumb.webp", MediaKind::Image, 0},
      {"inside.mov", "not-media.jpg/inside.mov", MediaKind::Video, 0},
      // A name that is not UTF-8 is left out: stored, it would name no file.
  };
  std::vector<std::string> want_names;
  for (const auto& w : want) {
    SCOPED_TRACE(w.filename);
    want_names.push_back(w.filename);
    auto it = found.find(w.filename);
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->second.path, canon + "/" + w.rel_path);
    EXPECT_EQ(it->second.kind, w.kind);
    EXPECT_EQ(it->second.bytes, w.bytes);
  }
  std::vector<std::string> got_names;
  for (auto& [name, f] : found) got_names.push_back(name);
  // The map already hands out its names in string order, so only the wanted list needs sorting.
  // Comparing the complete lists also catches records nobody asked for, which the loop above
  // cannot see.
  std::sort(want_names.begin(), want_names.end());
  EXPECT_EQ(got_names, want_names);
}

TEST(ScanFolder, LinksAreNotFollowedButARootLinkIs) {
  TempDir dir;
  std::string real = dir / "real";
  write_file(real + "/a.jpg");
  write_file(dir / "elsewhere/b.jpg");
  write_file(dir / "elsewhere/c.png");
  // The link's target holds b.jpg and c.png, so a walk that followed it would return more than the
  // single record expected below.
  fs::create_directory_symlink(dir / "elsewhere", real + "/linked-folder");
  fs::create_symlink(dir / "elsewhere/c.png", real + "/linked-file.png");
  fs::create_directory_symlink(real, dir / "root-link");
  std::string canon = fs::canonical(real).string();

  // The same tree through differently spelled roots gives the same records.
  for (const std::string& root : {real, dir / "root-link", real + "/", dir / "elsewhere/../real"}) {
    SCOPED_TRACE(root);
    auto files = scan(root);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, canon + "/a.jpg");
    EXPECT_EQ(files[0].id, item_id_for_path(canon + "/a.jpg"));
  }
}

TEST(ScanFolder, EmptyMissingAndFileRoots) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  write_file(dir / "single.mp4", 3);
  write_file(dir / "single.txt", 3);
  struct Case {
    std::string root;
    size_t want;
  };
  // A missing folder and an empty root are successes with no records, because scan also fails the
  // test on an error result. A root that is itself a file gives one record if its name is a media
  // name, otherwise none.
  const Case cases[] = {
      {dir / "empty", 0}, {dir / "missing", 0}, {"", 0}, {dir / "single.mp4", 1}, {dir / "single.txt", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(scan(c.root).size(), c.want);
  }
}

TEST(ScanFolder, UnreadableFolderIsSkippedAndTheWalkGoesOn) {
  TempDir dir;
  write_file(dir / "lib/a/one.jpg");
  write_file(dir / "lib/locked/two.jpg");
  write_file(dir / "lib/z/three.jpg");
  // The child below may run under another user id, which needs search permission on the temp
  // folder to reach lib at all.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "lib/locked").c_str(), 0), 0);
  // Permissions do not bind the superuser, so then the walk runs in a child
  // that has given up its rights; it reports the names it found.
  std::string names;
  if (geteuid() != 0) {
    for (auto& f : scan(dir / "lib")) names += f.filename + " ";
  } else {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // The group goes first: once the user id is given up, the process no longer has the right to
      // change its group. The codes 2 and 3 tell the parent which step failed.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      std::string out;
      auto files = scan_folder(dir / "lib");
      for (auto& f : *files) out += f.filename + " ";
      if (write(fds[1], out.data(), out.size()) != ssize_t(out.size())) _exit(3);
      // _exit ends the child here without the exit handlers and buffered output it inherited from
      // the test process, and without going on to the rest of the tests.
      _exit(0);
    }
    // The parent must drop its own copy of the write end, or read would never report the end of
    // the data and the loop would hang.
    close(fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) names.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so a child blocked on a full pipe cannot leave both
    // processes waiting for each other.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_NE(names.find("one.jpg"), std::string::npos) << names;
  EXPECT_NE(names.find("three.jpg"), std::string::npos) << names;
  EXPECT_EQ(names.find("two.jpg"), std::string::npos) << names;
}

TEST(ScanFolder, SameTreeTwiceGivesTheSameRecords) {
  TempDir dir;
  for (int i = 0; i < 30; ++i) write_file(dir / ("lib/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".jpg"));
  auto a = scan(dir / "lib");
  auto b = scan(dir / "lib");
  ASSERT_EQ(a.size(), 30u);
  ASSERT_EQ(a.size(), b.size());
  // Records are compared position by position, so the order of the walk has to repeat as well as
  // its content.
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].path, b[i].path);
  }
}

TEST(MediaFileForPath, TimesSizesAndRefusals) {
  TempDir dir;
  struct TimeCase {
    const char* name;
    time_t sec;
    long nsec;
    // nullopt means that the record is still made but carries no modification time. Half a second
    // before the epoch must give this and not 0, which is what dropping the fraction toward zero
    // would yield.
    std::optional<int64_t> want;
  };
  const TimeCase times[] = {
      {"before 1970", -1, 0, std::nullopt},
      {"half a second before 1970", -1, 500000000, std::nullopt},
      {"the epoch", 0, 0, 0},
      {"fractions dropped", 1, 900000000, 1},
      {"recent", 1720000000, 123, 1720000000},
  };
  for (const auto& t : times) {
    SCOPED_TRACE(t.name);
    // The distance from the start of the array is the case's index, so the cases use separate
    // files, t0.mov to t4.mov.
    std::string p = dir / (std::string("t") + std::to_string(&t - times) + ".mov");
    write_file(p, 11);
    // This has to follow the write, which sets the modification time itself.
    set_mtime(p, t.sec, t.nsec);
    auto f = media_file_for_path(p);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->modified_unix, t.want);
    EXPECT_EQ(f->bytes, 11u);
    EXPECT_EQ(f->kind, MediaKind::Video);
    // Creation time is absent only where the file system keeps none.
    if (f->created_unix) {
      EXPECT_GE(*f->created_unix, 0);
    }
  }

  // A link named like a photo is never catalogued, whatever it points at; a
  // link among the folders above a file is resolved.
  write_file(dir / "target/real.jpg");
  fs::create_symlink(dir / "target/real.jpg", dir / "alias.jpg");
  fs::create_symlink("/etc/passwd", dir / "passwd.jpg");
  EXPECT_FALSE(media_file_for_path(dir / "alias.jpg"));
  EXPECT_FALSE(media_file_for_path(dir / "passwd.jpg"));
  fs::create_directory_symlink(dir / "target", dir / "via");
  auto through = media_file_for_path(dir / "via/real.jpg");
  ASSERT_TRUE(through);
  EXPECT_EQ(through->path, fs::canonical(dir / "target/real.jpg").string());

  // A path that is not UTF-8 is told to the skip hook and left out.
  write_file(dir / "bad\xff.jpg");
  std::vector<std::string> skipped;
  EXPECT_FALSE(media_file_for_path(dir / "bad\xff.jpg", [&](const std::string& p) { skipped.push_back(p); }));
  ASSERT_EQ(skipped.size(), 1u);
  // The byte 0xFF cannot occur in UTF-8. The hook gets it replaced by EF BF BD, the encoding of
  // U+FFFD, so the reported path is valid text though it no longer names the file.
  EXPECT_EQ(skipped[0], fs::canonical(dir.path()).string() + "/bad\xEF\xBF\xBD.jpg");

  fs::create_directory(dir / "folder.jpg");
  ASSERT_EQ(mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  fs::create_symlink(dir / "nowhere.jpg", dir / "dangling.jpg");
  for (const std::string& refused :
       {dir / "missing.jpg", dir / "folder.jpg", dir / "fifo.jpg", dir / "dangling.jpg", dir / "alias.txt"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(media_file_for_path(refused));
  }
}
