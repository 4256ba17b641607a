// Video entries of the media cache: the JPEG poster (first frame, at most 512
// pixels wide) and the playable MP4 copy (index at the front), both made by
// ffmpeg under a time limit. Keys, temporary files and publishing come from
// app/media/thumbs; locating ffmpeg is the shell's business.
#pragma once

#include <chrono>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/child.h"
#include "app/media/thumbs.h"
#include "core/result.h"

namespace tessiva::app {

// Wall-clock limits of the ffmpeg runs; a run that passes its limit is killed
// and counts as failed.
struct FfmpegLimits {
  std::chrono::milliseconds probe{std::chrono::seconds(30)};
  std::chrono::milliseconds poster{std::chrono::minutes(2)};
  std::chrono::milliseconds stream_copy{std::chrono::minutes(15)};
  std::chrono::milliseconds transcode{std::chrono::minutes(90)};
};

// Re-encoding is the heavy step: at most this many run at once, process-wide.
inline constexpr int kMaxConcurrentTranscodes = 2;
using TranscodeLimiter = std::counting_semaphore<kMaxConcurrentTranscodes>;

// A media path as ffmpeg's input argument: "file:" + path, so no file name is
// read as an option or a protocol (a name starting with "-" or "http:"). Pure.
std::string ffmpeg_input(const std::string& path);

// ---- ffmpeg argument vectors (after the program path). `input` is the media
// path, handed to ffmpeg as "file:" + path so no name is read as an option or
// protocol; `out` the temporary file.
std::vector<std::string> poster_args(const std::string& input, const std::string& out);
std::vector<std::string> stream_copy_args(const std::string& input, const std::string& out);
std::vector<std::string> transcode_args(const std::string& input, const std::string& out);

// The codecs ffmpeg lists for the input's video and audio streams (cover
// pictures left out), read from its banner on standard error. Pure.
struct StreamCodecs {
  std::vector<std::string> video;
  std::vector<std::string> audio;
};
StreamCodecs parse_stream_codecs(std::string_view ffmpeg_stderr);

// Whether a stream copy can give a file the web view plays: every video stream
// H.264 and every audio stream AAC or MP3. When nothing could be read (an
// unknown answer), the copy is tried anyway and its outcome decides.
bool stream_copy_playable(const StreamCodecs& codecs);

// Makes (or finds) the poster of a video in `dir`. Blocking; any thread.
// Errors: "ffmpeg spawn failed: " + cause, or
// "ffmpeg failed to produce a poster frame (" + how it ended + ")", where how it
// ended is "exit code: N", "signal: N", "timed out after …" or "cancelled";
// "failed to publish cache entry: " + cause.
Result<std::string> make_video_poster(const std::string& path, const std::string& dir, const std::string& ffmpeg,
                                      const FfmpegLimits& limits = {}, const platform::CancelFlag& cancel = {});

// Makes (or finds) the playable copy of a video in `dir`: a stream copy when the
// codecs allow it, otherwise (or when the copy fails) H.264/AAC at most 1280
// wide, holding one permit of `transcodes` while re-encoding. Blocking; any thread.
// Errors: "ffmpeg spawn failed: " + cause, "transcode failed (" + how it ended +
// ")", "failed to publish cache entry: " + cause.
Result<std::string> make_playable_copy(const std::string& path, const std::string& dir, const std::string& ffmpeg,
                                       TranscodeLimiter& transcodes, const FfmpegLimits& limits = {},
                                       const platform::CancelFlag& cancel = {});

// ---- The commands' logic: a cache hit answers at once; a poster holds one
// permit of the shared media limiter while ffmpeg runs on the calling (blocking)
// thread. Exceptions become "video task failed: " + what.
Result<std::string> video_poster_job(const std::string& path, const std::string& thumbs_dir, const std::string& ffmpeg,
                                     MediaJobLimiter& limiter, const FfmpegLimits& limits = {});
Result<std::string> video_playable_job(const std::string& path, const std::string& thumbs_dir,
                                       const std::string& ffmpeg, TranscodeLimiter& transcodes,
                                       const FfmpegLimits& limits = {});

}  // namespace tessiva::app
