// The loopback host killed with SIGKILL in the middle of an enrichment run:
// the catalog opens again, no item is half-written (a description without its
// full-text row or the reverse), and the next run finishes the rest.
#include <signal.h>
#include <sys/wait.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/catalog.h"
#include "support/library.h"
#include "support/models.h"
#include "support/media.h"
#include "support/scoped_env.h"
#include "support/serve_process.h"
#include "support/standins.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int PHOTOS = 30;
constexpr const char* CAPTION = "DESCRIPTION: A lighthouse on a rocky shore. TEXT: none";

class EnrichCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_root_ = xdg_.path() / "com.quarrow.trovenix" / "Trovenix";
    testing::place_placeholder_models(data_root_ / "models");
    const fs::path first = media_.path() / "shore" / "p000.jpg";
    fs::create_directories(first.parent_path());
    testing::run_tool({"convert", "-size", "96x64", "gradient:#335577-#ddeeff", first.string()});
    for (int i = 1; i < PHOTOS; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "p%03d.jpg", i);
      fs::copy_file(first, first.parent_path() / name);
    }
  }

  // The host finds the llama-server stand-in on its PATH, and inherits the
  // stand-in's settings from this process.
  std::unique_ptr<testing::ServeProcess> start_host() {
    const char* path = std::getenv("PATH");
    env_.set("PATH", std::string(TESSIVA_STANDIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("LLAMA_STANDIN_CHAT_REPLY", CAPTION);
    env_.set("LLAMA_STANDIN_DELAY_MS", "150");  // slow enough that the kill lands mid-run
    env_.set("LLAMA_STANDIN_EMBED_DIM", "64");
    // Every model file is in place; a download attempt must fail at once, locally.
    env_.set("TESSIVA_MODELS_URL", "http://127.0.0.1:9/");
    auto host = std::make_unique<testing::ServeProcess>(xdg_.path());
    env_.restore();
    EXPECT_TRUE(host->ok()) << host->ready_line();
    return host;
  }

  json invoke(const testing::ServeProcess& host, const std::string& command, const json& args) {
    httplib::Client c("127.0.0.1", host.port());
    c.set_read_timeout(120, 0);
    auto res = c.Post(("/ipc/invoke/" + command).c_str(), {{"X-Tessiva-Token", host.token()}}, args.dump(),
                      "application/json");
    if (!res) return json{{"error", "transport failed"}};
    return json::parse(res->body, nullptr, false);
  }

  // Items written done so far, read on a connection of the test's own.
  int64_t done_count() {
    auto cat = core::Catalog::open((data_root_ / "catalog.db").string());
    if (!cat) return -1;
    auto s = cat->stats();
    return s ? s->done : -1;
  }

  bool wait_done_at_least(int64_t n, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (done_count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The item's full-text row is the one its row makes, and only a done item
  // carries a description.
  static void check_whole_item(core::Catalog& cat, const core::MediaRow& r) {
    SCOPED_TRACE(r.filename);
    const bool is_done = r.status == core::MediaStatus::Done;
    EXPECT_EQ(r.description.has_value(), is_done);
    if (is_done) {
      EXPECT_EQ(r.description, "A lighthouse on a rocky shore.");
    }
    auto want = cat.item_search_text(r.id);
    ASSERT_TRUE(want && *want);
    auto st = core::CatalogAccess::db(cat).prepare("SELECT body FROM media_fts WHERE id = ?1");
    ASSERT_TRUE(st && st->bind(1, r.id));
    auto has = st->step();
    ASSERT_TRUE(has && *has) << "no full-text row";
    auto body = st->text(0);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, **want);
  }

  // Checks every item; the number of done items.
  int64_t check_whole_items() {
    auto cat = core::Catalog::open((data_root_ / "catalog.db").string());
    EXPECT_TRUE(cat) << cat.error().text();
    if (!cat) return -1;
    auto rows = cat->list_media(std::nullopt, false, 0, -1);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return -1;
    EXPECT_EQ(rows->size(), static_cast<size_t>(PHOTOS));
    int64_t done = 0;
    for (const auto& r : *rows) {
      done += r.status == core::MediaStatus::Done;
      check_whole_item(*cat, r);
    }
    return done;
  }

  testing::ScopedEnv env_;
  testing::TempDir xdg_, media_;
  fs::path data_root_;
};

TEST_F(EnrichCrashTest, AKilledRunLeavesWholeItemsAndTheNextRunFinishes) {
  {
    auto host = start_host();
    ASSERT_TRUE(host->ok());
    ASSERT_TRUE(invoke(*host, "index_folder", {{"path", (media_.path() / "shore").string()}}).contains("ok"));
    ASSERT_EQ(invoke(*host, "start_enrichment", json::object()), json({{"ok", nullptr}}));
    ASSERT_TRUE(wait_done_at_least(5, std::chrono::seconds(60)));
    ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
    host->stop();  // reaps the killed process
  }
  const int64_t done_before = check_whole_items();
  EXPECT_GE(done_before, 5);
  EXPECT_LT(done_before, PHOTOS) << "the run ended before the kill; nothing was tested";

  auto host = start_host();
  ASSERT_TRUE(host->ok());
  ASSERT_EQ(invoke(*host, "start_enrichment", json::object()), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_done_at_least(PHOTOS, std::chrono::seconds(60)));
  EXPECT_EQ(check_whole_items(), PHOTOS);
}

}  // namespace
}  // namespace tessiva
