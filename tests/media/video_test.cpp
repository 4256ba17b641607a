// Posters and playable copies: the exact ffmpeg argument vectors, the error texts
// for a missing ffmpeg, a failing one, one that writes nothing and one that hangs
// (killed at its limit), the codec rule for stream copies, and real ffmpeg runs.
#include "app/media/video.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "support/media.h"

namespace tessiva::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A fake ffmpeg: a shell script with `body`, made executable.
std::string fake_ffmpeg(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  // The first line makes the system run the file through sh, so body can choose the exit status, a
  // signal or the output a test needs.
  testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Records every run (one argument per line, then "--") in `log`; a probe
// ("-hide_banner") exits 1 like ffmpeg without an output; other runs write "data"
// to their last argument, unless `fail_when` matches the arguments.
std::string recording_ffmpeg(const TempDir& dir, const std::string& log, const std::string& fail_when = "") {
  // "for a" walks the script's own arguments, and the quotes keep one that holds spaces on a
  // single log line. When the loop ends, last holds the final argument, which is where ffmpeg is
  // told to write.
  std::string body = "for a; do printf '%s\\n' \"$a\" >> '" + log +
                     "'; last=$a; done\n"
                     "echo -- >> '" +
                     log +
                     "'\n"
                     "[ \"$1\" = -hide_banner ] && exit 1\n";
  // The argument list is padded with a space at both ends, so a pattern such as " -c copy "
  // matches whole words wherever they stand. It matches the stream copy but not a transcode, whose
  // options read "-c:v libx264".
  if (!fail_when.empty()) body += "case \" $* \" in *\"" + fail_when + "\"*) exit 1;; esac\n";
  // Four bytes are enough to stand for a finished output, since the code under test is shown below
  // to accept them as a poster or a copy.
  body += "printf data > \"$last\"\n";
  return fake_ffmpeg(dir, "ffmpeg-rec", body);
}

// Turns the log back into one argument list per run. Each "--" closes the current list and opens
// the next, so "a", "b", "--" first gives {a, b} and {}, and the empty tail is then dropped.
std::vector<std::vector<std::string>> read_runs(const std::string& log) {
  std::vector<std::vector<std::string>> runs(1);
  std::string text = testing::read_file(log);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line == "--")
      runs.emplace_back();
    else
      runs.back().push_back(line);
  }
  // The last list is either the empty one opened by the final "--" or a run still being logged.
  // Dropping it means that just completed argument lists are counted, which the polling in the
  // permit test relies on.
  runs.pop_back();
  return runs;
}

TEST(VideoFakes, ErrorTextsAndNothingLeftBehind) {
  TempDir dir;
  const std::string video = dir / "clip.mp4";
  testing::write_file(video, "not really a video");
  // Short limits keep the hanging fake from holding up the suite. The value also appears as "2500
  // ms" in the expected texts, so the two must change together.
  FfmpegLimits quick;
  // Long enough for every fake below to run to its end on a busy machine.
  quick.probe = quick.poster = quick.stream_copy = quick.transcode = 2500ms;
  struct Case {
    const char* name;
    std::string ffmpeg;
    std::string want_poster;
    std::string want_playable;
  };
  // Each fake serves both the poster and the playable copy. The "exit 0" row shows that a good
  // status is not enough: without an output file the run still counts as failed. In the last row
  // the shell sends itself SIGSEGV, which is reported as signal 11 and not as an exit code.
  const Case cases[] = {
      {"ffmpeg missing", dir / "no-ffmpeg", "ffmpeg spawn failed: No such file or directory",
       "ffmpeg spawn failed: No such file or directory"},
      {"exit 1", fake_ffmpeg(dir, "exit1", "exit 1"), "ffmpeg failed to produce a poster frame (status exit code: 1)",
       "transcode failed (status exit code: 1)"},
      {"exit 0 without output", fake_ffmpeg(dir, "exit0", "exit 0"),
       "ffmpeg failed to produce a poster frame (status exit code: 0)", "transcode failed (status exit code: 0)"},
      {"hangs past its limit", fake_ffmpeg(dir, "hang", "sleep 60"),
       "ffmpeg failed to produce a poster frame (timed out after 2500 ms)", "transcode failed (timed out after 2500 ms)"},
      {"crashes", fake_ffmpeg(dir, "crash", "kill -SEGV $$"),
       "ffmpeg failed to produce a poster frame (status signal: 11)", "transcode failed (status signal: 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the row's index, so each row gets its own folder
    // and the check for leftovers cannot be upset by another row.
    const std::string thumbs = dir / (std::string("thumbs-") + std::to_string(&c - cases));
    auto poster = make_video_poster(video, thumbs, c.ffmpeg, quick);
    ASSERT_FALSE(poster);
    EXPECT_EQ(poster.error().text(), c.want_poster);
    TranscodeLimiter transcodes(kMaxConcurrentTranscodes);
    // A fake that fails every time also fails the probe and the stream copy, yet the error that
    // comes out is the transcode's, the last step tried.
    auto playable = make_playable_copy(video, thumbs, c.ffmpeg, transcodes, quick);
    ASSERT_FALSE(playable);
    EXPECT_EQ(playable.error().text(), c.want_playable);
    // Checked after both failures, so neither call may leave a temporary or partial file behind.
    EXPECT_TRUE(testing::list_dir(thumbs).empty());
  }
}

TEST(VideoFakes, PosterArgumentsAndCacheHit) {
  TempDir dir;
  const std::string log = dir / "runs.log";
  const std::string ffmpeg = recording_ffmpeg(dir, log);
  const std::string video = dir / "-i clip.mov";  // a name ffmpeg must not read as an option
  testing::write_file(video, "v");
  const std::string thumbs = dir / "thumbs";
  MediaJobLimiter limiter(4);
  auto poster = video_poster_job(video, thumbs, ffmpeg, limiter);
  ASSERT_TRUE(poster) << poster.error().text();
  // The cached name comes from thumb_cache_key on the video's path, with the extension telling a
  // poster (.jpg) from a playable copy (.mp4) of the same video.
  EXPECT_EQ(*poster, thumbs + "/" + thumb_cache_key(video) + ".jpg");
  EXPECT_EQ(testing::read_file(*poster), "data");

  auto runs = read_runs(log);
  ASSERT_EQ(runs.size(), 1u);
  // Fatal, because the output path is read from index 9, the last of ten arguments.
  ASSERT_EQ(runs[0].size(), 10u);
  const std::string temp = runs[0][9];
  // ffmpeg is pointed at a temporary name in the cache folder, while the bytes it wrote were read
  // above under the final name. The job therefore has to move the file into place after the run.
  EXPECT_TRUE(temp.starts_with(thumbs + "/.tmp-")) << temp;
  // The "file:" prefix makes ffmpeg take the rest as a plain path. "min(512,iw)" caps the width
  // without enlarging, and -1 derives the height from the aspect ratio. "-f mjpeg" names the
  // format outright, so it does not hang on the temporary name's extension.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-y", "-i", "file:" + video, "-frames:v", "1", "-vf",
                                               "scale='min(512,iw)':-1", "-f", "mjpeg", temp}));

  // Asked again for the unchanged video: answered from the cache, ffmpeg not run.
  auto again = video_poster_job(video, thumbs, ffmpeg, limiter);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *poster);
  EXPECT_EQ(read_runs(log).size(), 1u);
  EXPECT_FALSE(testing::has_temp_file(thumbs));
}

// The recording fake prints no stream lines when probed, so the codecs stay unknown. In that case
// the copy is attempted and its own result decides whether a transcode must follow.
TEST(VideoFakes, PlayableCopyTriesTheStreamCopyThenTranscodes) {
  struct Case {
    const char* name;
    std::string fail_when;
    std::vector<std::string> want_runs;  // one entry per expected run: probe, copy[, transcode]
  };
  const Case cases[] = {
      {"stream copy succeeds", "", {"probe", "copy"}},
      {"stream copy fails, transcode succeeds", " -c copy ", {"probe", "copy", "transcode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir / "runs.log";
    const std::string ffmpeg = recording_ffmpeg(dir, log, c.fail_when);
    const std::string video = dir / "clip.mkv";
    testing::write_file(video, "v");
    const std::string thumbs = dir / "thumbs";
    TranscodeLimiter transcodes(kMaxConcurrentTranscodes);
    auto copy = video_playable_job(video, thumbs, ffmpeg, transcodes);
    ASSERT_TRUE(copy) << copy.error().text();
    EXPECT_EQ(*copy, thumbs + "/" + thumb_cache_key(video) + ".mp4");
    EXPECT_EQ(testing::read_file(*copy), "data");

    auto runs = read_runs(log);
    // The probe first: it only asks what the file holds.
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-hide_banner", "-i", "file:" + video}));
    // Just the number of runs is compared with the row. The words in want_runs are there for the
    // reader, and the arguments are checked one by one below.
    ASSERT_EQ(runs.size(), c.want_runs.size());
    // Temporary names are made at run time, so the name is taken from the log and put back into
    // the expected list.
    const std::string& t1 = runs[1].back();
    EXPECT_EQ(runs[1], (std::vector<std::string>{"-y", "-i", "file:" + video, "-c", "copy", "-movflags", "+faststart",
                                                 "-f", "mp4", t1}));
    if (runs.size() == 3) {
      const std::string& t2 = runs[2].back();
      // The transcode gets a temporary file of its own and does not reuse the one named for the
      // failed copy.
      EXPECT_NE(t1, t2);
      // The height of -2 keeps the aspect ratio but rounds to an even number, which H.264 with
      // 4:2:0 colour needs. A 1600x900 source becomes 1280x720.
      EXPECT_EQ(runs[2], (std::vector<std::string>{"-y", "-i", "file:" + video, "-c:v", "libx264", "-preset",
                                                   "veryfast", "-crf", "24", "-vf", "scale='min(1280,iw)':-2", "-c:a",
                                                   "aac", "-movflags", "+faststart", "-f", "mp4", t2}));
    }
    EXPECT_FALSE(testing::has_temp_file(thumbs));
    // A second request is a cache hit.
    auto again = video_playable_job(video, thumbs, ffmpeg, transcodes);
    ASSERT_TRUE(again);
    // The count stays the same, so a cache hit skips the probe as well as the copy.
    EXPECT_EQ(read_runs(log).size(), runs.size());
  }
}

TEST(VideoFakes, TranscodesWaitForAPermit) {
  TempDir dir;
  const std::string log = dir / "runs.log";
  const std::string ffmpeg = recording_ffmpeg(dir, log, " -c copy ");
  const std::string video = dir / "clip.mkv";
  testing::write_file(video, "v");
  TranscodeLimiter transcodes(0);  // every permit is taken elsewhere
  // make_playable_copy blocks while no permit is free, so it runs on its own thread and this one
  // can watch the log and later release the permit.
  auto job =
      std::async(std::launch::async, [&] { return make_playable_copy(video, dir / "thumbs", ffmpeg, transcodes); });
  // The probe and the failed stream copy run; the transcode waits.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (read_runs(log).size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(read_runs(log).size(), 2u);
  // Two observations together show the wait: the job has not finished after 300 ms, and the log
  // has still not gained a third run.
  EXPECT_EQ(job.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(read_runs(log).size(), 2u);
  // Raises the count from 0 to 1, which the waiting transcode takes. The third run may appear from
  // here on.
  transcodes.release();
  auto r = job.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_runs(log).size(), 3u);
  EXPECT_TRUE(transcodes.try_acquire());  // the permit came back
}

TEST(VideoCodecs, StreamLinesAndTheCopyRule) {
  // The text holds the traps for the parser: a language tag after the stream number, a profile in
  // brackets after the codec, a cover picture that is listed as video but marked "attached pic",
  // and a mapping line with "->". The last two must add nothing to the lists.
  const std::string banner =
      "Input #0, matroska,webm, from 'file:/v/a.mkv':\n"
      "  Stream #0:0: Video: hevc (Main), yuv420p(tv), 1600x900 [SAR 1:1 DAR 16:9], 5 fps\n"
      "  Stream #0:1(eng): Audio: aac (LC), 44100 Hz, mono, fltp\n"
      "  Stream #0:2: Video: mjpeg (Baseline), yuvj420p, 600x600, 90k tbn (attached pic)\n"
      "  Stream #0:0 -> #0:0 (hevc (native) -> h264 (libx264))\n";
  auto c = parse_stream_codecs(banner);
  EXPECT_EQ(c.video, std::vector<std::string>{"hevc"});
  EXPECT_EQ(c.audio, std::vector<std::string>{"aac"});

  struct Case {
    const char* name;
    StreamCodecs codecs;
    bool want;
  };
  // One unsuitable codec, picture or sound, is enough to rule the copy out. An empty list does
  // not: a silent H.264 file passes, and so does a file about which nothing was learned.
  const Case cases[] = {
      {"H.264 with AAC", {{"h264"}, {"aac"}}, true},
      {"H.264 with MP3", {{"h264"}, {"mp3"}}, true},
      {"H.264 without sound", {{"h264"}, {}}, true},
      {"nothing known: the copy decides", {{}, {}}, true},
      {"HEVC", {{"hevc"}, {"aac"}}, false},
      {"VP9 with Opus", {{"vp9"}, {"opus"}}, false},
      {"H.264 with PCM", {{"h264"}, {"pcm_s16le"}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(stream_copy_playable(k.codecs), k.want);
  }
}

// ---- Real ffmpeg

struct Probe {
  // Both stay 0 when no size is found, which then fails the comparison with the expected size.
  int width = 0, height = 0;
  StreamCodecs codecs;
  std::string banner;
};

// Asks ffmpeg about a file without naming an output. ffmpeg ends such a run with an error status
// but has described the streams by then, so the status is not looked at. Without a result from
// run_child the Probe comes back blank.
Probe probe(const std::string& file) {
  platform::ChildOptions opts;
  opts.capture_stderr = true;
  opts.time_limit = 60s;
  auto r = platform::run_child("ffmpeg", {"-hide_banner", "-i", "file:" + file}, opts);
  Probe p;
  if (!r) return p;
  p.banner = r->err;
  p.codecs = parse_stream_codecs(r->err);
  size_t v = r->err.find(": Video: ");
  if (v != std::string::npos) {
    // The first "WxH" after the codec name.
    for (size_t i = v; i + 3 < r->err.size() && r->err[i] != '\n'; ++i) {
      int w = 0, h = 0;
      // A size must start a word and give two positive numbers. The positive check matters because
      // a codec tag printed like 0x31637661 also fits the pattern, reading as 0 by 31637661.
      if ((i == 0 || r->err[i - 1] == ' ') && std::sscanf(r->err.c_str() + i, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
        p.width = w;
        p.height = h;
        break;
      }
    }
  }
  return p;
}

void make_video(const std::string& out, const std::string& size, const std::vector<std::string>& codec_args) {
  // Two generated inputs, a test picture and a tone, so no media files are needed. At 5 frames a
  // second, 0.4 s is two frames. The pattern is made in RGB, so yuv420p is asked for to get the
  // 4:2:0 colour that the baseline profile requires.
  std::vector<std::string> args = {
      "ffmpeg",   "-hide_banner", "-loglevel", "error",
      "-f",       "lavfi",        "-i",        "testsrc=size=" + size + ":rate=5:duration=0.4",
      "-f",       "lavfi",        "-i",        "sine=duration=0.4",
      "-pix_fmt", "yuv420p",      "-shortest"};
  // ffmpeg applies options to the next file named, so the codec arguments must stand after the
  // inputs and before the output path.
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  args.push_back("-y");
  args.push_back(out);
  testing::run_tool(args);
}

bool have_encoder(const std::string& name) {
  std::string list = testing::run_tool({"ffmpeg", "-hide_banner", "-encoders"});
  // The spaces on both sides match the whole name in the table, not a longer name that contains
  // it.
  return list.find(" " + name + " ") != std::string::npos;
}

TEST(VideoReal, PostersKeepTheAspectAndNeverEnlarge) {
  TempDir dir;
  struct Case {
    const char* size;
    int want_w, want_h;
  };
  // The first row is reduced: 1080 * 512 / 1920 = 288. The second is narrower than 512, so it must
  // come out at its own size.
  const Case cases[] = {{"1920x1080", 512, 288}, {"320x240", 320, 240}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string video = dir / (std::string("v") + c.size + ".mp4");
    make_video(video, c.size, {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    auto poster = make_video_poster(video, dir / "thumbs", "ffmpeg");
    ASSERT_TRUE(poster) << poster.error().text();
    auto px = testing::read_pixels(*poster);
    EXPECT_EQ(px.width, c.want_w);
    EXPECT_EQ(px.height, c.want_h);
  }
}

TEST(VideoReal, PlayableCopies) {
  // libx265 is needed just to make the input clips, so an ffmpeg without it skips the test and
  // does not fail it.
  if (!have_encoder("libx265")) GTEST_SKIP() << "this ffmpeg has no libx265 encoder to make the HEVC fixture";
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::string size;
    std::vector<std::string> codec_args;
    std::string want_profile;  // on the output's video line
    int want_w, want_h;
  };
  const Case cases[] = {
      {"H.264/AAC in MP4 is copied",
       "h264.mp4",
       "320x240",
       {"-c:v", "libx264", "-profile:v", "baseline", "-preset", "ultrafast", "-c:a", "aac"},
       "Constrained Baseline",
       320,
       240},
      // The copy attempt would succeed (MP4 holds HEVC), but the web view cannot
      // play it: re-encoded, width capped at 1280.
      {"HEVC in MKV is transcoded",
       "hevc.mkv",
       "1600x900",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-c:a", "aac"},
       "High",
       1280,
       720},
      {"portrait HEVC keeps its size",
       "portrait.mkv",
       "360x640",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-c:a", "aac"},
       "High",
       360,
       640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string video = dir / c.file;
    make_video(video, c.size, c.codec_args);
    TranscodeLimiter transcodes(kMaxConcurrentTranscodes);
    auto copy = make_playable_copy(video, dir / "thumbs", "ffmpeg", transcodes);
    ASSERT_TRUE(copy) << copy.error().text();
    Probe p = probe(*copy);
    EXPECT_EQ(p.codecs.video, std::vector<std::string>{"h264"}) << p.banner;
    EXPECT_EQ(p.codecs.audio, std::vector<std::string>{"aac"}) << p.banner;
    // The profile shows which route was taken. The copied clip keeps the Constrained Baseline it
    // was made with, while a new libx264 encode, which is given no profile, reports High.
    EXPECT_NE(p.banner.find("h264 (" + c.want_profile + ")"), std::string::npos) << p.banner;
    EXPECT_EQ(p.width, c.want_w);
    EXPECT_EQ(p.height, c.want_h);
    // The index sits in front of the media data.
    std::string bytes = testing::read_file(*copy);
    // With the index in front, playback can begin before the whole file has been read. A missing
    // "moov" gives npos and fails here too.
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  }
  // All rows share one cache folder, so a single check after the loop covers them.
  EXPECT_FALSE(testing::has_temp_file(dir / "thumbs"));
}

TEST(VideoReal, DamagedVideo) {
  TempDir dir;
  const std::string video = dir / "broken.mp4";
  // 4096 equal bytes have no container structure to recognise, so the real ffmpeg fails to open
  // the input in every step.
  testing::write_file(video, std::string(4096, '\x01'));
  auto poster = make_video_poster(video, dir / "thumbs", "ffmpeg");
  ASSERT_FALSE(poster);
  EXPECT_EQ(poster.error().text(), "ffmpeg failed to produce a poster frame (status exit code: 1)");
  TranscodeLimiter transcodes(kMaxConcurrentTranscodes);
  auto copy = make_playable_copy(video, dir / "thumbs", "ffmpeg", transcodes);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text(), "transcode failed (status exit code: 1)");
  EXPECT_TRUE(testing::list_dir(dir / "thumbs").empty());
}

}  // namespace
}  // namespace tessiva::app
