// Face crops: the box with its margin is cut from the image already in memory,
// scaled with Lanczos3 to fill 256 × 256 (only the small cut is resampled), the
// centre square kept, and the JPEG published through the media cache.
#include "app/platform/files.h"
#include "app/media/face_crops.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "app/media/thumbs.h"
#include "core/catalog.h"

namespace tessiva::app {
namespace {

// Float to u32 the saturating way: negative or NaN gives 0.
uint32_t sat_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

uint32_t round_side(double v) {
  double r = std::round(v);
  if (!(r >= 1.0)) return 1;
  if (r > 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(r);
}

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The source indices and normalised weights of each output index of one axis.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weight;  // count[d] weights per output index, back to back
  std::vector<uint32_t> offset;
};

// Taps of the output indices [from, from + n) of a src → dst axis.
Taps lanczos_taps(uint32_t src, uint32_t dst, uint32_t from, uint32_t n) {
  Taps t;
  const double scale = double(dst) / double(src);
  const double stretch = std::max(1.0, 1.0 / scale);  // widen the window when shrinking
  const double support = 3.0 * stretch;
  for (uint32_t d = from; d < from + n; ++d) {
    const double centre = (double(d) + 0.5) / scale;
    int64_t lo = std::max<int64_t>(0, int64_t(std::floor(centre - support)));
    int64_t hi = std::min<int64_t>(src, int64_t(std::ceil(centre + support)));
    if (hi <= lo) {  // keep at least the nearest pixel
      lo = std::min<int64_t>(int64_t(src) - 1, std::max<int64_t>(0, int64_t(centre)));
      hi = lo + 1;
    }
    std::vector<double> w;
    double sum = 0;
    for (int64_t s = lo; s < hi; ++s) {
      double v = lanczos3((double(s) + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    t.first.push_back(uint32_t(lo));
    t.count.push_back(uint32_t(hi - lo));
    t.offset.push_back(uint32_t(t.weight.size()));
    for (double v : w) t.weight.push_back(float(sum != 0 ? v / sum : 1.0 / double(w.size())));
  }
  return t;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> face_crop_path(const std::string& dir, std::string_view id) {
  if (!is_face_id(id)) return Error::message("invalid face id: " + std::string(id));
  return dir + "/face-" + std::string(id) + ".jpg";
}

FaceCropPlan plan_face_crop(uint32_t image_width, uint32_t image_height, float x, float y, float w, float h) {
  const float W = float(image_width), H = float(image_height);
  const float mx = 0.2f * w, my = 0.2f * h;
  // fmaxf/fminf pass over a NaN operand, so an undefined edge falls back to the bound.
  const float x0 = std::fminf(std::fmaxf(x - mx, 0.0f), std::fmaxf(W - 1.0f, 0.0f));
  const float y0 = std::fminf(std::fmaxf(y - my, 0.0f), std::fmaxf(H - 1.0f, 0.0f));
  const float x1 = std::fminf(std::fmaxf(x + w + mx, x0 + 1.0f), W);
  const float y1 = std::fminf(std::fmaxf(y + h + my, y0 + 1.0f), H);

  FaceCropPlan p;
  p.left = sat_u32(x0);
  p.top = sat_u32(y0);
  p.width = sat_u32(std::fmaxf(x1 - x0, 1.0f));
  p.height = sat_u32(std::fmaxf(y1 - y0, 1.0f));
  // Keep the cut inside the image, and never empty.
  p.left = std::min(p.left, image_width > 0 ? image_width - 1 : 0);
  p.top = std::min(p.top, image_height > 0 ? image_height - 1 : 0);
  p.width = std::max<uint32_t>(1, std::min(p.width, image_width - p.left));
  p.height = std::max<uint32_t>(1, std::min(p.height, image_height - p.top));

  const double factor = std::max(double(kFaceCropPx) / double(p.width), double(kFaceCropPx) / double(p.height));
  p.scaled_width = round_side(double(p.width) * factor);
  p.scaled_height = round_side(double(p.height) * factor);
  if (p.scaled_height > p.scaled_width) {
    p.keep_y = (p.scaled_height - kFaceCropPx) / 2;
  } else if (p.scaled_width > kFaceCropPx) {
    p.keep_x = (p.scaled_width - kFaceCropPx) / 2;
  }
  return p;
}

std::vector<uint8_t> lanczos3_window_rgb8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t new_width,
                                          uint32_t new_height, uint32_t x0, uint32_t y0, uint32_t out_width,
                                          uint32_t out_height) {
  const Taps tx = lanczos_taps(width, new_width, x0, out_width);
  const Taps ty = lanczos_taps(height, new_height, y0, out_height);
  // Only the source rows the window draws on go through the horizontal pass.
  const uint32_t row_lo = ty.first.empty() ? 0 : ty.first.front();
  const uint32_t row_hi = ty.first.empty() ? 0 : ty.first.back() + ty.count.back();
  const size_t stride = size_t(out_width) * 3;
  std::vector<float> mid(stride * (row_hi - row_lo));
  for (uint32_t y = row_lo; y < row_hi; ++y) {
    const uint8_t* row = src + size_t(y) * width * 3;
    float* out = mid.data() + size_t(y - row_lo) * stride;
    for (uint32_t d = 0; d < out_width; ++d) {
      float r = 0, g = 0, b = 0;
      for (uint32_t k = 0; k < tx.count[d]; ++k) {
        const uint8_t* px = row + size_t(tx.first[d] + k) * 3;
        const float wt = tx.weight[tx.offset[d] + k];
        r += wt * px[0];
        g += wt * px[1];
        b += wt * px[2];
      }
      out[size_t(d) * 3] = r;
      out[size_t(d) * 3 + 1] = g;
      out[size_t(d) * 3 + 2] = b;
    }
  }
  std::vector<uint8_t> result(stride * out_height);
  for (uint32_t d = 0; d < out_height; ++d) {
    uint8_t* out = result.data() + size_t(d) * stride;
    for (size_t c = 0; c < stride; ++c) {
      float v = 0;
      for (uint32_t k = 0; k < ty.count[d]; ++k) {
        v += ty.weight[ty.offset[d] + k] * mid[size_t(ty.first[d] + k - row_lo) * stride + c];
      }
      out[c] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return result;
}

std::vector<uint8_t> lanczos3_rgb8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t new_width,
                                   uint32_t new_height) {
  return lanczos3_window_rgb8(src, width, height, new_width, new_height, 0, 0, new_width, new_height);
}

Result<std::string> render_face_crop(const DecodedImage& image, const core::FaceRow& face, const std::string& target,
                                     const std::string& dir) {
  auto fail = [](const std::string& cause) { return Error::message("encode failed: " + cause); };
  const FaceCropPlan p = plan_face_crop(image.width(), image.height(), face.x, face.y, face.w, face.h);

  VipsImage* cut = nullptr;
  if (vips_extract_area(image.vips(), &cut, int(p.left), int(p.top), int(p.width), int(p.height), nullptr) != 0) {
    return fail(take_vips_error("cannot cut the face box"));
  }
  VipsImagePtr cut_owned(cut);
  auto rgb = to_rgb8_image(cut);
  if (!rgb) return fail(rgb.error().text());
  size_t size = 0;
  void* mem = vips_image_write_to_memory(rgb->get(), &size);
  if (!mem) return fail(take_vips_error("cannot read the face box"));
  // Only the kept centre square is resampled: a sliver of a box scaled to fill
  // 256 pixels across can be millions of pixels tall.
  const uint32_t side = kFaceCropPx;
  const uint32_t cols = std::min(side, p.scaled_width - p.keep_x);
  const uint32_t rows = std::min(side, p.scaled_height - p.keep_y);
  std::vector<uint8_t> window = lanczos3_window_rgb8(static_cast<const uint8_t*>(mem), p.width, p.height,
                                                     p.scaled_width, p.scaled_height, p.keep_x, p.keep_y, cols, rows);
  g_free(mem);
  std::vector<uint8_t> square(size_t(side) * side * 3, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    std::copy_n(window.data() + size_t(r) * cols * 3, size_t(cols) * 3, square.data() + size_t(r) * side * 3);
  }

  auto img = image_from_rgb8(square, side, side);
  if (!img) return fail(img.error().text());
  auto jpeg = encode_jpeg(img->get(), kCacheJpegQuality);
  if (!jpeg) return fail(jpeg.error().text());
  auto temp = write_cache_temp(dir, *jpeg);
  if (!temp) return fail(temp.error().text());
  if (auto ok = publish_cache_entry(*temp, target); !ok) return ok.error();
  return target;
}

Result<void> ensure_face_crops(const DecodedImage& image, const std::vector<core::FaceRow>& faces,
                               const std::string& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  for (const auto& face : faces) {
    TRY_ASSIGN(target, face_crop_path(dir, face.id));
    if (is_regular_file(*target)) continue;  // never redrawn here, even if the box moved
    auto made = render_face_crop(image, face, *target, dir);
    if (!made) return made.error();
  }
  return Ok();
}

void remove_face_crops(const std::string& dir, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto path = face_crop_path(dir, id);
    if (path) ::unlink(path->c_str());
  }
}

Result<std::string> face_thumb_task(const core::FaceRow& face, const std::string& photo_path,
                                    const std::vector<core::FaceRow>& faces, const std::string& dir,
                                    const std::string& target) {
  auto image = decode_image_oriented(photo_path);
  if (!image) return Error::message("decode " + photo_path + ": " + image.error().text());
  // One decode serves every face of the photo; a failure here only means the
  // other faces' crops are made later, on their own request.
  (void)ensure_face_crops(*image, faces, dir);
  return render_face_crop(*image, face, target, dir);
}

Result<std::string> face_thumb_job(const std::string& db_path, const std::string& dir, const std::string& face_id,
                                   std::counting_semaphore<4>& limiter, const BlockingRun& run_blocking) {
  // Ids become file names: only true face ids are looked at.
  auto target = face_crop_path(dir, face_id);
  if (!target) return Error::message("face not found");
  if (is_regular_file(*target)) return *target;

  core::FaceRow face;
  std::string photo_path;
  std::vector<core::FaceRow> faces;
  {
    TRY_ASSIGN(cat, core::Catalog::open(db_path));
    TRY_ASSIGN(found, cat->get_face(face_id));
    if (!*found) return Error::message("face not found");
    face = std::move(**found);
    TRY_ASSIGN(item, cat->get_media(face.item_id));
    if (!*item) return Error::message("face's item not found");
    photo_path = (*item)->path;
    TRY_ASSIGN(all, cat->faces_of_item(face.item_id));
    faces = std::move(*all);
  }  // no catalog is held while waiting for a permit

  // A photo later replaced by a link is refused, never read through.
  if (auto ok = platform::refuse_non_regular(photo_path); !ok) return ok.error();
  const Permit permit(limiter);
  // Another request may have made it while this one waited.
  if (is_regular_file(*target)) return *target;
  return run_blocking(
      [face, photo_path, faces, dir, t = *target] { return face_thumb_task(face, photo_path, faces, dir, t); });
}

}  // namespace tessiva::app
