// Scene frames of a video through ffmpeg (scene cuts, else a fixed interval,
// else one frame), temporary names in the per-user folder, the difference hash
// of a frame and the timeline text. Every ffmpeg run is bounded by the
// caller's deadline and cancel flag.
#include "app/enrich/scenes.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "app/enrich/caption_clean.h"
#include "app/enrich/enrich_sink.h"
#include "app/media/video.h"
#include "app/platform/user_temp.h"
#include "core/identity.h"
#include "core/text.h"

namespace tessiva::app {

namespace fs = std::filesystem;

namespace {

// Removal failures are ignored everywhere: the start-up sweep takes what stays.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The frame files of a folder, sorted by path (f_001.jpg before f_002.jpg).
// Unreadable entries are skipped.
Result<std::vector<std::string>> list_frames(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error::message(ec.message());
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string scale_filter(uint32_t side) {
  const std::string s = std::to_string(side);
  return "scale=w=" + s + ":h=" + s + ":force_original_aspect_ratio=decrease";
}

}  // namespace

// ---- Limits of one run

platform::ChildOptions child_options(const ChildLimits& limits) {
  platform::ChildOptions opts;
  opts.cancel = limits.cancel;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(ENRICH_CHILD_TIME_LIMIT);
  if (limits.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - std::chrono::steady_clock::now());
    // A deadline already behind us still starts the run with the least limit,
    // so it ends as timed out the same way.
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  opts.time_limit = limit;
  return opts;
}

// ---- Temporary names

Result<fs::path> make_enrich_temp_dir(std::string_view tag, std::string_view extension) {
  TRY_ASSIGN(dir, platform::user_temp_dir());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string name = "trovenix_";
  name.append(tag);
  name += "_" + std::to_string(::getpid()) + "_" + std::to_string(ns) + ".";
  name.append(extension);
  return *dir / name;
}

// ---- ffmpeg runs

namespace {

// One frame run and whether it was stopped from outside (cancel or deadline),
// which ends a whole detection: its later passes could only be stopped alike.
struct FrameRun {
  Result<std::string> diag;
  bool stopped = false;
};

FrameRun frame_run(const std::string& ffmpeg_path, const std::string& input_path, const std::string& filter,
                   uint32_t max_frames, const std::string& pattern, const ChildLimits& limits) {
  platform::ChildOptions opts = child_options(limits);
  opts.capture_stderr = true;
  opts.max_capture_bytes = 4 << 20;  // showinfo writes a long line per frame
  auto run = platform::run_child(ffmpeg_path,
                                 {"-y", "-i", ffmpeg_input(input_path), "-vf", filter, "-fps_mode", "vfr", "-frames:v",
                                  std::to_string(max_frames), pattern},
                                 opts);
  if (!run) return {Error::message("ffmpeg spawn failed: " + run.error().text())};
  if (run->end == platform::ChildEnd::Cancelled) return {Error::message(CANCELLED_BY_OPERATOR), true};
  if (!run->success()) {
    return {Error::message("ffmpeg failed extracting frames (status " + platform::describe_end(*run, opts) + ")"),
            run->end == platform::ChildEnd::TimedOut};
  }
  return {core::utf8_lossy(run->err)};
}

}  // namespace

Result<std::string> run_ffmpeg_frames(const std::string& ffmpeg_path, const std::string& input_path,
                                      const std::string& filter, uint32_t max_frames, const std::string& pattern,
                                      const ChildLimits& limits) {
  return frame_run(ffmpeg_path, input_path, filter, max_frames, pattern, limits).diag;
}

std::optional<double> probe_duration(const std::string& ffmpeg_path, const std::string& media_path,
                                     const ChildLimits& limits) {
  platform::ChildOptions opts = child_options(limits);
  opts.time_limit = std::min<std::chrono::milliseconds>(opts.time_limit, VIDEO_PROBE_TIME_LIMIT);
  opts.capture_stderr = true;
  opts.max_capture_bytes = 1 << 20;
  auto run = platform::run_child(ffmpeg_path, {"-i", ffmpeg_input(media_path)}, opts);
  if (!run || run->end == platform::ChildEnd::Cancelled || run->end == platform::ChildEnd::TimedOut)
    return std::nullopt;
  return parse_ffmpeg_duration(core::utf8_lossy(run->err));
}

std::vector<double> parse_showinfo_times(std::string_view diag) {
  static constexpr std::string_view KEY = "pts_time:";
  std::vector<double> out;
  size_t pos = 0;
  while (pos < diag.size()) {
    size_t nl = diag.find('\n', pos);
    if (nl == std::string_view::npos) nl = diag.size();
    const std::string_view line = diag.substr(pos, nl - pos);
    pos = nl + 1;
    const size_t at = line.find(KEY);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = line.substr(at + KEY.size());
    size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '-' || rest[n] == '.')) ++n;
    const std::string_view digits = rest.substr(0, n);
    double v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::fixed);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) out.push_back(v);
  }
  return out;
}

Result<std::pair<std::string, std::vector<SceneFrame>>> detect_scenes(const std::string& ffmpeg_path,
                                                                      const std::string& video_path,
                                                                      const ChildLimits& limits, bool on_cpu) {
  using Found = std::pair<std::string, std::vector<SceneFrame>>;
  auto where = make_enrich_temp_dir("frames", "d");
  if (!where) return Error::message("create temp frame dir: " + where.error().text());
  const fs::path dir = *where;
  // A fresh name in our private folder: mkdir fails rather than reuse anything.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int e = errno;
    return Error::message("create temp frame dir: " + std::string(std::strerror(e)));
  }
  const std::string pattern = (dir / SCENE_FRAME_PATTERN).string();
  const uint32_t side = on_cpu ? SCENE_FRAME_SIDE_CPU : SCENE_FRAME_SIDE;
  auto fail = [&](std::string text) -> Result<Found> {
    remove_quietly(dir);
    return Error::message(std::move(text));
  };

  // Scene pass: the opening frame (the first shot has no cut before it), then
  // one frame per cut, timed by showinfo.
  const std::string scene_filter =
      std::string("select=eq(n\\,0)+gt(scene\\,") + SCENE_THRESHOLD_TEXT + "),showinfo," + scale_filter(side);
  auto scene = frame_run(ffmpeg_path, video_path, scene_filter, MAX_SCENE_FRAMES, pattern, limits);
  if (scene.stopped) return fail(scene.diag.error().text());
  {
    // A failed pass counts as no frames; what it may have written goes too,
    // so no stale file mixes with the next pass's frames.
    std::vector<std::string> files;
    if (auto listed = list_frames(dir)) files = std::move(*listed);
    if (scene.diag && files.size() >= 2) {
      const std::vector<double> times = parse_showinfo_times(*scene.diag);
      std::vector<SceneFrame> frames;
      for (size_t i = 0; i < files.size(); ++i) frames.push_back({files[i], i < times.size() ? times[i] : 0.0});
      return Found{dir.string(), std::move(frames)};
    }
    for (const auto& f : files) {
      std::error_code ec;
      fs::remove(f, ec);
    }
  }

  // Interval pass: frames spread over the whole duration, never closer than 2 s.
  double interval = MIN_FRAME_INTERVAL_SECS;
  if (auto d = probe_duration(ffmpeg_path, video_path, limits); d && *d > 0)
    interval = std::max(*d / MAX_SCENE_FRAMES, MIN_FRAME_INTERVAL_SECS);
  char interval_text[64];
  std::snprintf(interval_text, sizeof interval_text, "%.3f", interval);
  const std::string spread_filter = std::string("fps=1/") + interval_text + "," + scale_filter(side);
  auto spread = frame_run(ffmpeg_path, video_path, spread_filter, MAX_SCENE_FRAMES, pattern, limits);
  if (!spread.diag) return fail(spread.diag.error().text());
  {
    auto listed = list_frames(dir);
    if (!listed) return fail("read temp frame dir: " + listed.error().text());
    if (!listed->empty()) {
      std::vector<SceneFrame> frames;
      for (size_t i = 0; i < listed->size(); ++i) frames.push_back({(*listed)[i], static_cast<double>(i) * interval});
      return Found{dir.string(), std::move(frames)};
    }
  }

  // Single frame: whatever the first decodable picture is.
  auto single = frame_run(ffmpeg_path, video_path, scale_filter(side), 1, pattern, limits);
  if (single.stopped) return fail(single.diag.error().text());
  if (single.diag) {
    auto listed = list_frames(dir);
    if (!listed) return fail("read temp frame dir: " + listed.error().text());
    if (!listed->empty()) {
      std::vector<SceneFrame> frames;
      for (const auto& f : *listed) frames.push_back({f, 0.0});
      return Found{dir.string(), std::move(frames)};
    }
  }
  return fail("ffmpeg found no decodable video frames");
}

// ---- Pure helpers

uint64_t frame_dhash(const DecodedImage& image) {
  constexpr int COLS = 9, ROWS = 8;
  ensure_vips();
  const uint32_t w = image.width(), h = image.height();
  if (w == 0 || h == 0) return 0;
  auto rgb = to_rgb8_image(image.vips());
  if (!rgb) return 0;
  VipsImage* out = nullptr;
  int rc = vips_resize(rgb->get(), &out, double(COLS) / w, "vscale", double(ROWS) / h, "kernel", VIPS_KERNEL_LINEAR,
                       nullptr);
  auto small = own_vips_output(rc, out, "resize");
  if (!small) return 0;
  rc = vips_colourspace(small->get(), &out, VIPS_INTERPRETATION_B_W, nullptr);
  auto grey = own_vips_output(rc, out, "grey");
  if (!grey) return 0;
  rc = vips_cast_uchar(grey->get(), &out, nullptr);
  auto bytes = own_vips_output(rc, out, "cast");
  if (!bytes) return 0;
  // Exactly 9 × 8 one-band pixels; a rounding slip of libvips is cut or padded.
  if ((*bytes)->Xsize != COLS || (*bytes)->Ysize != ROWS) {
    rc = vips_embed(bytes->get(), &out, 0, 0, COLS, ROWS, "extend", VIPS_EXTEND_COPY, nullptr);
    bytes = own_vips_output(rc, out, "embed");
    if (!bytes) return 0;
  }
  size_t size = 0;
  void* mem = vips_image_write_to_memory(bytes->get(), &size);
  if (!mem) return 0;
  const auto* px = static_cast<const uint8_t*>(mem);
  const int bands = (*bytes)->Bands;
  uint64_t hash = 0;
  if (size >= size_t(COLS * ROWS * bands)) {
    for (int r = 0; r < ROWS; ++r) {
      for (int x = 0; x < COLS - 1; ++x) {
        const uint8_t left = px[(r * COLS + x) * bands];
        const uint8_t right = px[(r * COLS + x + 1) * bands];
        if (right < left) hash |= uint64_t{1} << (r * 8 + x);
      }
    }
  }
  g_free(mem);
  return hash;
}

std::vector<TimelineEntry> merge_similar_scene_lines(const std::vector<TimelineEntry>& entries) {
  std::vector<TimelineEntry> kept;
  std::set<std::string> last_words;
  for (const auto& e : entries) {
    if (trim_unicode(e.text).empty()) continue;
    std::set<std::string> words = scene_word_set(e.text);
    if (!kept.empty() && !words.empty() && !last_words.empty()) {
      size_t common = 0;
      for (const auto& w : words) common += last_words.count(w);
      const size_t either = words.size() + last_words.size() - common;
      if (double(common) / double(either) >= SCENE_LINE_SIMILARITY_LIMIT) continue;
    }
    kept.push_back(e);
    last_words = std::move(words);
  }
  return kept;
}

std::string format_timeline(const std::vector<TimelineEntry>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    double t = entries[i].ts_secs;
    if (std::isnan(t) || t < 0) t = 0;
    // Whole seconds, halves away from zero; a value past the integer range
    // saturates rather than wrapping.
    const double r = std::round(t);
    const uint64_t s = r >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(r);
    char secs[4];
    std::snprintf(secs, sizeof secs, "%02u", static_cast<unsigned>(s % 60));
    if (i) out.push_back('\n');
    out += "[" + std::to_string(s / 60) + ":" + secs + "] " + entries[i].text;
  }
  return out;
}

}  // namespace tessiva::app
