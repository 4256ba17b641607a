// The scan counts and the outdated-item commands, run as the page runs them,
// against libraries holding items in every state that matters to them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "core/catalog.h"
#include "support/temp_dir.h"
#include "support/catalog_access.h"

namespace tessiva {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hex_id(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

// One item as the enrichment run and the face scans may have left it.
struct Item {
  const char* name;
  core::MediaKind kind;
  const char* status;  // pending, done or error
  int64_t pipeline_version;
  int64_t attempts;
  int faces_scanned;
  std::vector<std::optional<double>> face_times;  // one face row each; a time marks a video sighting
  // Whether each count should include it.
  bool unscanned_image;
  bool unscanned_video;
  bool outdated;
};

using K = core::MediaKind;
const std::optional<double> PHOTO = std::nullopt;

const std::vector<Item>& items() {
  static const std::vector<Item> v = {
      {"photo done, current, not scanned", K::Image, "done", 4, 0, 0, {}, true, false, false},
      {"photo done, current, scanned", K::Image, "done", 4, 0, 1, {PHOTO}, false, false, false},
      {"photo done before versions were kept", K::Image, "done", 0, 0, 0, {}, true, false, true},
      {"photo done by version 3, scanned", K::Image, "done", 3, 0, 1, {}, false, false, true},
      {"photo done by a newer version", K::Image, "done", 5, 0, 1, {}, false, false, false},
      {"photo pending, never scanned", K::Image, "pending", 0, 0, 0, {}, false, false, false},
      {"photo pending after 2 failures", K::Image, "pending", 0, 2, 0, {}, false, false, false},
      {"photo in error, no attempt counted", K::Image, "error", 0, 0, 0, {}, false, false, true},
      {"photo in error, attempts 2", K::Image, "error", 4, 2, 0, {}, false, false, true},
      {"photo in error, attempts 3", K::Image, "error", 0, 3, 0, {}, false, false, false},
      {"photo in error, attempts 7", K::Image, "error", 0, 7, 1, {}, false, false, false},
      {"photo with a timed face row", K::Image, "done", 4, 0, 0, {12.5}, true, false, false},
      {"video pending, no faces", K::Video, "pending", 0, 0, 0, {}, false, true, false},
      {"video done, only untimed faces", K::Video, "done", 4, 0, 1, {PHOTO, PHOTO}, false, true, false},
      {"video in error with one sighting", K::Video, "error", 0, 3, 0, {PHOTO, 12.5}, false, false, false},
      {"video done by version 2, sighting at 0 s", K::Video, "done", 2, 0, 0, {0.0}, false, false, true},
      {"audio done before versions were kept", K::Audio, "done", 0, 0, 0, {}, false, false, true},
      {"audio in error, attempts 1", K::Audio, "error", 4, 1, 0, {}, false, false, true},
  };
  return v;
}

constexpr int64_t OLD_TIME = 1000;

class PeopleCountsTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh("data"); }

  // A new, empty library in its own data root under the test's folder.
  void fresh(const std::string& root) {
    cat_.reset();
    state_ = app::make_app_state(dir_.path() / root, app::AppHandle{});
    fs::create_directories(state_->db_path.parent_path());
    auto cat = core::Catalog::open(state_->db_path.string());
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
  }

  core::Catalog& cat() { return *cat_; }
  app::AppState& st() { return *state_; }

  // Stores `it` as item number n with a description, an error text when it
  // failed, and an old update time.
  void add(int n, const Item& it) {
    core::MediaFile f;
    f.id = hex_id(n);
    f.kind = it.kind;
    f.path = "/lib/file" + std::to_string(n);
    f.filename = "file" + std::to_string(n);
    auto ins = cat().insert_media(f, OLD_TIME);
    ASSERT_TRUE(ins && *ins) << (ins ? "not inserted" : ins.error().text());
    const std::optional<std::string> error =
        std::string(it.status) == "error" ? std::optional<std::string>("decode failed") : std::nullopt;
    auto r = core::CatalogAccess::db(cat()).run(
        "UPDATE media SET status = ?1, pipeline_version = ?2, attempts = ?3, faces_scanned = ?4, "
        "error = ?5, description = 'a red boat', updated_unix = ?6 WHERE id = ?7",
        std::string_view(it.status), it.pipeline_version, it.attempts, int64_t{it.faces_scanned}, error, OLD_TIME,
        std::string_view(f.id));
    ASSERT_TRUE(r) << r.error().text();
    int k = 0;
    for (const auto& t : it.face_times) {
      core::FaceRow face;
      face.id = hex_id(n * 100 + ++k);
      face.item_id = f.id;
      face.w = face.h = 80;
      face.vec = {1, 0};
      face.ts_secs = t;
      auto p = cat().put_face(face);
      ASSERT_TRUE(p) << p.error().text();
    }
  }

  // The reply text of a command that must succeed.
  std::string reply(std::string_view command, std::string_view payload = "{}") {
    auto r = app::run_command(st(), command, payload);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().text());
    return r ? r->text : std::string("<error>");
  }
  std::string error(std::string_view command) {
    auto r = app::run_command(st(), command, "{}");
    EXPECT_FALSE(r) << command << " replied " << (r ? r->text : "");
    return r ? std::string() : r.error().text();
  }

  struct Stored {
    std::string status;
    std::optional<std::string> error, description;
    int64_t attempts = 0, pipeline_version = 0, updated_unix = 0;
  };
  Stored stored(int n) {
    Stored s;
    auto q = core::CatalogAccess::db(cat()).prepare(
        "SELECT status, error, description, attempts, pipeline_version, updated_unix FROM media WHERE id = ?1");
    EXPECT_TRUE(q);
    if (!q) return s;
    EXPECT_TRUE(q->bind(1, std::string_view(hex_id(n))));
    auto has = q->step();
    EXPECT_TRUE(has && *has);
    if (!has || !*has) return s;
    s.status = *q->text(0);
    s.error = *q->opt_text(1);
    s.description = *q->opt_text(2);
    s.attempts = *q->int64(3);
    s.pipeline_version = *q->int64(4);
    s.updated_unix = *q->int64(5);
    return s;
  }

  TempDir dir_;
  std::shared_ptr<app::AppState> state_;
  std::optional<core::Catalog> cat_;
};

const char* const COUNTS[] = {"unscanned_image_count", "unscanned_video_count", "outdated_count"};

TEST_F(PeopleCountsTest, EmptyLibraryAnswersZero) {
  for (const char* c : COUNTS) EXPECT_EQ(reply(c), "0") << c;
  EXPECT_EQ(reply("rerun_outdated"), "0");
}

TEST_F(PeopleCountsTest, NoArgumentsNeeded) {
  add(1, items()[0]);
  // An empty object, extra keys and a null payload all reach the command.
  for (const char* payload : {"{}", R"({"limit":3})", "null"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(reply("unscanned_image_count", payload), "1");
    EXPECT_EQ(reply("outdated_count", payload), "0");
  }
}

// Each state alone in a library: which counts take it in, and what re-running
// does to it.
TEST_F(PeopleCountsTest, EachItemAlone) {
  int n = 0;
  for (const auto& it : items()) {
    SCOPED_TRACE(it.name);
    fresh("case" + std::to_string(++n));
    add(1, it);
    if (HasFatalFailure()) return;
    EXPECT_EQ(reply("unscanned_image_count"), it.unscanned_image ? "1" : "0");
    EXPECT_EQ(reply("unscanned_video_count"), it.unscanned_video ? "1" : "0");
    EXPECT_EQ(reply("outdated_count"), it.outdated ? "1" : "0");

    const auto before = stored(1);
    const int64_t start = now_unix();
    EXPECT_EQ(reply("rerun_outdated"), it.outdated ? "1" : "0");
    const auto after = stored(1);
    // Only status, error and the update time change; the texts, the attempt
    // count and the version stay until the item is understood again.
    EXPECT_EQ(after.description, before.description);
    EXPECT_EQ(after.attempts, before.attempts);
    EXPECT_EQ(after.pipeline_version, before.pipeline_version);
    if (it.outdated) {
      EXPECT_EQ(after.status, "pending");
      EXPECT_EQ(after.error, std::nullopt);
      EXPECT_GE(after.updated_unix, start);
      EXPECT_LE(after.updated_unix, now_unix());
    } else {
      EXPECT_EQ(after.status, before.status);
      EXPECT_EQ(after.error, before.error);
      EXPECT_EQ(after.updated_unix, OLD_TIME);
    }
    EXPECT_EQ(reply("outdated_count"), "0");
    // Re-queueing is no face scan: a photo it put back is not counted as
    // unscanned while pending, and videos are counted as before.
    EXPECT_EQ(reply("unscanned_image_count"), it.unscanned_image && !it.outdated ? "1" : "0");
    EXPECT_EQ(reply("unscanned_video_count"), it.unscanned_video ? "1" : "0");
  }
}

TEST_F(PeopleCountsTest, WholeLibrary) {
  int images = 0, videos = 0, outdated = 0;
  for (size_t i = 0; i < items().size(); ++i) {
    add(static_cast<int>(i) + 1, items()[i]);
    images += items()[i].unscanned_image;
    videos += items()[i].unscanned_video;
    outdated += items()[i].outdated;
  }
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(images, 3);
  ASSERT_EQ(videos, 2);
  ASSERT_EQ(outdated, 7);
  EXPECT_EQ(reply("unscanned_image_count"), "3");
  EXPECT_EQ(reply("unscanned_video_count"), "2");
  EXPECT_EQ(reply("outdated_count"), "7");
  EXPECT_EQ(reply("rerun_outdated"), "7");
  EXPECT_EQ(reply("outdated_count"), "0");
  EXPECT_EQ(reply("rerun_outdated"), "0");
  // Items that used up their attempts still wait for the user.
  for (size_t i = 0; i < items().size(); ++i) {
    if (items()[i].attempts >= 3 && std::string(items()[i].status) == "error") {
      SCOPED_TRACE(items()[i].name);
      EXPECT_EQ(stored(static_cast<int>(i) + 1).status, "error");
    }
  }

  // An item understood again by the current pipeline leaves the count.
  ASSERT_TRUE(core::CatalogAccess::db(cat()).run("UPDATE media SET status = 'done', pipeline_version = 4 WHERE id = ?1",
                                                 std::string_view(hex_id(3))));
  EXPECT_EQ(reply("outdated_count"), "0");
  ASSERT_TRUE(core::CatalogAccess::db(cat()).run("UPDATE media SET status = 'done', pipeline_version = 3 WHERE id = ?1",
                                                 std::string_view(hex_id(3))));
  EXPECT_EQ(reply("outdated_count"), "1");
}

TEST_F(PeopleCountsTest, CatalogFailuresAreTheReply) {
  add(1, items()[2]);
  ASSERT_FALSE(HasFatalFailure());
  // A failing update is reported, never answered as a count.
  ASSERT_TRUE(
      core::CatalogAccess::db(cat()).exec("CREATE TRIGGER no_requeue BEFORE UPDATE OF status ON media "
                                          "BEGIN SELECT RAISE(ABORT, 'catalog is read-only today'); END"));
  EXPECT_EQ(error("rerun_outdated"), "sqlite: catalog is read-only today");
  EXPECT_EQ(reply("outdated_count"), "1");

  // A catalog that cannot be opened.
  st().db_path = dir_.path() / "no-such-folder" / "catalog.db";
  for (const char* c : {"unscanned_image_count", "unscanned_video_count", "outdated_count", "rerun_outdated"}) {
    SCOPED_TRACE(c);
    const std::string e = error(c);
    EXPECT_TRUE(e.starts_with("sqlite: ") || e.starts_with("io: ")) << e;
  }
}

}  // namespace
}  // namespace tessiva
