// Scene frames with real ffmpeg on clips generated here (cuts, a static clip,
// a stream without a known duration, sound only, a damaged file), the exact
// argument lists through a recording ffmpeg script, and runs stopped by the
// cancel flag or the deadline. No test may leave a temporary entry behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "app/engine/engine.h"
#include "app/enrich/scenes.h"
#include "app/platform/user_temp.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace tessiva::testing {
namespace {

using app::ChildLimits;
using app::SceneFrame;

// Generates a clip with ffmpeg's lavfi sources: `graph` is a filter graph
// whose output is the video.
std::string make_video(const TempDir& dir, const std::string& name, const std::string& graph,
                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", graph};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(dir / name);
  run_tool(argv);
  return dir / name;
}

// A shell script standing in for ffmpeg: it appends its arguments, one per
// line and a blank line after, to `log`, writes `diag` on standard error and
// then runs `tail` (shell code).
std::string fake_ffmpeg(const TempDir& dir, const std::string& log, const std::string& diag,
                        const std::string& tail = "exit 0") {
  const std::string path = dir / "fake-ffmpeg";
  write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\necho >> '" + log +
                       "'\nprintf '%s' '" + diag + "' >&2\n" + tail + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The recorded argument lists, one vector per run.
std::vector<std::vector<std::string>> runs_of(const std::string& log) {
  std::vector<std::vector<std::string>> runs(1);
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    if (line.empty())
      runs.emplace_back();
    else
      runs.back().push_back(line);
  }
  runs.pop_back();
  return runs;
}

class ScenesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(our_temp_entries(), std::vector<std::string>{});
    auto dir = platform::user_temp_dir();
    if (dir)
      for (auto& n : our_temp_entries()) platform::remove_entry_nofollow(*dir, n);
  }

  // Checks the folder's place and name and removes it, as a caller does.
  void release(const std::string& folder) {
    auto dir = platform::user_temp_dir();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(fs::path(folder).parent_path(), *dir);
    const std::regex name("trovenix_frames_" + std::to_string(::getpid()) + "_[0-9]+\\.d");
    EXPECT_TRUE(std::regex_match(fs::path(folder).filename().string(), name)) << folder;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  TempDir dir_;
};

std::vector<double> times_of(const std::vector<SceneFrame>& frames) {
  std::vector<double> out;
  for (auto& f : frames) out.push_back(f.ts_secs);
  return out;
}

TEST_F(ScenesTest, TheOpeningShotAndEachCutGiveOneFrameScaledToTheTiersBox) {
  const std::string clip = make_video(dir_, "cuts.mp4",
                                      "color=c=red:s=160x120:r=10:d=1[a];color=c=blue:s=160x120:r=10:d=1[b];"
                                      "color=c=green:s=160x120:r=10:d=1[c];[a][b][c]concat=n=3",
                                      {"-pix_fmt", "yuv420p"});
  struct Case {
    bool on_cpu;
    int width, height;
  };
  for (const Case c : {Case{false, 1024, 768}, Case{true, 640, 480}}) {
    SCOPED_TRACE(c.on_cpu ? "cpu" : "gpu");
    auto got = app::detect_scenes(FFMPEG, clip, {}, c.on_cpu);
    ASSERT_TRUE(got.ok()) << got.error().text();
    const auto& [folder, frames] = *got;
    // The red opening shot has no cut before it and still is the first scene.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NEAR(frames[0].ts_secs, 0.0, 0.01);
    EXPECT_NEAR(frames[1].ts_secs, 1.0, 0.01);
    EXPECT_NEAR(frames[2].ts_secs, 2.0, 0.01);
    for (size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(fs::path(frames[i].path), fs::path(folder) / ("f_00" + std::to_string(i + 1) + ".jpg"));
    // Each frame is its own scene, not a stale or repeated picture.
    struct Want {
      int r, g, b;
    };
    const Want wants[] = {{255, 0, 0}, {0, 0, 255}, {0, 128, 0}};
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const Pixels px = read_pixels(frames[i].path);
      EXPECT_EQ(px.width, c.width);
      EXPECT_EQ(px.height, c.height);
      EXPECT_NEAR(px.at(10, 10).r, wants[i].r, 40);
      EXPECT_NEAR(px.at(10, 10).g, wants[i].g, 40);
      EXPECT_NEAR(px.at(10, 10).b, wants[i].b, 40);
    }
    release(folder);
  }
}

TEST_F(ScenesTest, ClipsWithoutCutsAreSampledEveryMaxOfDurationOver120AndTwoSeconds) {
  struct Case {
    const char* name;
    int secs;
    size_t frames;
    double interval;
  };
  for (const Case c : {Case{"static30.mp4", 30, 15, 2.0}, Case{"static600.mp4", 600, 120, 5.0}}) {
    SCOPED_TRACE(c.name);
    const std::string clip =
        make_video(dir_, c.name, "color=c=gray:s=64x48:r=1:d=" + std::to_string(c.secs), {"-pix_fmt", "yuv420p"});
    auto got = app::detect_scenes(FFMPEG, clip);
    ASSERT_TRUE(got.ok()) << got.error().text();
    const auto& [folder, frames] = *got;
    ASSERT_EQ(frames.size(), c.frames);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_DOUBLE_EQ(frames[i].ts_secs, double(i) * c.interval);
    EXPECT_EQ(list_dir(folder).size(), c.frames);
    release(folder);
  }
}

TEST_F(ScenesTest, StreamWithoutDurationIsSampledEveryTwoSecondsAndProbesNoDuration) {
  const std::string clip =
      make_video(dir_, "raw.h264", "color=c=gray:s=64x48:r=5:d=6", {"-c:v", "libx264", "-f", "h264"});
  EXPECT_EQ(app::probe_duration(FFMPEG, clip), std::nullopt);
  const app::VideoMetadata meta = app::probe_video_metadata(FFMPEG, clip);
  EXPECT_TRUE(meta.probed);
  EXPECT_EQ(meta.duration_secs, std::nullopt);

  auto got = app::detect_scenes(FFMPEG, clip);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(times_of(got->second), (std::vector<double>{0.0, 2.0, 4.0}));
  release(got->first);
}

TEST_F(ScenesTest, FilesWithoutPicturesFailAndLeaveNoFolder) {
  const std::string audio = make_video(dir_, "tone.m4a", "sine=f=440:d=2");
  const std::string damaged = dir_ / "damaged.mp4";
  std::string noise(4000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  write_file(damaged, noise);
  for (const std::string& path : {audio, damaged}) {
    SCOPED_TRACE(path);
    auto got = app::detect_scenes(FFMPEG, path);
    ASSERT_FALSE(got.ok());
    // The interval pass's failure is the answer; ffmpeg says why it stopped.
    EXPECT_EQ(got.error().text(), "ffmpeg failed extracting frames (status exit code: 1)");
    EXPECT_EQ(our_temp_entries(), std::vector<std::string>{});
  }
  auto missing = app::detect_scenes(dir_ / "no-such-ffmpeg", audio);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "ffmpeg spawn failed: No such file or directory");
}

TEST_F(ScenesTest, ThreePassesUseTheseArgumentsAndEndWithoutFrames) {
  const std::string log = dir_ / "args.log";
  struct Case {
    const char* name;
    std::string diag;
    std::string interval;
  };
  const Case cases[] = {
      {"ten minutes", "  Duration: 00:10:00.00, start: 0.000000, bitrate: 1 kb/s\n", "5.000"},
      {"unknown duration", "  Duration: N/A, bitrate: N/A\n", "2.000"},
      {"short", "  Duration: 00:00:07.50, start: 0.000000\n", "2.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    const std::string ffmpeg = fake_ffmpeg(dir_, log, c.diag);
    auto got = app::detect_scenes(ffmpeg, "/media/clip -x.mp4");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "ffmpeg found no decodable video frames");

    const auto runs = runs_of(log);
    ASSERT_EQ(runs.size(), 4u);
    const std::string pattern = runs[0].back();
    EXPECT_TRUE(pattern.ends_with(".d/f_%03d.jpg")) << pattern;
    const std::string box = "scale=w=1024:h=1024:force_original_aspect_ratio=decrease";
    auto frames_args = [&](const std::string& filter, const char* n) {
      return std::vector<std::string>{
          "-y", "-i", "file:/media/clip -x.mp4", "-vf", filter, "-fps_mode", "vfr", "-frames:v", n, pattern};
    };
    EXPECT_EQ(runs[0], frames_args("select=eq(n\\,0)+gt(scene\\,0.30),showinfo," + box, "120"));
    EXPECT_EQ(runs[1], (std::vector<std::string>{"-i", "file:/media/clip -x.mp4"}));
    EXPECT_EQ(runs[2], frames_args("fps=1/" + c.interval + "," + box, "120"));
    EXPECT_EQ(runs[3], frames_args(box, "1"));
  }
}

TEST_F(ScenesTest, ShowinfoTimesPairWithFramesInNameOrderAndMissingTimesAreZero) {
  // The script writes three frames (out of name order on disk does not
  // matter) but reports two times.
  const std::string log = dir_ / "args.log";
  const std::string diag =
      "[Parsed_showinfo_1] n:   0 pts:  10 pts_time:1.5 pos: 1\n"
      "frame=1\r[Parsed_showinfo_1] n:   1 pts:  20 pts_time:4.25 pos: 2\n";
  const std::string ffmpeg = fake_ffmpeg(
      dir_, log, diag, "p=\"$(dirname \"${10}\")\"; for n in 003 001 002; do echo x > \"$p/f_$n.jpg\"; done; exit 0");
  auto got = app::detect_scenes(ffmpeg, "/media/a.mp4");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(times_of(got->second), (std::vector<double>{1.5, 4.25, 0.0}));
  EXPECT_TRUE(got->second[2].path.ends_with("f_003.jpg"));
  EXPECT_EQ(runs_of(log).size(), 1u);
  release(got->first);
}

TEST_F(ScenesTest, FramesOfAnEarlierPassNeverMixWithTheNextOnes) {
  // Each pass of the script writes the named frames, then exits with the code.
  struct Case {
    const char* name;
    std::string scene, interval, single;  // shell code per pass
    size_t runs;
    std::vector<double> times;
  };
  const std::string w = "p=\"$(dirname \"${10}\")\"; ";
  const Case cases[] = {
      {"one scene frame is dropped before the interval pass", w + "echo s > \"$p/f_001.jpg\"; exit 0",
       w + "exit 0", w + "echo o > \"$p/f_001.jpg\"; exit 0", 4, {0.0}},
      {"frames of a failed scene pass are dropped too",
       w + "for n in 001 002 003; do echo s > \"$p/f_$n.jpg\"; done; exit 1",
       w + "for n in 001 002; do echo i > \"$p/f_$n.jpg\"; done; exit 0", w + "exit 0", 3, {0.0, 2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_ / "args.log";
    fs::remove(log);
    const std::string ffmpeg = fake_ffmpeg(dir_, log, "", "case \"$5\" in select*) " + c.scene + ";; fps*) " +
                                                              c.interval + ";; scale*) " + c.single + ";; esac");
    auto got = app::detect_scenes(ffmpeg, "/media/a.mp4");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(times_of(got->second), c.times);
    EXPECT_EQ(list_dir(got->first).size(), c.times.size());
    // Every frame comes from the pass that answered.
    for (auto& f : got->second) EXPECT_NE(read_file(f.path), "s\n");
    EXPECT_EQ(runs_of(log).size(), c.runs);
    release(got->first);
  }
}

TEST_F(ScenesTest, CancelAndDeadlineStopTheRunAndRemoveTheFolder) {
  const std::string log = dir_ / "args.log";
  const std::string slow = fake_ffmpeg(dir_, log, "", "exec sleep 300");
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  struct Case {
    const char* name;
    bool by_flag;
    std::string error;
  };
  const Case cases[] = {
      {"flag set while running", true, "cancelled by operator"},
      {"deadline passes while running", false, "ffmpeg failed extracting frames (status timed out after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    cancel->store(false);
    ChildLimits limits;
    if (c.by_flag)
      limits.cancel = cancel;
    else
      limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::jthread setter([&] {
      // The flag goes up once the child surely runs: its arguments are logged.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (runs_of(log).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto got = app::detect_scenes(slow, "/media/a.mp4", limits);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    // One pass only: a stopped run ends the detection.
    EXPECT_EQ(runs_of(log).size(), 1u);
    // Ended long before the child would have ended on its own: it was
    // stopped, not waited out.
    EXPECT_LT(took, std::chrono::seconds(150));
    EXPECT_EQ(our_temp_entries(), std::vector<std::string>{});
  }
}

TEST_F(ScenesTest, TempNamesCarryTagPidAndClockAndCreateNothing) {
  auto a = app::make_enrich_temp_dir("wav", "wav");
  auto b = app::make_enrich_temp_dir("faceframes", "d");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(std::regex_match(a->filename().string(), std::regex("trovenix_wav_" + pid + "_[0-9]{19,}\\.wav")));
  EXPECT_TRUE(std::regex_match(b->filename().string(), std::regex("trovenix_faceframes_" + pid + "_[0-9]{19,}\\.d")));
  EXPECT_EQ(a->parent_path(), *platform::user_temp_dir());
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_FALSE(fs::exists(*b));
}

}  // namespace
}  // namespace tessiva::testing
