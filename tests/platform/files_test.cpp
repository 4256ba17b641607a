// Opening a library file for reading: only the regular file standing at the
// path is read, never what a link or other thing put there leads to.
#include "app/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tessiva::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(OpenCataloguedFile, OnlyTheRegularFileAtThePath) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path photo = dir / "photo.jpg";
  const fs::path secret = dir / "secret.txt";
  testing::write_file(photo, "photo bytes");
  testing::write_file(secret, "private bytes");
  fs::create_symlink(secret, dir / "link.jpg");
  fs::create_symlink(dir / "nowhere", dir / "dangling.jpg");
  fs::create_directories(dir / "folder.jpg");
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);

  auto opened = open_catalogued_file(photo.string());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->size_bytes, 11u);
  EXPECT_EQ(read_all(raw_fd(opened->fd)), "photo bytes");

  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  };
  const Case refused[] = {
      {"a link to a private file", dir / "link.jpg", "Too many levels of symbolic links (os error 40)"},
      {"a dangling link", dir / "dangling.jpg", "Too many levels of symbolic links (os error 40)"},
      {"a folder", dir / "folder.jpg", "not a regular file: " + (dir / "folder.jpg").string()},
      // Refused at once rather than waiting for a writer.
      {"a FIFO", dir / "fifo.jpg", "not a regular file: " + (dir / "fifo.jpg").string()},
      {"nothing there", dir / "gone.jpg", "No such file or directory (os error 2)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = open_catalogued_file(c.path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tessiva::platform
