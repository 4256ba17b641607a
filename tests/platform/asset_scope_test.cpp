// The asset scheme's scope (catalogued items and the thumbnail cache only),
// with the catalogue check the application gives both hosts, and the Range
// header reading they share.
#include "app/platform/asset_scope.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "core/catalog.h"
#include "core/identity.h"
#include "support/catalog_access.h"

namespace fs = std::filesystem;

namespace tessiva::platform {
namespace {

// Lays out a data folder with a thumbnail cache and a catalogue, and a photo folder beside it.
// Only cat.jpg and gone.jpg are catalogued, and gone.jpg is never created on disk, so the tests
// can tell "not allowed" from "allowed but missing".
class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessiva-asset-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The scope compares canonical paths, and the temporary folder may itself lie behind a link on
    // some systems. Without this step, ordinary photos could then be refused as links.
    base_ = fs::canonical(tmpl);
    root_ = base_ / "data";
    fs::create_directories(root_ / "thumbs");
    fs::create_directories(base_ / "photos");
    write(root_ / "thumbs" / "abc.jpg");
    write(base_ / "photos" / "cat.jpg");
    write(base_ / "photos" / "secret.txt");
    // One link sits inside the allowed folder and points out of it; the other stands outside and
    // points to a catalogued photo under a name that is not catalogued. Both must be refused.
    fs::create_symlink(base_ / "photos" / "secret.txt", root_ / "thumbs" / "link.jpg");
    fs::create_symlink(base_ / "photos" / "cat.jpg", base_ / "photos" / "alias.jpg");
    auto cat = core::Catalog::open((root_ / "catalog.db").string());
    ASSERT_TRUE(cat) << cat.error().text();
    for (auto name : {"cat.jpg", "gone.jpg"}) {
      const std::string path = (base_ / "photos" / name).string();
      auto r = core::CatalogAccess::db(*cat).run("INSERT INTO media(id, source, kind, path, filename, bytes) VALUES(?1, 'local', 'image', ?2, ?3, 5)",
                             core::item_id_for_path(path), path, std::string(name));
      ASSERT_TRUE(r) << r.error().text();
    }
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p) { std::ofstream(p) << "bytes"; }
  // Builds the catalogue check anew for each call, from the path alone, so a test may delete the
  // catalogue between two calls.
  AssetDecision check(const std::string& path) const {
    return check_asset_path(root_.string(), app::catalogued_path_check(root_ / "catalog.db"), path);
  }

  fs::path base_, root_;
};

// NotFound is kept for catalogued items whose file is gone. Any other path outside the scope is
// Forbidden whether it exists, like secret.txt, or not, like /nonexistent/x.jpg, so the answer
// does not reveal which files are there.
TEST_F(AssetScope, OnlyCataloguedItemsAndThumbnails) {
  struct Case {
    std::string name;
    std::string path;
    AssetAccess want;
  } cases[] = {
      {"thumbnail", (root_ / "thumbs" / "abc.jpg").string(), AssetAccess::Allowed},
      {"catalogued photo", (base_ / "photos" / "cat.jpg").string(), AssetAccess::Allowed},
      {"catalogued but gone", (base_ / "photos" / "gone.jpg").string(), AssetAccess::NotFound},
      {"file beside a catalogued one", (base_ / "photos" / "secret.txt").string(), AssetAccess::Forbidden},
      {"the catalog itself", (root_ / "catalog.db").string(), AssetAccess::Forbidden},
      {"link out of thumbs", (root_ / "thumbs" / "link.jpg").string(), AssetAccess::Forbidden},
      {"link to a catalogued photo", (base_ / "photos" / "alias.jpg").string(), AssetAccess::Forbidden},
      {"dot-dot out of thumbs", (root_ / "thumbs" / ".." / "catalog.db").string(), AssetAccess::Forbidden},
      {"thumbs folder itself", (root_ / "thumbs").string(), AssetAccess::Forbidden},
      {"relative path", "photos/cat.jpg", AssetAccess::Forbidden},
      {"empty", "", AssetAccess::Forbidden},
      {"system file", "/etc/passwd", AssetAccess::Forbidden},
      {"missing, not catalogued", "/nonexistent/x.jpg", AssetAccess::Forbidden},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = check(c.path);
    EXPECT_EQ(d.access, c.want);
    if (c.want == AssetAccess::Allowed) {
      // An allowed decision carries the canonical path, the one that was actually checked.
      EXPECT_EQ(d.path, fs::canonical(c.path).string());
    }
  }
}

TEST_F(AssetScope, NoCatalogAdmitsOnlyThumbnails) {
  const std::string photo = (base_ / "photos" / "cat.jpg").string(), thumb = (root_ / "thumbs" / "abc.jpg").string();
  // Without a check no item is admitted.
  EXPECT_EQ(check_asset_path(root_.string(), nullptr, photo).access, AssetAccess::Forbidden);
  EXPECT_EQ(check_asset_path(root_.string(), nullptr, thumb).access, AssetAccess::Allowed);
  // With the file gone the check can confirm no item, so the photo turns from allowed to forbidden
  // while thumbnails, which do not depend on it, still pass.
  fs::remove(root_ / "catalog.db");
  EXPECT_EQ(check(photo).access, AssetAccess::Forbidden);
  EXPECT_EQ(check(thumb).access, AssetAccess::Allowed);
  EXPECT_FALSE(fs::exists(root_ / "catalog.db"));  // looking never creates it
}

TEST_F(AssetScope, AsksTheCheckOnlyForTheRequestedCanonicalPath) {
  std::vector<std::string> asked;
  // This check says yes to everything and notes what it was asked, so a refusal below can only
  // come from the path rules themselves.
  IsCataloguedFn yes = [&](const std::string& p) {
    asked.push_back(p);
    return true;
  };
  const std::string alias = (base_ / "photos" / "alias.jpg").string();
  EXPECT_EQ(check_asset_path(root_.string(), yes, alias).access, AssetAccess::Forbidden);
  EXPECT_EQ(check_asset_path(root_.string(), yes, (root_ / "thumbs" / "abc.jpg").string()).access,
            AssetAccess::Allowed);
  EXPECT_TRUE(asked.empty());  // a link is refused before asking; thumbnails need no catalog
  const std::string gone = (base_ / "photos" / "gone.jpg").string();
  EXPECT_EQ(check_asset_path(root_.string(), yes, gone).access, AssetAccess::NotFound);
  // Asked exactly once and with the requested path; the NotFound above then comes from the disk,
  // as the check had agreed.
  EXPECT_EQ(asked, std::vector<std::string>{gone});
}

// Both ends of a range are inclusive, so the last byte of 1000 is 999. An end past the file is cut
// to it, and "-100" means the last 100 bytes, 900 to 999. A range that starts at or past the end,
// or asks for zero bytes, is Unsatisfiable. Malformed, reversed or multiple ranges are ignored and
// give the Whole file, and so does the twenty-digit start, which does not fit in 64 bits.
TEST(ByteRange, Parse) {
  using K = ByteRange::Kind;
  struct Case {
    const char* header;
    uint64_t size;
    K kind;
    uint64_t first, last;
  } cases[] = {
      {"", 1000, K::Whole, 0, 0},
      {"bytes=0-", 1000, K::Partial, 0, 999},
      {"bytes=100-199", 1000, K::Partial, 100, 199},
      {"bytes=900-5000", 1000, K::Partial, 900, 999},
      {"bytes=-100", 1000, K::Partial, 900, 999},
      {"bytes=-5000", 1000, K::Partial, 0, 999},
      {"bytes=999-999", 1000, K::Partial, 999, 999},
      {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=200-100", 1000, K::Whole, 0, 0},
      {"bytes=0-1,5-6", 1000, K::Whole, 0, 0},
      {"items=0-1", 1000, K::Whole, 0, 0},
      {"bytes=a-b", 1000, K::Whole, 0, 0},
      {"bytes=-", 1000, K::Whole, 0, 0},
      {"bytes=99999999999999999999-", 1000, K::Whole, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = parse_byte_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    // The bounds are compared for Partial alone; the zeros in the other rows are fillers.
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

// The extension is matched without regard to case. The dot in "/a.d/noext" belongs to a folder and
// must not count as one, and unknown or absent extensions fall back to the generic binary type.
TEST(MediaType, ByExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/a/b.JPG", "image/jpeg"}, {"/a/b.mp4", "video/mp4"}, {"/a/b.mov", "video/quicktime"},
               {"/a/b.m4a", "audio/mp4"},  {"/a.d/noext", "application/octet-stream"},
               {"/a/b.exe", "application/octet-stream"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_type_for(c.path), c.want);
  }
}

}  // namespace
}  // namespace tessiva::platform
