// The share-service key: kept only in protected form, answered to the page
// masked, never written in clear to the catalog or the log; and the data
// protection underneath it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/base/applog.h"
#include "app/platform/data_protection.h"
#include "app/share/share_key.h"
#include "support/share.h"

namespace tessiva::testing {
namespace {

using json = nlohmann::json;
namespace share = app::share;

// Fixture that runs the key commands against the catalog of ShareTest and gives each test a log
// under tmp(), so that a test can look at the answer, the stored value, the key file and the log
// of one and the same save.
class ShareKey : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    app::applog::init(log_path());
  }
  fs::path log_path() const { return tmp() / "tessiva.log"; }
  fs::path key_file() { return share::share_key_file(st().data_root); }
  // An absent entry and a failed read both come back as nullopt, but a failed read also fails the
  // test through EXPECT_TRUE, so nullopt in a passing test means nothing was stored.
  std::optional<std::string> stored() {
    auto v = cat().get_meta(share::META_SHARE_KEY);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  // Every byte the catalog and the log hold on disk.
  std::string everything_on_disk() {
    // The suffixes are those of SQLite's side files. A fresh write can sit in the -wal file before
    // it reaches the main one, so a search of the main file alone could miss a key written in
    // clear.
    std::string all = read_file(log_path());
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) all += read_file(st().db_path.string() + suffix);
    return all;
  }
};

TEST_F(ShareKey, SavedProtectedAndAnsweredMasked) {
  const std::string key = "sk-live-0123456789abcdef";
  EXPECT_EQ(ok("easysend_key", "{}"), "");  // never set
  EXPECT_EQ(ok("set_easysend_key", json({{"key", "  " + key + "\n"}}).dump()), json());
  EXPECT_EQ(ok("easysend_key", "{}"), "\u2022\u2022\u2022\u2022cdef");

  const auto value = stored();
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->starts_with("enc1:")) << *value;
  // The key reads back whole (without its blanks) for the share itself.
  auto read = share::read_share_key(cat(), key_file());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, key);

  // Finding this line first proves that the log is really being written and read, which gives the
  // search for the clear key below its worth.
  EXPECT_NE(read_file(log_path()).find("share: EasySend key saved"), std::string::npos);
  EXPECT_EQ(everything_on_disk().find(key), std::string::npos) << "the key is on disk in clear";
  struct stat sb;
  ASSERT_EQ(::stat(key_file().c_str(), &sb), 0);
  // The mask keeps only the permission bits: the owner may read and write the key file, nobody
  // else may do anything.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(sb.st_size, 32);
}

// A key of blanks is trimmed to nothing and stored as empty text, without the enc1: prefix. The
// entry stays, so reading gives "" rather than nullopt, which tells a cleared key from one that
// was never set or cannot be opened.
TEST_F(ShareKey, ClearedKeyIsTheEmptyText) {
  ASSERT_TRUE(run("set_easysend_key", R"({"key":"abcdefghijkl"})"));
  EXPECT_EQ(ok("set_easysend_key", R"({"key":" \t "})"), json());
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(ok("easysend_key", "{}"), "");
  auto read = share::read_share_key(cat(), key_file());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional<std::string>(""));
  EXPECT_NE(read_file(log_path()).find("share: EasySend key cleared"), std::string::npos);
}

TEST_F(ShareKey, PlainValueOfAnOlderCatalogIsReadAndProtected) {
  const std::string key = "legacy-plain-key-42";
  ASSERT_TRUE(cat().set_meta(share::META_SHARE_KEY, key));
  // Asking for the masked key is what rewrites the plain value, so this call has to come before
  // stored() is checked.
  EXPECT_EQ(ok("easysend_key", "{}"), "\u2022\u2022\u2022\u2022y-42");
  const auto value = stored();
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->starts_with("enc1:")) << *value;
  auto read = share::read_share_key(cat(), key_file());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, key);
}

TEST_F(ShareKey, AProtectedValueThatCannotBeOpenedCountsAsNoKey) {
  ASSERT_TRUE(run("set_easysend_key", R"({"key":"abcdefghijkl"})"));
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // The cases run in this order on one catalog and their damage adds up: the second writes a
  // 32-byte key file where the first removed it, and the last two replace the stored value itself.
  const Case cases[] = {
      {"the key file is gone", [&] { fs::remove(key_file()); }},
      {"another key", [&] { write_file(key_file(), std::string(32, 'k')); }},
      {"changed bytes",
       [&] { ASSERT_TRUE(cat().set_meta(share::META_SHARE_KEY, "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")); }},
      {"not base64", [&] { ASSERT_TRUE(cat().set_meta(share::META_SHARE_KEY, "enc1:***")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_EQ(ok("easysend_key", "{}"), "");
    auto read = share::read_share_key(cat(), key_file());
    ASSERT_TRUE(read);
    // The read succeeds with no key instead of failing, so a damaged value looks to the caller
    // like a key that was never set.
    EXPECT_EQ(*read, std::nullopt);
  }
}

TEST_F(ShareKey, NoLogLineWhenTheCatalogCannotBeOpened) {
  // A folder cannot be opened as a database, so the save fails before anything is stored and the
  // log must hold no "saved" line. Reading then fails with the same text.
  st().db_path = tmp();  // a folder
  const std::string e = err("set_easysend_key", R"({"key":"abc"})");
  EXPECT_FALSE(e.empty());
  EXPECT_EQ(read_file(log_path()), "");
  EXPECT_EQ(err("easysend_key", "{}"), e);
}

TEST(ShareKeyMask, ShowsAtMostTheLastFourOfALongKey) {
  const std::string mask = share::KEY_MASK;
  struct Case {
    std::optional<std::string> key;
    std::string want;
  };
  // Eight characters still give only the mask; from nine on the last four are added. The last case
  // counts characters, not bytes: its four final letters take eight bytes in UTF-8, and a cut by
  // bytes would show two of them.
  const Case cases[] = {
      {std::nullopt, ""},
      {std::string(""), ""},
      {std::string("abc"), mask},
      {std::string("abcdefgh"), mask},
      {std::string("abcdefghi"), mask + "fghi"},
      {std::string("sch\u00fcssel-\u00e4\u00f6\u00fc\u00df"), mask + "\u00e4\u00f6\u00fc\u00df"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("<none>"));
    EXPECT_EQ(share::masked_key(c.key), c.want);
  }
}

TEST(DataProtection, SealsForOnePurposeAndDetectsChanges) {
  TempDir dir;
  const fs::path key = dir.path() / "protection.key";
  auto sealed = platform::protect_data(key, "secret", "purpose-a");
  ASSERT_TRUE(sealed) << sealed.error().text();
  // Sealing adds 28 bytes to the six of "secret", 34 in all.
  EXPECT_EQ(sealed->size(), 12u + 6u + 16u);
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  EXPECT_EQ(platform::unprotect_data(key, *sealed, "purpose-a").value(), "secret");
  // Two seals of one secret differ (fresh nonces) and both open.
  auto again = platform::protect_data(key, "secret", "purpose-a");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(platform::unprotect_data(key, *again, "purpose-a").value(), "secret");

  // The purpose is bound into the seal, so the right key with another purpose opens nothing.
  EXPECT_FALSE(platform::unprotect_data(key, *sealed, "purpose-b"));
  std::string flipped = *sealed;
  // One changed bit must make the whole value fail to open, not yield altered text.
  flipped[14] ^= 1;
  auto bad = platform::unprotect_data(key, flipped, "purpose-a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the protected value cannot be opened");
  EXPECT_FALSE(platform::unprotect_data(key, sealed->substr(0, 20), "purpose-a"));
  EXPECT_FALSE(platform::unprotect_data(dir.path() / "missing.key", *sealed, "purpose-a"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing.key"));  // opening never makes a key
}

TEST(DataProtection, FirstUsersAgreeOnOneKey) {
  TempDir dir;
  const fs::path key = dir.path() / "sub" / "protection.key";
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. A failed seal leaves its element empty, and the loop below then fails on it.
  std::vector<std::string> sealed(8);
  {
    // The inner block ends the jthreads' life, which joins them; every element is therefore final
    // before it is read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < sealed.size(); ++i) {
      threads.emplace_back([&, i] {
        // Neither the key nor its folder "sub" exists yet, so the threads race to create both.
        // Were two of them to seal with different keys, only one key would survive in the file and
        // the other's value would not open.
        auto s = platform::protect_data(key, "s" + std::to_string(i), "p");
        if (s) sealed[i] = *s;
      });
    }
  }
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto plain = platform::unprotect_data(key, sealed[i], "p");
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(*plain, "s" + std::to_string(i));
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(key.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary key left behind
}

}  // namespace
}  // namespace tessiva::testing
