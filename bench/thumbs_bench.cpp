// Thumbnail throughput and memory: 40 generated 24-megapixel JPEGs thumbnailed
// by four workers, next to vipsthumbnail on the same files with `xargs -P4 -n10`
// (ten files per process, so the floor is thumbnailing, not process starts), and
// the peak resident memory of four concurrent thumbnails and of four concurrent
// full decodes. Each phase runs in its own process so its peak is its own.
//
//   thumbs_bench [--files N]
#include <sys/resource.h>
#include <unistd.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/media/imaging.h"
#include "app/platform/child.h"
#include "app/media/thumbs.h"

namespace fs = std::filesystem;
using namespace tessiva;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 6000, kHeight = 4000;  // 24 megapixels
constexpr int kDistinct = 4;                  // distinct pictures; the rest are copies
constexpr int kWorkers = 4;
// Files handed to one vipsthumbnail process by the floor.
constexpr int kVipsFilesPerProcess = 10;

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::vector<std::string> jpegs_in(const std::string& dir) {
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".jpg") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Photo-like content: smooth Perlin noise per channel plus fine grain.
int generate(const std::string& dir, int count) {
  app::ensure_vips();
  for (int i = 0; i < kDistinct && i < count; ++i) {
    VipsImage* ch[3];
    for (int c = 0; c < 3; ++c) {
      if (vips_perlin(&ch[c], kWidth, kHeight, "cell_size", 200 + 50 * c, "uchar", TRUE, "seed", i * 3 + c, nullptr))
        return 1;
    }
    VipsImage *rgb = nullptr, *grain = nullptr, *mixed = nullptr, *out = nullptr;
    if (vips_bandjoin(ch, &rgb, 3, nullptr) ||
        vips_gaussnoise(&grain, kWidth, kHeight, "sigma", 12.0, "mean", 0.0, nullptr) ||
        vips_add(rgb, grain, &mixed, nullptr) || vips_cast_uchar(mixed, &out, nullptr)) {
      return 1;
    }
    std::string path = dir + "/photo_" + std::to_string(i) + ".jpg";
    if (vips_jpegsave(out, path.c_str(), "Q", 90, nullptr)) return 1;
    for (VipsImage* img : {ch[0], ch[1], ch[2], rgb, grain, mixed, out}) g_object_unref(img);
  }
  for (int i = kDistinct; i < count; ++i) {
    fs::copy_file(dir + "/photo_" + std::to_string(i % kDistinct) + ".jpg",
                  dir + "/photo_" + std::to_string(i) + ".jpg");
  }
  return 0;
}

// Four workers take the files in turn; prints seconds, images/s and peak RSS.
int thumbs(const std::string& dir, const std::string& out) {
  auto files = jpegs_in(dir);
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  app::ensure_vips();
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
          auto r = app::make_thumbnail(files[i], out);
          if (!r) {
            std::fprintf(stderr, "thumbnail failed: %s\n", r.error().text().c_str());
            ++failures;
          }
        }
      });
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.3f %.2f %ld %d\n", secs, double(files.size()) / secs, peak_rss_kib(), failures.load());
  return failures ? 1 : 0;
}

// Four full 24-megapixel decodes at once (twice); prints the peak RSS.
int decodes(const std::string& dir) {
  auto files = jpegs_in(dir);
  app::ensure_vips();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        auto img = app::decode_image_oriented(files[size_t(round * kWorkers + w) % files.size()]);
        if (!img) std::fprintf(stderr, "decode failed: %s\n", img.error().text().c_str());
      });
    }
  }
  std::printf("%ld\n", peak_rss_kib());
  return 0;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

platform::ChildResult run(const std::string& program, const std::vector<std::string>& args) {
  platform::ChildOptions opts;
  opts.capture_stdout = true;
  opts.time_limit = std::chrono::minutes(20);
  auto r = platform::run_child(program, args, opts);
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().text().c_str());
    std::exit(1);
  }
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--generate") return generate(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 3 && args[0] == "--thumbs") return thumbs(args[1], args[2]);
  if (args.size() == 2 && args[0] == "--decodes") return decodes(args[1]);

  int count = 40;
  if (args.size() == 2 && args[0] == "--files") count = std::atoi(args[1].c_str());

  std::string tmpl = (fs::temp_directory_path() / "thumbs_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl, photos = root + "/photos";
  fs::create_directories(photos);

  std::printf("generating %d JPEGs of %dx%d (%d distinct)...\n", count, kWidth, kHeight, kDistinct);
  std::fflush(stdout);
  run(self_exe(), {"--generate", photos, std::to_string(count)});

  double best_ours = 0, best_vips = 0;
  long ours_rss = 0;
  for (int round = 0; round < 2; ++round) {
    const std::string out = root + "/ours" + std::to_string(round);
    auto r = run(self_exe(), {"--thumbs", photos, out});
    double secs = 0, rate = 0;
    long rss = 0;
    int fails = 0;
    std::sscanf(r.out.c_str(), "%lf %lf %ld %d", &secs, &rate, &rss, &fails);
    best_ours = std::max(best_ours, rate);
    ours_rss = std::max(ours_rss, rss);

    const std::string vout = root + "/vips" + std::to_string(round);
    fs::create_directories(vout);
    auto t0 = Clock::now();
    // Files go to vipsthumbnail in batches, as a user would run it over a
    // folder: the floor measures thumbnailing, not the start of a process per file.
    run("/bin/sh",
        {"-c", "ls \"$0\"/*.jpg | xargs -P4 -n" + std::to_string(kVipsFilesPerProcess) +
                   " vipsthumbnail -s 512 -o \"$1\"/%s.jpg[Q=75]",
         photos, vout});
    double vsecs = std::chrono::duration<double>(Clock::now() - t0).count();
    best_vips = std::max(best_vips, double(count) / vsecs);
    std::printf("round %d: ours %.2f s (%.2f images/s), vipsthumbnail %.2f s (%.2f images/s)\n", round + 1, secs, rate,
                vsecs, double(count) / vsecs);
    std::fflush(stdout);
  }
  auto d = run(self_exe(), {"--decodes", photos});
  long decode_rss = std::atol(d.out.c_str());

  std::printf(
      "\nthumbnails, %d workers: %.2f images/s; vipsthumbnail -P4 -n%d: %.2f images/s; ratio %.2fx (target >= 0.8x)\n",
      kWorkers, best_ours, kVipsFilesPerProcess, best_vips, best_ours / best_vips);
  std::printf("peak RSS, 4 concurrent 24 MP thumbnails: %.1f MiB\n", double(ours_rss) / 1024.0);
  std::printf("peak RSS, 4 concurrent 24 MP full decodes: %.1f MiB\n", double(decode_rss) / 1024.0);
  fs::remove_all(root);
  return 0;
}
