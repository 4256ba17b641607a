// The media cache commands through the dispatcher: only catalogued paths are
// served, replies are the cache file's path, and the makers' errors come through.
#include "app/media/cache_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <ctime>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "app/media/thumbs.h"
#include "core/catalog.h"
#include "core/identity.h"
#include "support/media.h"

namespace tessiva::app {
namespace {

using testing::TempDir;

// Runs the media cache commands by name against a real catalog in a temporary folder and compares
// reply or error texts. SetUp stores two files, a real photo and a text file named as a video, and
// leaves a third uncatalogued. Requests therefore fail at different stages: the library lookup,
// the check of the file on disk, or the tool that makes the output. Refusals are also checked for
// leaving the cache folder empty.
class MediaCacheCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = make_app_state(dir_.path().string() + "/data", AppHandle{});
    std::filesystem::create_directories(st_->data_root);
    photo_ = dir_ / "photo.jpg";
    testing::write_ppm(dir_ / "p.ppm", 4, 2, std::vector<testing::Rgb>(8, {200, 20, 20}));
    testing::run_tool({"convert", dir_ / "p.ppm", photo_});
    video_ = dir_ / "clip.mp4";
    testing::write_file(video_, "not a video");
    catalogue(photo_);
    catalogue(video_);
    // A byte-for-byte copy of the photo that is never catalogued, so a refusal can only come from
    // the lookup and not from its contents.
    testing::write_file(dir_ / "stranger.jpg", testing::read_file(photo_));
  }

  // A failed ASSERT here leaves only this helper, not SetUp; googletest still skips the test body
  // after a fatal failure during SetUp.
  void catalogue(const std::string& path) {
    auto cat = core::Catalog::open(st_->db_path.string());
    ASSERT_TRUE(cat) << cat.error().text();
    auto file = core::media_file_for_path(path);
    ASSERT_TRUE(file);
    // The tests ask for files by the strings in photo_ and video_, so the stored path must be
    // identical to them.
    ASSERT_EQ(file->path, path);  // the test folder has no links in it
    auto added = cat->insert_media(*file, std::time(nullptr));
    ASSERT_TRUE(added) << added.error().text();
  }

  // Escapes nothing, so it fits only strings without quotes or backslashes.
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }
  std::string args_for(const std::string& path) { return "{\"path\":" + quoted(path) + "}"; }

  // Declared first and so destroyed last, after st_.
  TempDir dir_;
  std::shared_ptr<AppState> st_;
  std::string photo_, video_;
};

TEST_F(MediaCacheCommands, OnlyCataloguedPathsAreServed) {
  const std::string stranger = dir_ / "stranger.jpg";
  const std::string outside = "/etc/passwd";
  for (const char* command : {"thumbnail", "video_poster", "video_playable"}) {
    // The third path spells the photo another way. It is refused too, so the lookup matches the
    // text given and does not tidy up ".." first.
    for (const std::string& path : {stranger, outside, photo_ + "/../photo.jpg"}) {
      SCOPED_TRACE(std::string(command) + " " + path);
      auto r = run_command(*st_, command, args_for(path));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "not in the library: " + path);
    }
  }
  EXPECT_TRUE(testing::list_dir(st_->thumbs_dir.string()).empty());
}

// A catalogued file later replaced by a link is refused, never read through.
TEST_F(MediaCacheCommands, ACataloguedFileReplacedByALinkIsNotFollowed) {
  for (const std::string& path : {photo_, video_}) {
    std::filesystem::remove(path);
    // The link leads to a readable picture, so a thumbnail would succeed if it were followed.
    std::filesystem::create_symlink(dir_ / "stranger.jpg", path);
  }
  for (const char* command : {"thumbnail", "video_poster", "video_playable"}) {
    for (const std::string& path : {photo_, video_}) {
      SCOPED_TRACE(std::string(command) + " " + path);
      auto r = run_command(*st_, command, args_for(path));
      ASSERT_FALSE(r);
      // The catalog rows are still there, so the library lookup passes and the file type is what
      // stops the command.
      EXPECT_EQ(r.error().text(), "not a regular file: " + path);
    }
  }
  EXPECT_TRUE(testing::list_dir(st_->thumbs_dir.string()).empty());
}

TEST_F(MediaCacheCommands, ThumbnailRepliesWithTheCachedPath) {
  auto r = run_command(*st_, "thumbnail", args_for(photo_));
  ASSERT_TRUE(r) << r.error().text();
  const std::string want = st_->thumbs_dir.string() + "/" + thumb_cache_key(photo_) + ".jpg";
  EXPECT_EQ(r->text, quoted(want));
  // The photo is only 4 pixels wide, so small pictures are scaled up to the thumbnail width.
  EXPECT_EQ(testing::read_pixels(want).width, 512);
  // A video is no image: the decoder's refusal comes through.
  auto v = run_command(*st_, "thumbnail", args_for(video_));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "decode failed: unsupported image format: .mp4");
  // Every permit came back.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(st_->media_job_limiter.try_acquire());
}

TEST_F(MediaCacheCommands, VideoCommandsReportFfmpegFailures) {
  // With no such program the spawn itself fails; further down the real ffmpeg starts but exits
  // with 1, which gives a different message.
  st_->tools.ffmpeg = dir_ / "missing-ffmpeg";
  struct Case {
    const char* command;
    std::string want;
  };
  const Case missing[] = {
      {"video_poster", "ffmpeg spawn failed: No such file or directory"},
      {"video_playable", "ffmpeg spawn failed: No such file or directory"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.command);
    auto r = run_command(*st_, c.command, args_for(video_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The real ffmpeg on a file that is no video.
  st_->tools.ffmpeg = "ffmpeg";
  auto poster = run_command(*st_, "video_poster", args_for(video_));
  ASSERT_FALSE(poster);
  EXPECT_EQ(poster.error().text(), "ffmpeg failed to produce a poster frame (status exit code: 1)");
  auto playable = run_command(*st_, "video_playable", args_for(video_));
  ASSERT_FALSE(playable);
  EXPECT_EQ(playable.error().text(), "transcode failed (status exit code: 1)");
  EXPECT_TRUE(testing::list_dir(st_->thumbs_dir.string()).empty());
  // Four failed runs came before this. A permit kept by one of them would make a try_acquire fail
  // here, since it does not wait.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(st_->media_job_limiter.try_acquire());
}

TEST_F(MediaCacheCommands, ADeletedVideoIsReportedMissingNotUnreadable) {
  // Only the file goes; its row stays, so the command gets past the library lookup and reports the
  // file itself.
  std::filesystem::remove(video_);
  auto r = run_command(*st_, "video_playable", args_for(video_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file is missing: " + video_);
  EXPECT_TRUE(testing::list_dir(st_->thumbs_dir.string()).empty());
}

TEST_F(MediaCacheCommands, FaceThumbRefusesIdsThatAreNoFaceIds) {
  // A path, an upper-case id and a well-formed id that no face has: the reply is the same and does
  // not tell which rule failed.
  for (const char* id : {"../../../etc/passwd", "0123456789ABCDEF", "0123456789abcdef"}) {
    SCOPED_TRACE(id);
    auto r = run_command(*st_, "face_thumb", std::string("{\"faceId\":\"") + id + "\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "face not found");
  }
}

TEST_F(MediaCacheCommands, Registered) {
  EXPECT_TRUE(command_registry().refused().empty());
  for (const char* command : {"thumbnail", "video_poster", "video_playable", "face_thumb"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(command_registry().find(command), nullptr);
  }
}

}  // namespace
}  // namespace tessiva::app
