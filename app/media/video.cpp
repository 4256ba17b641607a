// Posters and playable copies through ffmpeg. Every run writes into a temporary
// file we created ourselves in the cache folder, ends within its time limit, and
// counts as done only with exit status 0 and a non-empty output.
#include "app/media/video.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>

namespace tessiva::app {

std::string ffmpeg_input(const std::string& path) { return "file:" + path; }

namespace {

// One ffmpeg run into a fresh temporary file.
struct RunOutcome {
  std::optional<std::string> spawn_error;  // could not start
  std::string temp;                        // the output file (deleted unless ok)
  bool ok = false;
  std::string how;  // how the run ended, for messages
};

using ArgsFor = std::vector<std::string> (*)(const std::string&, const std::string&);

RunOutcome run_into_temp(const std::string& ffmpeg, const std::string& path, const std::string& dir, ArgsFor args,
                         std::chrono::milliseconds limit, const platform::CancelFlag& cancel) {
  RunOutcome out;
  auto temp = write_cache_temp(dir, {});
  if (!temp) {
    out.how = temp.error().text();
    return out;
  }
  out.temp = *temp;
  platform::ChildOptions opts;
  opts.time_limit = limit;
  opts.cancel = cancel;
  auto run = platform::run_child(ffmpeg, args(path, out.temp), opts);
  if (!run) {
    out.spawn_error = run.error().text();
  } else {
    out.how = platform::describe_end(*run, opts);
    // The program's own end reads as its status ("status exit code: 1"); a
    // limit or a cancel of ours is said as it is.
    if (run->end == platform::ChildEnd::Exited || run->end == platform::ChildEnd::Signaled)
      out.how = "status " + out.how;
    struct stat st;
    out.ok = run->success() && ::stat(out.temp.c_str(), &st) == 0 && st.st_size > 0;
  }
  if (!out.ok) ::unlink(out.temp.c_str());
  return out;
}

std::optional<std::string> regular_file(const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return target;
  return std::nullopt;
}

// The codec name after "Video: " or "Audio: " on a stream line.
std::string codec_after(std::string_view line, std::string_view label) {
  size_t at = line.find(label);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + label.size());
  size_t end = rest.find_first_of(" ,");
  return std::string(rest.substr(0, end));
}

}  // namespace

std::vector<std::string> poster_args(const std::string& input, const std::string& out) {
  return {"-y", "-i", ffmpeg_input(input), "-frames:v", "1", "-vf", "scale='min(512,iw)':-1", "-f", "mjpeg", out};
}

std::vector<std::string> stream_copy_args(const std::string& input, const std::string& out) {
  return {"-y", "-i", ffmpeg_input(input), "-c", "copy", "-movflags", "+faststart", "-f", "mp4", out};
}

std::vector<std::string> transcode_args(const std::string& input, const std::string& out) {
  return {"-y",  "-i",  ffmpeg_input(input),       "-c:v", "libx264", "-preset",   "veryfast",   "-crf",
          "24",  "-vf", "scale='min(1280,iw)':-2", "-c:a", "aac",     "-movflags", "+faststart", "-f",
          "mp4", out};
}

StreamCodecs parse_stream_codecs(std::string_view text) {
  StreamCodecs c;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Input stream lines only ("Stream #0:1 -> #0:1" lines belong to the mapping).
    if (line.find("Stream #") == std::string_view::npos || line.find("->") != std::string_view::npos) continue;
    if (line.find("(attached pic)") != std::string_view::npos) continue;
    if (auto v = codec_after(line, ": Video: "); !v.empty()) c.video.push_back(v);
    if (auto a = codec_after(line, ": Audio: "); !a.empty()) c.audio.push_back(a);
  }
  return c;
}

bool stream_copy_playable(const StreamCodecs& codecs) {
  for (const auto& v : codecs.video) {
    if (v != "h264") return false;
  }
  for (const auto& a : codecs.audio) {
    if (a != "aac" && a != "mp3") return false;
  }
  return true;
}

Result<std::string> make_video_poster(const std::string& path, const std::string& dir, const std::string& ffmpeg,
                                      const FfmpegLimits& limits, const platform::CancelFlag& cancel) {
  const std::string target = dir + "/" + thumb_cache_key(path) + ".jpg";
  if (auto hit = regular_file(target)) return *hit;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  RunOutcome run = run_into_temp(ffmpeg, path, dir, poster_args, limits.poster, cancel);
  if (run.spawn_error) return Error::message("ffmpeg spawn failed: " + *run.spawn_error);
  if (!run.ok) return Error::message("ffmpeg failed to produce a poster frame (" + run.how + ")");
  if (auto ok = publish_cache_entry(run.temp, target); !ok) return ok.error();
  return target;
}

Result<std::string> make_playable_copy(const std::string& path, const std::string& dir, const std::string& ffmpeg,
                                       TranscodeLimiter& transcodes, const FfmpegLimits& limits,
                                       const platform::CancelFlag& cancel) {
  const std::string target = dir + "/" + thumb_cache_key(path) + ".mp4";
  if (auto hit = regular_file(target)) return *hit;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);

  // A stream copy is only worth it when the web view can play the streams; ask
  // ffmpeg what the file holds (it exits non-zero without an output: expected).
  platform::ChildOptions probe_opts;
  probe_opts.time_limit = limits.probe;
  probe_opts.cancel = cancel;
  probe_opts.capture_stderr = true;
  auto probe = platform::run_child(ffmpeg, {"-hide_banner", "-i", ffmpeg_input(path)}, probe_opts);
  const bool try_copy = !probe || stream_copy_playable(parse_stream_codecs(probe->err));

  if (try_copy) {
    RunOutcome copy = run_into_temp(ffmpeg, path, dir, stream_copy_args, limits.stream_copy, cancel);
    // Nothing of a failed copy is reported: re-encoding decides.
    if (copy.ok && publish_cache_entry(copy.temp, target)) return target;
  }
  if (cancel && cancel->load()) return Error::message("transcode failed (cancelled)");

  const Permit permit(transcodes);
  RunOutcome enc = run_into_temp(ffmpeg, path, dir, transcode_args, limits.transcode, cancel);
  if (enc.spawn_error) return Error::message("ffmpeg spawn failed: " + *enc.spawn_error);
  if (!enc.ok) return Error::message("transcode failed (" + enc.how + ")");
  if (auto ok = publish_cache_entry(enc.temp, target); !ok) return ok.error();
  return target;
}

Result<std::string> video_poster_job(const std::string& path, const std::string& thumbs_dir, const std::string& ffmpeg,
                                     MediaJobLimiter& limiter, const FfmpegLimits& limits) {
  if (auto hit = cached_jpeg(thumbs_dir, path)) return *hit;
  const Permit permit(limiter);
  try {
    return make_video_poster(path, thumbs_dir, ffmpeg, limits);
  } catch (const std::exception& e) {
    return Error::message(std::string("video task failed: ") + e.what());
  }
}

Result<std::string> video_playable_job(const std::string& path, const std::string& thumbs_dir,
                                       const std::string& ffmpeg, TranscodeLimiter& transcodes,
                                       const FfmpegLimits& limits) {
  if (auto hit = cached_mp4(thumbs_dir, path)) return *hit;
  try {
    return make_playable_copy(path, thumbs_dir, ffmpeg, transcodes, limits);
  } catch (const std::exception& e) {
    return Error::message(std::string("video task failed: ") + e.what());
  }
}

}  // namespace tessiva::app
