// Cost of a video's scenes and speech per hour of video, beside the floor of
// one plain ffmpeg decode of the same clip: scene frames of a clip with a cut
// every 30 s and of one without cuts (scene pass, probe and interval pass),
// and a transcription through the whisper-cli stand-in (sound track
// extraction plus a recogniser that reads the WAV). The peak of our temporary
// entries on disk is sampled while each phase runs.
//
//   enrich_media_bench [--minutes N] [--repeat N] [--keep DIR]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/enrich/scenes.h"
#include "app/enrich/speech.h"
#include "app/platform/child.h"
#include "app/platform/user_temp.h"

namespace fs = std::filesystem;
using namespace tessiva;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* FFMPEG = "ffmpeg";

bool run(const std::vector<std::string>& argv) {
  platform::ChildOptions opts;
  opts.capture_stderr = true;
  auto r = platform::run_child(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), opts);
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->err.c_str() : r.error().text().c_str());
    return false;
  }
  return true;
}

// A 640×360, 25 fps H.264 clip with a 44.1 kHz stereo AAC tone; with `cuts`
// its brightness jumps every 30 s.
bool make_clip(const std::string& path, int minutes, bool cuts) {
  const std::string secs = std::to_string(minutes * 60);
  std::string video = "testsrc2=s=640x360:r=25:d=" + secs;
  if (cuts) video += ",eq=brightness='mod(floor(t/30),2)*0.6-0.3':eval=frame";
  return run({FFMPEG,
              "-hide_banner",
              "-loglevel",
              "error",
              "-y",
              "-f",
              "lavfi",
              "-i",
              video,
              "-f",
              "lavfi",
              "-i",
              "sine=f=300:sample_rate=44100:d=" + secs,
              "-ac",
              "2",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-shortest",
              path});
}

// Bytes of our temporary entries ("trovenix_…_<pid>_…"), folders summed.
uint64_t temp_bytes() {
  auto dir = platform::user_temp_dir();
  if (!dir) return 0;
  const std::string mark = "_" + std::to_string(::getpid()) + "_";
  uint64_t sum = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(*dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("trovenix_", 0) != 0 || name.find(mark) == std::string::npos) continue;
    if (e.is_directory(ec)) {
      for (auto& f : fs::recursive_directory_iterator(e.path(), ec))
        if (f.is_regular_file(ec)) sum += f.file_size(ec);
    } else if (e.is_regular_file(ec)) {
      sum += e.file_size(ec);
    }
  }
  return sum;
}

struct Phase {
  double secs = 0;
  uint64_t peak_temp = 0;
};

int g_repeat = 2;

// Times `work` while a sampler notes the peak of our temporary bytes; the
// fastest of g_repeat runs counts, as the machine may be shared.
Phase measure_once(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      const uint64_t b = temp_bytes();
      if (b > peak) peak = b;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = Clock::now();
  work();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  return {secs, peak};
}

Phase measure(const std::function<void()>& work) {
  Phase best = measure_once(work);
  for (int i = 1; i < g_repeat; ++i) {
    const Phase p = measure_once(work);
    best.secs = std::min(best.secs, p.secs);
    best.peak_temp = std::max(best.peak_temp, p.peak_temp);
  }
  return best;
}

void report(const char* name, const Phase& p, double per_hour, double floor_secs) {
  std::printf("%-28s %8.1f s/hour  %5.2f× decode  peak temp %8.2f MiB\n", name, p.secs * per_hour, p.secs / floor_secs,
              double(p.peak_temp) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10;
  std::string keep;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--repeat") == 0) g_repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
  }
  const fs::path work =
      keep.empty() ? fs::temp_directory_path() / ("enrich_media_bench_" + std::to_string(getpid())) : fs::path(keep);
  fs::create_directories(work);
  const std::string cuts = (work / "cuts.mp4").string();
  const std::string plain = (work / "plain.mp4").string();
  const std::string model = (work / "ggml-base.bin").string();
  std::ofstream(model) << "model";
  std::printf("generating two %d-minute clips in %s\n", minutes, work.c_str());
  if ((!fs::exists(cuts) && !make_clip(cuts, minutes, true)) ||
      (!fs::exists(plain) && !make_clip(plain, minutes, false)))
    return 1;
  const double per_hour = 60.0 / minutes;

  const Phase floor = measure([&] {
    run({FFMPEG, "-hide_banner", "-loglevel", "error", "-i", "file:" + cuts, "-f", "null", "-"});
  });
  auto scenes_of = [&](const std::string& clip, size_t& count) {
    return measure([&] {
      auto got = app::detect_scenes(FFMPEG, clip);
      if (!got) {
        std::fprintf(stderr, "detect_scenes: %s\n", got.error().text().c_str());
        return;
      }
      count = got->second.size();
      std::error_code ec;
      fs::remove_all(got->first, ec);
    });
  };
  size_t cut_frames = 0, plain_frames = 0;
  const Phase scenes_cuts = scenes_of(cuts, cut_frames);
  const Phase scenes_plain = scenes_of(plain, plain_frames);
  ::setenv("WHISPER_STANDIN_MODE", "", 1);
  size_t words = 0;
  const Phase speech = measure([&] {
    auto got = app::transcribe_media(FFMPEG, std::string(TESSIVA_STANDIN_DIR) + "/whisper-cli", model, cuts, nullptr);
    if (!got) {
      std::fprintf(stderr, "transcribe_media: %s\n", got.error().text().c_str());
      return;
    }
    words = got->text.size();
  });

  std::printf("\nper hour of 640x360 25 fps video (measured on %d minutes)\n", minutes);
  report("plain decode (floor)", floor, per_hour, floor.secs);
  report("scenes, a cut every 30 s", scenes_cuts, per_hour, floor.secs);
  report("scenes, no cuts", scenes_plain, per_hour, floor.secs);
  report("speech (whisper stand-in)", speech, per_hour, floor.secs);
  std::printf("frames: %zu with cuts, %zu without (at most 120 whatever the length); transcript %zu bytes\n",
              cut_frames, plain_frames, words);
  // Frames are bounded; the sound track grows with the length (16 kHz mono 16-bit).
  std::printf("speech temp per hour: %.1f MiB\n", double(speech.peak_temp) * per_hour / (1024.0 * 1024.0));
  if (keep.empty()) fs::remove_all(work);
  return 0;
}
