// The data root is private to its user: made so at first start, repaired when
// an earlier version left it open, while exports keep the user's usual modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace tessiva {
namespace {

namespace fs = std::filesystem;
using testing::ServeProcess;
using testing::TempDir;

fs::path data_root_of(const fs::path& xdg) { return xdg / "com.quarrow.trovenix" / "Trovenix"; }

mode_t mode_of(const fs::path& p) {
  struct stat sb;
  if (::lstat(p.c_str(), &sb) != 0) return 07777;
  return sb.st_mode & 07777;
}

TEST(PrivateDataRoot, FirstStartMakesEverythingPrivate) {
  TempDir xdg;
  {
    ServeProcess host(xdg.path());
    ASSERT_TRUE(host.ok());
  }
  const fs::path root = data_root_of(xdg.path());
  for (const fs::path& folder : {root.parent_path(), root, root / "logs", root / "thumbs"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(mode_of(folder), 0700);
  }
  for (const fs::path& file : {root / "catalog.db", root / "logs" / "tessiva.log"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode_of(file) & 077, 0);
  }
}

TEST(PrivateDataRoot, AnOpenRootFromAnEarlierVersionIsRepaired) {
  TempDir xdg;
  const fs::path root = data_root_of(xdg.path());
  fs::create_directories(root / "thumbs" / "ab");
  std::ofstream(root / "thumbs" / "ab" / "old.jpg") << "x";
  ::chmod(root.parent_path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "thumbs").c_str(), 0775);
  ::chmod((root / "thumbs" / "ab").c_str(), 0755);
  ::chmod((root / "thumbs" / "ab" / "old.jpg").c_str(), 0644);
  // A link in the tree is left alone, and so is what it points at.
  std::ofstream(xdg.path() / "outside.txt") << "y";
  ::chmod((xdg.path() / "outside.txt").c_str(), 0644);
  fs::create_symlink(xdg.path() / "outside.txt", root / "link");
  {
    ServeProcess host(xdg.path());
    ASSERT_TRUE(host.ok());
  }
  EXPECT_EQ(mode_of(root.parent_path()), 0700);
  EXPECT_EQ(mode_of(root), 0700);
  EXPECT_EQ(mode_of(root / "thumbs"), 0700);
  EXPECT_EQ(mode_of(root / "thumbs" / "ab"), 0700);
  EXPECT_EQ(mode_of(root / "thumbs" / "ab" / "old.jpg"), 0600);
  EXPECT_EQ(mode_of(xdg.path() / "outside.txt"), 0644);
}

}  // namespace
}  // namespace tessiva
