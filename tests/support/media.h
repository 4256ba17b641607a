// Shared helpers of the media tests: the tools that generate media at test time
// (ImageMagick, exiftool, ffmpeg), tiny generated clips, and small readers for
// the images we write.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/media/imaging.h"
#include "app/platform/child.h"
#include "app/platform/user_temp.h"
#include "support/temp_dir.h"

namespace tessiva::testing {

namespace fs = std::filesystem;

// True when ffmpeg can be run from PATH (tests that make clips skip without it).
inline bool have_ffmpeg() {
  platform::ChildOptions o;
  o.time_limit = std::chrono::seconds(20);
  auto r = platform::run_child("ffmpeg", {"-version"}, o);
  return r && r->success();
}

// Runs a tool from PATH and expects it to succeed; returns its standard output.
inline std::string run_tool(const std::vector<std::string>& argv) {
  platform::ChildOptions opts;
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  opts.time_limit = std::chrono::seconds(120);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto r = platform::run_child(argv[0], args, opts);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().text();
    return {};
  }
  if (!r->success()) ADD_FAILURE() << argv[0] << " failed: " << r->err;
  return r->out;
}

inline constexpr const char* FFMPEG = "/usr/bin/ffmpeg";

// Makes a one-second black clip, optionally tagged with a location.
inline std::string make_clip(const TempDir& dir, const std::string& name, const std::string& location) {
  const std::string out = dir / name;
  std::string cmd = std::string(FFMPEG) + " -hide_banner -loglevel error -f lavfi -i color=c=black:s=64x64:d=1 ";
  if (!location.empty()) cmd += "-metadata location=" + location + " ";
  cmd += "-y '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Writes a binary PPM of width × height from row-major RGB pixels.
inline void write_ppm(const std::string& path, int width, int height, const std::vector<Rgb>& px) {
  std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (const Rgb& p : px) {
    out.push_back(static_cast<char>(p.r));
    out.push_back(static_cast<char>(p.g));
    out.push_back(static_cast<char>(p.b));
  }
  write_file(path, out);
}

// Width, height and the RGB pixels of an image file, decoded by libvips as is.
struct Pixels {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

inline Pixels read_pixels(const std::string& path) {
  app::ensure_vips();
  Pixels p;
  VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
  if (!img) {
    ADD_FAILURE() << "cannot read " << path << ": " << app::take_vips_error("?");
    return p;
  }
  auto rgb = app::to_rgb8_image(img);
  g_object_unref(img);
  if (!rgb) {
    ADD_FAILURE() << rgb.error().text();
    return p;
  }
  size_t size = 0;
  void* mem = vips_image_write_to_memory(rgb->get(), &size);
  p.width = (*rgb)->Xsize;
  p.height = (*rgb)->Ysize;
  p.rgb.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
  g_free(mem);
  return p;
}

inline bool near(const Rgb& a, const Rgb& b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// Names of the files in a folder, sorted.
inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// This process's own enrichment temporaries ("trovenix_…_<pid>_…") in the
// per-user temporary folder.
inline std::vector<std::string> our_temp_entries() {
  std::vector<std::string> out;
  auto dir = platform::user_temp_dir();
  if (!dir) return out;
  const std::string mark = "_" + std::to_string(::getpid()) + "_";
  for (auto& name : list_dir(dir->string()))
    if (name.rfind("trovenix_", 0) == 0 && name.find(mark) != std::string::npos) out.push_back(name);
  return out;
}

inline bool has_temp_file(const std::string& dir) {
  for (auto& n : list_dir(dir)) {
    if (n.rfind(".tmp-", 0) == 0) return true;
  }
  return false;
}

}  // namespace tessiva::testing
