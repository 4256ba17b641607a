// Upright decoding on libvips. The loader is picked from the extension only, the
// decode budget is checked on the header before pixels are made, and EXIF
// orientation is read by our own small reader (it needs one tag of IFD0 with
// exact type rules, and a TIFF's IFD0 may sit anywhere in a large file).
#include "app/media/imaging.h"
#include "app/platform/files.h"
#include "core/text.h"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tessiva::app {

// Turns photo files into upright libvips images, and converts between such images, RGB bytes and
// JPEG bytes. The shared decoding path opens the file once for its header, checks the budget,
// reads the orientation, may reopen a JPEG at a smaller scale, then copies the pixels to memory
// and turns them. The EXIF side works apart from libvips: a small reader supplies bytes, one
// walker per container finds the block, and the TIFF parser reads through a callback, so it serves
// whole files and extracted blocks alike. Image references are held in VipsImagePtr, and failure
// text is drained from libvips's error buffer. The entry points that may be the first to use
// libvips start it themselves.
void VipsImageUnref::operator()(VipsImage* img) const {
  if (img) g_object_unref(img);
}

// Runs the start-up once per process, and threads that arrive meanwhile wait for it. A failed
// start is printed and not tried again, so callers learn of it only through the errors of their
// own libvips calls.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tessiva") != 0) {
      std::fprintf(stderr, "imaging: libvips failed to start: %s\n", vips_error_buffer());
      vips_error_clear();
    }
    // Loads are keyed by file name in the operation cache; a file that changed
    // on disk must be decoded again, so the cache stays off.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
  });
}

// Copying the buffer also clears it, so the next failure does not carry this text along.
// "a\n\nb\n" becomes "a; b", and the fallback is used only when no non-empty line is left.
std::string take_vips_error(std::string_view fallback) {
  char* raw = vips_error_buffer_copy();
  std::string text = raw ? raw : "";
  g_free(raw);
  // One message per line; join them and drop the trailing line break.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out.empty() ? std::string(fallback) : out;
}

// Takes over the reference in `out`: on success it passes to the returned pointer, on failure a
// half-made output is released here. A null output counts as failure even when rc is 0.
Result<VipsImagePtr> own_vips_output(int rc, VipsImage* out, std::string_view what) {
  if (rc != 0 || !out) {
    if (out) g_object_unref(out);
    return Error::message(take_vips_error(what));
  }
  return VipsImagePtr(out);
}

// Adds a reference, so the caller keeps its own and the returned pointer can be replaced or
// dropped independently. `img` must not be null.
VipsImagePtr vips_add_ref(VipsImage* img) {
  g_object_ref(img);
  return VipsImagePtr(img);
}

namespace {

Result<VipsImagePtr> own(int rc, VipsImage* out, std::string_view what) { return own_vips_output(rc, out, what); }
VipsImagePtr add_ref(VipsImage* img) { return vips_add_ref(img); }

// ---- Reading the file for the EXIF step

// Reads the file as every reader of a library file does: the regular file at
// the path, never through a link put in its place.
class FileReader {
 public:
  // A failed open drops its error text and leaves fd_ at -1, so ok() has to be asked before
  // reading. file_ owns the descriptor and fd_ is only its number.
  explicit FileReader(const std::string& path) {
    if (auto opened = platform::open_catalogued_file(path)) {
      file_ = std::move(opened->fd);
      fd_ = platform::raw_fd(file_);
    }
  }

  bool ok() const { return fd_ >= 0; }
  // May return fewer bytes than asked, at the end of the file or on a read error, so callers check
  // the size: in a 100-byte file, read_at(90, 20) gives 10 bytes. pread leaves the file position
  // alone, so reads can come in any order.
  std::string read_at(uint64_t offset, size_t length) const {
    std::string buf(length, '\0');
    size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd_, buf.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return buf;
  }

 private:
  platform::UniqueFd file_;
  int fd_ = -1;
};

// Bounds for the container walks: EXIF blocks are small, and a damaged file must
// not make us read without end.
constexpr size_t kMaxExifBlockBytes = 16u * 1024 * 1024;
// Counts loop steps, not bytes: in the JPEG walk a single fill byte uses up one step too.
constexpr int kMaxChunks = 100000;
constexpr size_t kMaxExifSegmentBytes = 64u * 1024;

// The caller must already have checked that four bytes exist at `at`. Going through uint8_t stops
// a byte of 0x80 or more from being sign-extended into the higher bits. The bytes 00 00 00 0D give
// 13 here.
uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}
uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) | (uint32_t(uint8_t(b[at + 2])) << 16) |
         (uint32_t(uint8_t(b[at + 3])) << 24);
}

// Some writers keep the "Exif\0\0" preamble inside PNG and WebP chunks too.
std::string strip_exif_preamble(std::string block) {
  // The explicit length 6 is needed because the literal contains NUL bytes; without it the string
  // would end after "Exif" and the comparison could not match.
  if (block.size() >= 6 && block.compare(0, 6, std::string("Exif\0\0", 6)) == 0) block.erase(0, 6);
  return block;
}

// Walks the marker segments from just after the two-byte start marker. What it returns begins at
// the TIFF header, which is the origin of the offsets inside the block.
std::optional<std::string> jpeg_exif(const FileReader& f) {
  uint64_t pos = 2;
  for (int i = 0; i < kMaxChunks; ++i) {
    std::string m = f.read_at(pos, 4);
    // Two bytes are enough for a marker without a length, so a shorter read than four is only
    // refused further down, where the length is needed.
    if (m.size() < 2 || uint8_t(m[0]) != 0xFF) return std::nullopt;
    uint8_t marker = uint8_t(m[1]);
    if (marker == 0xFF) {  // fill byte
      pos += 1;
      continue;
    }
    // These markers stand alone with no length field, so reading the next two bytes as a length
    // would lose the walk's place.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9 || m.size() < 4) return std::nullopt;  // image data: no EXIF before it
    // The length counts its own two bytes but not the marker. With len 16 the body is 14 bytes at
    // pos + 4, and the next marker is at pos + 18.
    uint32_t len = (uint32_t(uint8_t(m[2])) << 8) | uint8_t(m[3]);
    if (len < 2) return std::nullopt;
    // Eight is the two length bytes plus the six-byte preamble. The same marker also carries other
    // data, such as XMP, so a segment without the preamble is passed over and the walk goes on.
    if (marker == 0xE1 && len >= 8) {
      std::string body = f.read_at(pos + 4, len - 2);
      if (body.size() >= 6 && body.compare(0, 6, std::string("Exif\0\0", 6)) == 0) return body.substr(6);
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

// Starts after the eight-byte signature. An eXIf chunk over the size bound ends the search with no
// result, and the data's checksum is not verified.
std::optional<std::string> png_exif(const FileReader& f) {
  uint64_t pos = 8;
  for (int i = 0; i < kMaxChunks; ++i) {
    std::string h = f.read_at(pos, 8);
    if (h.size() < 8) return std::nullopt;
    uint32_t len = be32(h, 0);
    std::string type = h.substr(4, 4);
    if (type == "eXIf") {
      if (len > kMaxExifBlockBytes) return std::nullopt;
      return strip_exif_preamble(f.read_at(pos + 8, len));
    }
    if (type == "IEND") return std::nullopt;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. A first chunk of 13
    // data bytes at 8 therefore puts the next one at 33. The 64-bit sum keeps a huge length from
    // wrapping back to an earlier position.
    pos += 12 + uint64_t(len);
  }
  return std::nullopt;
}

// Starts after the 12-byte RIFF header; here the type comes before the length, which is
// little-endian. The walk ends when no full chunk header can be read.
std::optional<std::string> webp_exif(const FileReader& f) {
  uint64_t pos = 12;
  for (int i = 0; i < kMaxChunks; ++i) {
    std::string h = f.read_at(pos, 8);
    if (h.size() < 8) return std::nullopt;
    uint32_t len = le32(h, 4);
    if (h.compare(0, 4, "EXIF") == 0) {
      if (len > kMaxExifBlockBytes) return std::nullopt;
      return strip_exif_preamble(f.read_at(pos + 8, len));
    }
    // RIFF pads odd-sized data to an even length without counting the pad byte: a length of 5
    // moves on by 14.
    pos += 8 + uint64_t(len) + (len & 1);
  }
  return std::nullopt;
}

// Which way a stored image is turned for each orientation, as libvips steps.
struct Turn {
  bool rotate = false;
  VipsAngle angle = VIPS_ANGLE_D0;
  bool flip = false;
  VipsDirection direction = VIPS_DIRECTION_HORIZONTAL;
};

Turn turn_for(int o) {
  switch (o) {
    case 2: return {false, VIPS_ANGLE_D0, true, VIPS_DIRECTION_HORIZONTAL};
    case 3: return {true, VIPS_ANGLE_D180, false, VIPS_DIRECTION_HORIZONTAL};
    case 4: return {false, VIPS_ANGLE_D0, true, VIPS_DIRECTION_VERTICAL};
    // The rotation comes first and the mirroring second, as apply_orientation does it. For 5, a
    // stored pixel (x, y) of an image h rows high goes to (h-1-y, x), then to (y, x). The opposite
    // order would give the result of 7.
    case 5: return {true, VIPS_ANGLE_D90, true, VIPS_DIRECTION_HORIZONTAL};
    case 6: return {true, VIPS_ANGLE_D90, false, VIPS_DIRECTION_HORIZONTAL};
    case 7: return {true, VIPS_ANGLE_D270, true, VIPS_DIRECTION_HORIZONTAL};
    case 8: return {true, VIPS_ANGLE_D270, false, VIPS_DIRECTION_HORIZONTAL};
    default: return {};
  }
}

// Runs the pending pipeline and keeps the pixels in memory, so errors the header did not reveal,
// such as a truncated file, come out here.
Result<VipsImagePtr> materialise(VipsImage* img, std::string_view what) {
  VipsImage* mem = vips_image_copy_memory(img);
  if (!mem) return Error::message(take_vips_error(what));
  return VipsImagePtr(mem);
}

}  // namespace

// ---- Formats and orientation

Result<ImageFormat> image_format_for_path(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // Only the last path component is searched, so a dot in a folder name is no extension. Names
  // like "photo." and ".jpg" count as having none.
  if (dot == std::string_view::npos || dot + 1 == name.size() || dot == 0) {
    return Error::message("unsupported image format: no file extension");
  }
  std::string ext = ascii_lower(name.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
  if (ext == "png") return ImageFormat::Png;
  if (ext == "gif") return ImageFormat::Gif;
  if (ext == "bmp") return ImageFormat::Bmp;
  if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
  if (ext == "webp") return ImageFormat::WebP;
  return Error::message("unsupported image format: ." + ext);
}

// Returns 1, meaning no turn, for whatever it cannot read or accept. Offsets passed to read_at
// count from the TIFF header, and a short answer from it is expected and checked.
int orientation_from_tiff(const ReadAt& read_at) {
  std::string head = read_at(0, 8);
  if (head.size() < 8) return 1;
  bool little;
  if (head.compare(0, 2, "II") == 0)
    little = true;
  else if (head.compare(0, 2, "MM") == 0)
    little = false;
  else
    return 1;
  auto u16 = [&](const std::string& b, size_t at) -> uint32_t {
    uint32_t a = uint8_t(b[at]), c = uint8_t(b[at + 1]);
    return little ? (a | (c << 8)) : ((a << 8) | c);
  };
  auto u32 = [&](const std::string& b, size_t at) -> uint32_t { return little ? le32(b, at) : be32(b, at); };
  if (u16(head, 2) != 42) return 1;
  uint64_t ifd = u32(head, 4);
  std::string count_bytes = read_at(ifd, 2);
  if (count_bytes.size() < 2) return 1;
  uint32_t count = u16(count_bytes, 0);
  // The count is 16 bits wide, so this asks for at most 65535 × 12 = 786420 bytes.
  std::string entries = read_at(ifd + 2, size_t(count) * 12);
  // A directory cut short is used as far as its whole entries go: 30 bytes read for a count of 10
  // leave 2 entries.
  if (entries.size() < size_t(count) * 12) count = static_cast<uint32_t>(entries.size() / 12);
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = size_t(i) * 12;
    // Tag 274 is the orientation. The first entry with it decides the result, even if its value is
    // refused. An entry holds the tag at 0, the type at 2, the count at 4 and the value, or the
    // offset to it, at 8.
    if (u16(entries, e) != 274) continue;
    uint32_t type = u16(entries, e + 2);
    uint32_t n = u32(entries, e + 4);
    if (n == 0) return 1;
    uint32_t value = 0;
    if (type == 1) {  // BYTE: four or fewer sit in the entry itself
      std::string v = n <= 4 ? entries.substr(e + 8, 1) : read_at(u32(entries, e + 8), 1);
      if (v.size() < 1) return 1;
      value = uint8_t(v[0]);
    } else if (type == 3) {  // SHORT: two or fewer inline
      // A short value fills the first two bytes of the four-byte field, so it must be read at its
      // own width: big-endian 00 06 00 00 is 6 as a SHORT but 393216 as a LONG.
      std::string v = n <= 2 ? entries.substr(e + 8, 2) : read_at(u32(entries, e + 8), 2);
      if (v.size() < 2) return 1;
      value = u16(v, 0);
    } else if (type == 4) {  // LONG: one inline
      std::string v = n <= 1 ? entries.substr(e + 8, 4) : read_at(u32(entries, e + 8), 4);
      if (v.size() < 4) return 1;
      value = u32(v, 0);
    } else {
      return 1;
    }
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// Chooses the container by the leading bytes, not by the extension. Nothing is returned for a file
// that cannot be opened, an unknown container or a missing block.
std::optional<std::string> read_exif_block(const std::string& path) {
  FileReader f(path);
  if (!f.ok()) return std::nullopt;
  std::string magic = f.read_at(0, 12);
  if (magic.size() >= 4 && (magic.compare(0, 4, "II*\0", 4) == 0 || magic.compare(0, 4, "MM\0*", 4) == 0)) {
    // A TIFF file is itself the TIFF structure; EXIF readers take at most
    // the 64 KiB an EXIF segment can hold.
    return f.read_at(0, kMaxExifSegmentBytes);
  }
  std::optional<std::string> block;
  if (magic.size() >= 3 && magic.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    block = jpeg_exif(f);
  } else if (magic.size() >= 8 && magic.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0) {
    block = png_exif(f);
  } else if (magic.size() >= 12 && magic.compare(0, 4, "RIFF") == 0 && magic.compare(8, 4, "WEBP") == 0) {
    block = webp_exif(f);
  }
  return block;
}

// Finds the block as read_exif_block does, except for TIFF, where the parser reads the file
// directly because the directory may lie beyond the first 64 KiB. A file that cannot be opened or
// has no EXIF gives 1.
int read_exif_orientation(const std::string& path) {
  FileReader f(path);
  if (!f.ok()) return 1;
  std::string magic = f.read_at(0, 12);
  std::optional<std::string> block;
  if (magic.size() >= 4 && (magic.compare(0, 4, "II*\0", 4) == 0 || magic.compare(0, 4, "MM\0*", 4) == 0)) {
    // A TIFF file is itself the TIFF structure; read it in place.
    return orientation_from_tiff([&](uint64_t off, size_t len) { return f.read_at(off, len); });
  }
  if (magic.size() >= 3 && magic.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    block = jpeg_exif(f);
  } else if (magic.size() >= 8 && magic.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0) {
    block = png_exif(f);
  } else if (magic.size() >= 12 && magic.compare(0, 4, "RIFF") == 0 && magic.compare(8, 4, "WEBP") == 0) {
    block = webp_exif(f);
  }
  if (!block) return 1;
  const std::string& b = *block;
  return orientation_from_tiff([&](uint64_t off, size_t len) -> std::string {
    // substr throws when the start is past the end, and a damaged block can name any offset. A
    // length running past the end is simply cut, which the parser notices by size.
    if (off >= b.size()) return {};
    return b.substr(static_cast<size_t>(off), len);
  });
}

// ---- Decoded images

uint32_t DecodedImage::width() const { return static_cast<uint32_t>(img_->Xsize); }
SampleFormat DecodedImage::format() const {
  switch (img_->BandFmt) {
    case VIPS_FORMAT_UCHAR: return SampleFormat::U8;
    case VIPS_FORMAT_USHORT: return SampleFormat::U16;
    case VIPS_FORMAT_FLOAT: return SampleFormat::F32;
    default: return SampleFormat::Other;
  }
}
uint32_t DecodedImage::height() const { return static_cast<uint32_t>(img_->Ysize); }
int DecodedImage::bands() const { return img_->Bands; }

// The bytes are packed row by row, three per pixel with no padding. For a streamed image the
// decoding happens in this call, so its read errors can surface here.
Result<std::vector<uint8_t>> DecodedImage::rgb8() const {
  TRY_ASSIGN(rgb, to_rgb8_image(img_.get()));
  size_t size = 0;
  void* mem = vips_image_write_to_memory(rgb->get(), &size);
  if (!mem) return Error::message(take_vips_error("cannot convert the image to RGB"));
  std::vector<uint8_t> out(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
  g_free(mem);
  return out;
}

Result<VipsImagePtr> open_image(const std::string& path, ImageFormat fmt, int jpeg_shrink) {
  ensure_vips();
  {
    auto opened = platform::open_catalogued_file(path);
    if (!opened) return Error::message("cannot open \"" + path + "\": " + opened.error().text());
    if (fmt == ImageFormat::Bmp) {
      // The BMP reader behind libvips would decode any format it recognises;
      // only real BMP content is accepted under a .bmp name.
      char sig[2] = {0, 0};
      ssize_t n = ::read(platform::raw_fd(opened->fd), sig, 2);
      if (n != 2 || sig[0] != 'B' || sig[1] != 'M') return Error::message("bmpload: \"" + path + "\" is not a BMP file");
    }
  }
  const char* p = path.c_str();
  VipsImage* out = nullptr;
  // Stays at failure unless a loader runs, so `own` never sees an unset result.
  int rc = -1;
  // Sequential access lets the pixels be read in one pass from top to bottom. Work that needs
  // another order, such as a rotation, needs a copy in memory first.
  const auto seq = VIPS_ACCESS_SEQUENTIAL;
  // Makes a truncated file an error instead of a picture with its missing part filled in.
  const auto fail = VIPS_FAIL_ON_TRUNCATED;
  switch (fmt) {
    case ImageFormat::Jpeg:
      // Only this loader uses jpeg_shrink. Creating the image reads the header; the pixels are
      // decoded when something asks for them.
      rc = vips_jpegload(p, &out, "access", seq, "fail_on", fail, "shrink", jpeg_shrink, nullptr);
      break;
    case ImageFormat::Png: rc = vips_pngload(p, &out, "access", seq, "fail_on", fail, nullptr); break;
    case ImageFormat::Gif: rc = vips_gifload(p, &out, "access", seq, "fail_on", fail, nullptr); break;
    case ImageFormat::Bmp: rc = vips_magickload(p, &out, "access", seq, "fail_on", fail, nullptr); break;
    case ImageFormat::Tiff: rc = vips_tiffload(p, &out, "access", seq, "fail_on", fail, nullptr); break;
    case ImageFormat::WebP: rc = vips_webpload(p, &out, "access", seq, "fail_on", fail, nullptr); break;
  }
  TRY_ASSIGN(img, own(rc, out, "cannot read the image header"));
  return img;
}

// Measures the decoded size, not the file size, in 64-bit arithmetic. An 8-bit RGB image of 8000 ×
// 6000 needs 144000000 bytes. A size exactly at the limit passes.
Result<void> check_decode_budget(VipsImage* header) {
  uint64_t w = uint64_t(header->Xsize), h = uint64_t(header->Ysize);
  uint64_t bytes = w * h * uint64_t(header->Bands) * uint64_t(vips_format_sizeof(header->BandFmt));
  if (bytes <= kDecodeBudgetBytes) return Ok();
  return Error::message("image too large: " + std::to_string(w) + "\u00d7" + std::to_string(h) + " needs " +
                        std::to_string(bytes) + " bytes, over the 512 MiB decode limit");
}

Result<void> check_readable(const std::string& path) {
  auto opened = platform::open_catalogued_file(path);
  if (!opened) return Error::message("cannot open \"" + path + "\": " + opened.error().text());
  return Ok();
}

namespace {

// The libjpeg scale factor for a stored w × h picture that must still cover
// the picture fitted into a long_side square (sides rounded up, so the
// caller's rounding can never ask for more than the decode gives).
int shrink_for_side(uint32_t w, uint32_t h, uint32_t long_side) {
  const uint32_t longest = std::max(w, h);
  if (long_side == 0 || longest <= long_side) return 1;
  // For 4000 × 3000 and a side of 1000, 1000 × 750 is needed: factor 8 gives 500 × 375, too small,
  // and 4 gives exactly enough. For a side of 1200 the result is 2. The divisions round down, so a
  // doubtful case picks the larger decode.
  const double r = double(long_side) / longest;
  const auto need_w = static_cast<uint32_t>(std::ceil(w * r)), need_h = static_cast<uint32_t>(std::ceil(h * r));
  for (int s : {8, 4, 2}) {
    if (w / uint32_t(s) >= need_w && h / uint32_t(s) >= need_h) return s;
  }
  return 1;
}

// Decodes `path` upright, a JPEG scaled down by the factor shrink_for_side
// gives (0: no scaling); `full` receives the photo's own upright size.
Result<DecodedImage> decode_upright(const std::string& path, uint32_t long_side, uint32_t* full_w, uint32_t* full_h,
                                   bool streamed = false) {
  // The file is opened before its name is looked at, so a missing photo reports
  // the open error whatever its extension.
  if (auto ok = check_readable(path); !ok) return ok.error();
  TRY_ASSIGN(fmt, image_format_for_path(path));
  TRY_ASSIGN(img, open_image(path, *fmt, 1));
  // The check uses the full stored size, before any scaling, so a JPEG over the budget is refused
  // even if its reduced decode would fit.
  if (auto ok = check_decode_budget(img->get()); !ok) return ok.error();
  const uint32_t w = static_cast<uint32_t>((*img)->Xsize), h = static_cast<uint32_t>((*img)->Ysize);
  const int o = read_exif_orientation(path);
  // Orientations 5 to 8 include a quarter turn, so a photo stored as 4000 × 3000 with orientation
  // 6 is reported as 3000 × 4000.
  const bool swap = o >= 5 && o <= 8;
  if (full_w) *full_w = swap ? h : w;
  if (full_h) *full_h = swap ? w : h;
  if (*fmt == ImageFormat::Jpeg) {
    // The square is symmetric, so the stored frame needs the same factor.
    if (const int shrink = shrink_for_side(w, h, long_side); shrink > 1) {
      TRY_ASSIGN(shrunk, open_image(path, *fmt, shrink));
      *img = std::move(*shrunk);
    }
  }
  // A streamed result is still an unread pipeline, so decoding errors reach whoever reads the
  // pixels. It is given only when no turn is needed; a photo to be turned takes the in-memory path
  // below.
  if (streamed && (o < 2 || o > 8)) return DecodedImage(std::move(*img));
  TRY_ASSIGN(mem, materialise(img->get(), "decoder failed"));
  img->reset();  // the loader's pipeline is no longer needed

  if (o < 2 || o > 8) return DecodedImage(std::move(*mem));
  TRY_ASSIGN(turned, apply_orientation(mem->get(), o));
  // apply_orientation only sets up the operations; this copy carries them out and reports their
  // errors.
  TRY_ASSIGN(upright, materialise(turned->get(), "cannot turn the image"));
  return DecodedImage(std::move(*upright));
}

}  // namespace

Result<DecodedImage> decode_image_oriented(const std::string& path) {
  return decode_upright(path, 0, nullptr, nullptr);
}

// The returned width and height are those of the full upright photo, while the image itself may be
// smaller. It covers the wanted side but is seldom exactly that size, and formats other than JPEG
// stay at full size.
Result<ShrunkImage> decode_image_for_side(const std::string& path, uint32_t long_side, bool streamed) {
  uint32_t w = 0, h = 0;
  TRY_ASSIGN(image, decode_upright(path, long_side, &w, &h, streamed));
  return ShrunkImage{std::move(*image), w, h};
}

// ---- Pixel tools

Result<VipsImagePtr> apply_orientation(VipsImage* in, int o) {
  Turn t = turn_for(o);
  // The extra reference leaves `in` with the caller. For orientation 1 or an unknown value, the
  // result is the same image under that new reference.
  VipsImagePtr cur = add_ref(in);
  if (t.rotate) {
    VipsImage* out = nullptr;
    int rc = vips_rot(cur.get(), &out, t.angle, nullptr);
    TRY_ASSIGN(next, own(rc, out, "rotate failed"));
    cur = std::move(*next);
  }
  if (t.flip) {
    VipsImage* out = nullptr;
    int rc = vips_flip(cur.get(), &out, t.direction, nullptr);
    TRY_ASSIGN(next, own(rc, out, "mirror failed"));
    cur = std::move(*next);
  }
  return cur;
}

namespace {

// Replaces `cur` by the output of one libvips operation `op(in, &out)`.
template <class Op>
Result<void> step(VipsImagePtr& cur, Op&& op) {
  // On failure `cur` keeps its earlier image. On success the old reference can be dropped, since
  // the new image holds its own input.
  VipsImage* out = nullptr;
  int rc = op(cur.get(), &out);
  TRY_ASSIGN(next, own(rc, out, "colour conversion failed"));
  cur = std::move(*next);
  return Ok();
}

}  // namespace

Result<VipsImagePtr> to_rgb8_image(VipsImage* in) {
  ensure_vips();
  VipsImagePtr cur = add_ref(in);
  Result<void> r = Ok();
  // Must come before the band steps: keeping the first three of four CMYK bands would pass ink
  // amounts off as red, green and blue.
  if (cur->Type == VIPS_INTERPRETATION_CMYK && cur->Bands >= 4) {
    r = step(cur,
             [](VipsImage* i, VipsImage** o) { return vips_colourspace(i, o, VIPS_INTERPRETATION_sRGB, nullptr); });
    if (!r) return r.error();
  }
  switch (cur->BandFmt) {
    case VIPS_FORMAT_UCHAR: break;
    case VIPS_FORMAT_USHORT:
      // 16-bit samples keep their top byte.
      r = step(cur, [](VipsImage* i, VipsImage** o) { return vips_rshift_const1(i, o, 8, nullptr); });
      // The cast clips instead of scaling, so it has to follow the shift: 32768 becomes 128 this
      // way, but 255 with the cast alone.
      if (r) r = step(cur, [](VipsImage* i, VipsImage** o) { return vips_cast_uchar(i, o, nullptr); });
      break;
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE:
      // scRGB samples are linear light and need the sRGB curve, so multiplying by 255 is not
      // enough for them.
      if (cur->Type == VIPS_INTERPRETATION_scRGB) {
        r = step(cur,
                 [](VipsImage* i, VipsImage** o) { return vips_colourspace(i, o, VIPS_INTERPRETATION_sRGB, nullptr); });
      } else {
        // Float samples run 0.0–1.0.
        r = step(cur,
                 [](VipsImage* i, VipsImage** o) { return vips_linear1(i, o, 255.0, 0.0, "uchar", TRUE, nullptr); });
      }
      break;
    default: r = step(cur, [](VipsImage* i, VipsImage** o) { return vips_cast_uchar(i, o, nullptr); }); break;
  }
  if (!r) return r.error();
  // Grey with alpha loses its alpha first, which leaves one band for the next step to triple.
  if (cur->Bands == 2) {
    r = step(cur, [](VipsImage* i, VipsImage** o) { return vips_extract_band(i, o, 0, nullptr); });
    if (!r) return r.error();
  }
  if (cur->Bands == 1) {
    r = step(cur, [](VipsImage* i, VipsImage** o) {
      VipsImage* three[3] = {i, i, i};
      return vips_bandjoin(three, o, 3, nullptr);
    });
  } else if (cur->Bands > 3) {
    // Alpha is dropped, not blended with a background, so transparent pixels show their stored
    // colour.
    r = step(cur, [](VipsImage* i, VipsImage** o) { return vips_extract_band(i, o, 0, "n", 3, nullptr); });
  }
  if (!r) return r.error();
  // Changes only the label, not the samples. Without it, pixels that came from a grey or 16-bit
  // image would keep the old interpretation, and later operations would go by that.
  r = step(cur, [](VipsImage* i, VipsImage** o) {
    return vips_copy(i, o, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
  if (!r) return r.error();
  return cur;
}

// `rgb` holds width × height × 3 packed bytes. They are copied, so the vector may be changed or
// freed as soon as this returns.
Result<VipsImagePtr> image_from_rgb8(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
  ensure_vips();
  VipsImage* raw = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), static_cast<int>(width),
                                                   static_cast<int>(height), 3, VIPS_FORMAT_UCHAR);
  TRY_ASSIGN(img, own(raw ? 0 : -1, raw, "cannot wrap pixels"));
  VipsImage* out = nullptr;
  int rc = vips_copy(img->get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  return own(rc, out, "cannot wrap pixels");
}

Result<std::string> encode_jpeg(VipsImage* rgb, int quality) {
  ensure_vips();
  void* buf = nullptr;
  size_t len = 0;
  // Saving also runs whatever work is still pending on `rgb`, so earlier steps can fail here.
  // "strip" leaves the metadata out, including an orientation tag that would make viewers turn
  // upright pixels a second time.
  if (vips_jpegsave_buffer(rgb, &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0) {
    return Error::message(take_vips_error("jpeg encoder failed"));
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace tessiva::app
