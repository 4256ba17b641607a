// A damaged catalog found at start, through the real start-up of the loopback
// host: a catalog that held the library and is now empty, and one with
// garbage in its second page. Each is reported to the page with its path,
// every read and write of it is refused, and the file is left byte for byte
// as it was. A sound catalog starts as before and gets its marker.
#include <fstream>
#include <functional>
#include <iterator>

#include "core/db.h"
#include "support/serve.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
using testing::ServeTest;
namespace fs = std::filesystem;

class CatalogDamage : public ServeTest {
 protected:
  fs::path root() const { return xdg.path() / "com.quarrow.trovenix" / "Trovenix"; }
  fs::path db_path() const { return root() / "catalog.db"; }

  static std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Stops the host, folds the write-ahead log into the file and removes it,
  // so the file alone holds the catalog; then damages it and starts again.
  void damage_and_restart(const std::function<void(const fs::path&)>& damage) {
    ASSERT_TRUE(host->stop());
    {
      auto db = core::Db::open(db_path().string());
      ASSERT_TRUE(db) << db.error().text();
      ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;"));
    }
    for (const char* side : {"-wal", "-shm"}) fs::remove(db_path().string() + side);
    damage(db_path());
    before_ = bytes_of(db_path());
    host = std::make_unique<testing::ServeProcess>(xdg.path());
    ASSERT_TRUE(host->ok()) << host->ready_line();
  }

  std::string before_;
};

TEST_F(CatalogDamage, ASoundCatalogStartsAndIsMarked) {
  EXPECT_EQ(invoke_raw("catalog_health", json::object()), R"({"ok":null})");
  EXPECT_TRUE(fs::exists(root() / "catalog.opened"));
  EXPECT_TRUE(invoke("list_media", {{"offset", 0}, {"limit", 10}}).contains("ok"));
}

TEST_F(CatalogDamage, DamageIsReportedAndTheFileLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string want_problem_start;
  };
  const Case cases[] = {
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); },
       "the catalog file is empty (0 bytes), though it held your library before"},
      {"garbage in page 2",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096);
         for (int i = 0; i < 4096; ++i) f.put(static_cast<char>((i * 37 + 11) & 0xff));
       },
       "the catalog failed its integrity check: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A library with something in it, opened once by a sound start.
    ASSERT_TRUE(invoke("create_album", {{"name", "Summer"}}).contains("ok"));
    damage_and_restart(c.damage);

    const json health = invoke("catalog_health", json::object());
    ASSERT_TRUE(health.contains("ok") && health["ok"].is_object()) << health.dump();
    EXPECT_EQ(health["ok"]["problem"].get<std::string>().rfind(c.want_problem_start, 0), 0u) << health.dump();
    EXPECT_EQ(health["ok"]["path"], db_path().string());

    // Reads and writes are refused with the reason; nothing reaches the file.
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"list_media", {{"offset", 0}, {"limit", 10}}},
             {"create_album", {{"name", "Winter"}}},
             {"index_folder", {{"path", media.path().string()}}}}) {
      SCOPED_TRACE(command);
      const json r = invoke(command, args);
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_NE(r["error"].get<std::string>().find("the catalog is damaged and is left untouched: " +
                                                       health["ok"]["problem"].get<std::string>()),
                std::string::npos)
          << r.dump();
    }
    ASSERT_TRUE(host->stop());
    EXPECT_TRUE(fs::exists(db_path()));
    EXPECT_TRUE(bytes_of(db_path()) == before_) << "the damaged file was changed";

    // The next case starts from a new library.
    for (const char* f : {"catalog.db", "catalog.db-wal", "catalog.db-shm", "catalog.opened"}) fs::remove(root() / f);
    host = std::make_unique<testing::ServeProcess>(xdg.path());
    ASSERT_TRUE(host->ok()) << host->ready_line();
  }
}

}  // namespace
}  // namespace tessiva
