// Cache keys, atomic publishing and image thumbnails. Every cache file is written
// to a fresh temporary file in the cache folder and renamed into place, so a
// reader never sees half a file and no write goes through an existing file or link.
#include "app/media/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "app/media/imaging.h"
#include "core/ids.h"

namespace tessiva::app {
namespace {

// Attempts at a free temporary name before giving up (two writers rarely meet).
constexpr int kTempNameAttempts = 64;

// Writes the lowest byte first whatever the machine's own byte order, so 258 gives 02 01 and six
// zero bytes and the hashed stream is the same on every host.
void put_u64le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Works out the key again from the file's present state, so a source whose size or modification
// second has changed simply misses. `lstat` with the regular-file test makes a link standing at
// the target count as a miss too.
std::optional<std::string> cached_entry(const std::string& dir, const std::string& path, const char* ext) {
  std::string target = dir + "/" + thumb_cache_key(path) + ext;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return target;
  return std::nullopt;
}

std::string errno_text(int e) { return std::strerror(e); }

// One axis of the area-average sampler: for each output index, the source
// indices and weights it draws on.
struct AxisTaps {
  // Taps of all outputs lie end to end in `idx` and `weight`; output d owns the `count[d]` entries
  // from `start[d]`, and their weights add up to 1 apart from float rounding.
  std::vector<uint32_t> start;  // first tap of each output index in idx/weight
  std::vector<uint32_t> count;
  std::vector<uint32_t> idx;
  std::vector<float> weight;
};

// Shrinking gives each output a run of whole source pixels with equal weights. For 10 to 4, r is
// 2.5 and the rounded-up borders are 0, 3, 5, 8, 10, so the blocks hold 3, 2, 3 and 2 pixels. With
// `mirror` the blocks are counted from the far end: output 0 then averages stored pixels 1 and 0,
// a block of 2 instead of 3. The output itself is not flipped. Both lengths must be at least 1.
AxisTaps axis_taps(uint32_t src_len, uint32_t dst_len, bool mirror) {
  AxisTaps t;
  const float r = static_cast<float>(src_len) / static_cast<float>(dst_len);
  auto map = [&](uint32_t s) { return mirror ? src_len - 1 - s : s; };
  for (uint32_t d = 0; d < dst_len; ++d) {
    uint32_t u = mirror ? dst_len - 1 - d : d;
    float fa = std::ceil(static_cast<float>(u) * r);
    float fb = std::ceil(static_cast<float>(u + 1) * r);
    uint32_t a = static_cast<uint32_t>(std::clamp(fa, 0.0f, static_cast<float>(src_len)));
    uint32_t b = static_cast<uint32_t>(std::clamp(fb, 0.0f, static_cast<float>(src_len)));
    t.start.push_back(static_cast<uint32_t>(t.idx.size()));
    // Enlarging can also land here: for 2 to 4, output 0 covers [0, 1) and copies pixel 0, while
    // output 1 has the empty range [1, 1) and is blended.
    if (b > a) {
      float w = 1.0f / static_cast<float>(b - a);
      for (uint32_t s = a; s < b; ++s) {
        t.idx.push_back(map(s));
        t.weight.push_back(w);
      }
      t.count.push_back(b - a);
    } else {
      // Enlarging: blend the two source pixels around the sample position.
      float pos = (static_cast<float>(u) + 0.5f) * r - 0.5f;
      // Keeps both taps inside the source. For 2 to 4, the last position 1.25 becomes 1, so `lo`
      // and `hi` are both 1 and the second weight is 0; output 1 sits at 0.25 and gets weights
      // 0.75 and 0.25.
      pos = std::clamp(pos, 0.0f, static_cast<float>(src_len - 1));
      uint32_t lo = static_cast<uint32_t>(std::floor(pos));
      uint32_t hi = std::min(lo + 1, src_len - 1);
      float f = pos - static_cast<float>(lo);
      t.idx.push_back(map(lo));
      t.weight.push_back(1.0f - f);
      t.idx.push_back(map(hi));
      t.weight.push_back(f);
      t.count.push_back(2);
    }
  }
  return t;
}

}  // namespace

// ---- Cache keys

std::string cache_key_stream(std::string_view path, std::optional<uint64_t> size_bytes,
                             std::optional<int64_t> mtime_s) {
  // Pieces are appended without their slashes, and empty pieces and any "." after a slash are
  // dropped, so "a//b/./c/" and "a/b/c" give the same stream. A leading "." and every ".." stay.
  // Changing these bytes changes every key and orphans the existing cache entries.
  std::string out;
  uint64_t counter = 0;
  size_t i = 0;
  bool after_sep = false;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(i, end - i);
    bool skip = piece.empty() || (piece == "." && after_sep);
    if (!skip) {
      out.append(piece);
      counter = counter + piece.size();
      // Rotating right by two after adding each length makes the counter depend on where the
      // pieces split: "a/bc" and "ab/c" both append "abc" but end with different counters.
      counter = (counter >> 2) | (counter << 62);
    }
    if (end == path.size()) break;
    after_sep = true;
    i = end + 1;
  }
  put_u64le(out, counter);
  if (size_bytes) {
    put_u64le(out, *size_bytes);
    // The time is added only alongside a size, and a time before 1970 is left out rather than
    // wrapped to a huge unsigned value.
    if (mtime_s && *mtime_s >= 0) put_u64le(out, static_cast<uint64_t>(*mtime_s));
  }
  return out;
}

// Resolving the path first lets a link and its target share one entry; if that fails, the path is
// hashed as given. A file that cannot be examined still gets a key, from its path alone, so this
// never reports an error.
std::string thumb_cache_key(const std::string& path) {
  std::string hashed = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    hashed = real;
    std::free(real);
  }
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
    mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  }
  return core::hex16(core::siphash13(cache_key_stream(hashed, size, mtime)));
}

std::optional<std::string> cached_jpeg(const std::string& dir, const std::string& path) {
  return cached_entry(dir, path, ".jpg");
}

std::optional<std::string> cached_mp4(const std::string& dir, const std::string& path) {
  return cached_entry(dir, path, ".mp4");
}

// ---- Writing entries

std::string temp_cache_path(const std::string& dir) {
  // Only proposes a name and creates nothing; two calls may get the same one, which
  // `write_cache_temp` settles. The name lies in `dir` itself so that the later rename stays
  // within one file system.
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return dir + "/.tmp-" + std::to_string(ns < 0 ? 0 : ns);
}

// On success the caller owns the closed temporary file and must publish or delete it; on failure
// after creation it is already removed.
Result<std::string> write_cache_temp(const std::string& dir, std::string_view bytes) {
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    path = temp_cache_path(dir);
    if (attempt > 0) path += "-" + std::to_string(attempt);
    // `O_EXCL` refuses any name already present, a link included, so two writers can't share a
    // file. Only that clash is retried, with "-1", "-2" and so on added; other errors end the loop
    // at once.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      int e = errno;
      return Error::message("cannot create \"" + path + "\": " + errno_text(e));
    }
  }
  if (fd < 0) return Error::message("cannot create a temporary file in \"" + dir + "\": " + errno_text(EEXIST));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no `errno`, so it is reported as an I/O error instead of
      // looping forever.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return Error::message("cannot write \"" + path + "\": " + errno_text(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so the file must not be published
  // before this succeeds.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Error::message("cannot write \"" + path + "\": " + errno_text(e));
  }
  return path;
}

// The temporary name is used up either way: renamed over any existing target in one step, or
// unlinked on failure.
Result<void> publish_cache_entry(const std::string& temp, const std::string& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Error::message("failed to publish cache entry: " + errno_text(e));
  }
  return Ok();
}

// ---- Thumbnails

PixelSize fit_within(uint32_t width, uint32_t height, uint32_t box) {
  // The smaller ratio makes both sides fit, and small pictures are enlarged: with a box of 400,
  // 4000×3000 becomes 400×300 and 100×50 becomes 400×200. A zero side divides to infinity, leaving
  // the other side's ratio to decide.
  double a = static_cast<double>(box) / static_cast<double>(width);
  double b = static_cast<double>(box) / static_cast<double>(height);
  double ratio = std::isnan(a) ? b : std::min(a, b);
  auto side = [&](uint32_t v) {
    double s = std::round(static_cast<double>(v) * ratio);  // halves away from zero
    // Written as a negation so that NaN (zero times infinity) also gives 1. A 4000×2 strip in a
    // box of 400 would round to height 0 and gets 1 here.
    if (!(s >= 1.0)) return uint32_t{1};
    if (s > static_cast<double>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(s);
  };
  return {side(width), side(height)};
}

// `src` must hold `height` rows of exactly `width` × 3 bytes, with no padding. Each source row is
// reduced horizontally and then added to `acc` by its vertical weight; the sums stay float and are
// rounded once, at the end. The mirror flags only shift the block borders, as in `axis_taps`.
std::vector<uint8_t> area_average_rgb8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t new_width,
                                       uint32_t new_height, bool mirror_x, bool mirror_y) {
  const AxisTaps tx = axis_taps(width, new_width, mirror_x);
  const AxisTaps ty = axis_taps(height, new_height, mirror_y);
  std::vector<uint8_t> out(size_t(new_width) * new_height * 3);
  std::vector<float> row(size_t(new_width) * 3);
  std::vector<float> acc(size_t(new_width) * 3);
  const size_t stride = size_t(width) * 3;
  for (uint32_t j = 0; j < new_height; ++j) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (uint32_t k = 0; k < ty.count[j]; ++k) {
      const uint32_t y = ty.idx[ty.start[j] + k];
      const float wy = ty.weight[ty.start[j] + k];
      const uint8_t* line = src + size_t(y) * stride;
      for (uint32_t i = 0; i < new_width; ++i) {
        float r = 0, g = 0, b = 0;
        const uint32_t s0 = tx.start[i];
        for (uint32_t m = 0; m < tx.count[i]; ++m) {
          const uint8_t* px = line + size_t(tx.idx[s0 + m]) * 3;
          const float w = tx.weight[s0 + m];
          r += w * px[0];
          g += w * px[1];
          b += w * px[2];
        }
        acc[size_t(i) * 3] += wy * r;
        acc[size_t(i) * 3 + 1] += wy * g;
        acc[size_t(i) * 3 + 2] += wy * b;
      }
    }
    uint8_t* dst = out.data() + size_t(j) * new_width * 3;
    for (size_t c = 0; c < acc.size(); ++c) {
      dst[c] = static_cast<uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  }
  return out;
}

namespace {

// The JPEG loader may scale by 1/2, 1/4 or 1/8 while decoding; the largest factor
// that still leaves at least the thumbnail's size in both axes is taken, so the
// area average then works on far fewer pixels and gives the same output size.
int jpeg_shrink_for(uint32_t width, uint32_t height, uint32_t out_w, uint32_t out_h) {
  // Tried from the largest down, with division rounding down so the estimate errs towards too
  // small. For 1000×750 to 400×300, 8 and 4 leave widths of 125 and 250, so 2 (500×375) is taken.
  for (int s : {8, 4, 2}) {
    if (width / uint32_t(s) >= out_w && height / uint32_t(s) >= out_h) return s;
  }
  return 1;
}

// Returns the path of an unpublished temporary file in `dir`, which the caller must rename. The
// header is opened at full scale first, because the budget check and the output size both need the
// photo's real dimensions.
Result<std::string> render_thumbnail(const std::string& path, const std::string& dir) {
  auto fail = [](const Error& e) { return Error::message("decode failed: " + e.text()); };
  if (auto ok = check_readable(path); !ok) return fail(ok.error());
  auto fmt = image_format_for_path(path);
  if (!fmt) return fail(fmt.error());
  auto header = open_image(path, *fmt, 1);
  if (!header) return fail(header.error());
  if (auto ok = check_decode_budget(header->get()); !ok) return fail(ok.error());
  const uint32_t w = static_cast<uint32_t>((*header)->Xsize), h = static_cast<uint32_t>((*header)->Ysize);

  // The thumbnail is sampled in the stored frame with the blocks laid out as in
  // the upright picture, then turned: only the small result is rotated.
  const int o = read_exif_orientation(path);
  // Orientations 5–8 exchange the axes, so the fit is computed on the upright shape and swapped
  // back for sampling. With a box of 400, a stored 4000×3000 photo of orientation 6 is 300×400
  // upright and is sampled at 400×300.
  const bool swap = o >= 5 && o <= 8;
  const PixelSize upright = swap ? fit_within(h, w, kThumbBoxPx) : fit_within(w, h, kThumbBoxPx);
  const uint32_t sw = swap ? upright.height : upright.width;
  const uint32_t sh = swap ? upright.width : upright.height;
  // Indexed by orientation, entry 0 being filler: true where turning upright reverses that stored
  // axis. Orientation 6 turns a quarter clockwise, so stored rows run right to left in the upright
  // picture and only Y is mirrored.
  static constexpr bool kMirrorX[9] = {false, false, true, true, false, false, false, true, true};
  static constexpr bool kMirrorY[9] = {false, false, false, true, true, false, true, true, false};
  const int oi = (o >= 1 && o <= 8) ? o : 1;

  VipsImagePtr img = std::move(*header);
  if (*fmt == ImageFormat::Jpeg) {
    int shrink = jpeg_shrink_for(w, h, sw, sh);
    if (shrink > 1) {
      auto shrunk = open_image(path, *fmt, shrink);
      if (!shrunk) return fail(shrunk.error());
      img = std::move(*shrunk);
    }
  }
  auto rgb = to_rgb8_image(img.get());
  if (!rgb) return fail(rgb.error());
  size_t size = 0;
  // Pixels are actually decoded here, so damaged image data can first show up at this call. The
  // buffer belongs to this function and is released with `g_free`.
  void* mem = vips_image_write_to_memory(rgb->get(), &size);
  if (!mem) return Error::message("decode failed: " + take_vips_error("decoder failed"));
  // Taken from the converted image, since a JPEG shrink makes it smaller than `w` × `h`; must be
  // read before the reset below.
  const uint32_t iw = static_cast<uint32_t>((*rgb)->Xsize), ih = static_cast<uint32_t>((*rgb)->Ysize);
  rgb->reset();
  img.reset();
  std::vector<uint8_t> small =
      area_average_rgb8(static_cast<const uint8_t*>(mem), iw, ih, sw, sh, kMirrorX[oi], kMirrorY[oi]);
  g_free(mem);

  // From here on failures carry the "encode failed: " prefix, including those of writing the
  // temporary file.
  auto enc_fail = [](const Error& e) { return Error::message("encode failed: " + e.text()); };
  auto stored = image_from_rgb8(small, sw, sh);
  if (!stored) return enc_fail(stored.error());
  auto turned = apply_orientation(stored->get(), oi);
  if (!turned) return enc_fail(turned.error());
  auto jpeg = encode_jpeg(turned->get(), kCacheJpegQuality);
  if (!jpeg) return enc_fail(jpeg.error());
  auto temp = write_cache_temp(dir, *jpeg);
  if (!temp) return enc_fail(temp.error());
  return *temp;
}

}  // namespace

Result<std::string> make_thumbnail(const std::string& path, const std::string& dir) {
  const std::string target = dir + "/" + thumb_cache_key(path) + ".jpg";
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return target;
  std::error_code ignored;
  // A failure here is not lost: without the folder, creating the temporary file fails and its
  // error names the path.
  std::filesystem::create_directories(dir, ignored);
  TRY_ASSIGN(temp, render_thumbnail(path, dir));
  if (auto ok = publish_cache_entry(*temp, target); !ok) return ok.error();
  return target;
}

Result<std::string> thumbnail_job(const std::string& path, const std::string& thumbs_dir, MediaJobLimiter& limiter,
                                  const ThumbnailMaker& make) {
  // A hit returns before a permit is taken, so finished thumbnails don't use up the limiter.
  if (auto hit = cached_jpeg(thumbs_dir, path)) return *hit;
  // Held until the function returns, on the error paths as well, so `make` runs entirely under the
  // permit.
  const Permit permit(limiter);
  try {
    return make(path, thumbs_dir);
  } catch (const std::exception& e) {
    return Error::message(std::string("thumbnail task failed: ") + e.what());
  } catch (...) {
    return Error::message("thumbnail task failed: unknown exception");
  }
}

}  // namespace tessiva::app
