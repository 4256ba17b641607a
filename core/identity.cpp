// Item ids from canonical paths, and the classifier of media extensions.
#include "core/identity.h"

#include "core/ids.h"
#include "core/text.h"

namespace tessiva::core {

// Turns a path into an item id, an extension into a media kind, and arbitrary bytes into
// well-formed UTF-8. The three functions share no state and do not call one another. The id hashes
// the source tag, a separator, the path and a closing separator in that order, so changing the
// tag, order or separators would give every file a new id.
std::string item_id_for_path(std::string_view path) {
  return hex16(HashInput().text(to_text(MediaSource::Local)).sep().text(path).sep().hash());
}

// Dropping the dots only moves the view, so "..JPG" becomes "JPG" and then matches "jpg"; empty or
// all-dot input ends at the length check.
std::optional<MediaKind> media_kind_for_extension(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // Every known extension has three or four letters.
  if (ext.size() < 3 || ext.size() > 4) return std::nullopt;
  // The length check above keeps the copy within four bytes; the view takes an explicit length.
  char low[5] = {};
  for (size_t i = 0; i < ext.size(); ++i) low[i] = ascii_lower(ext[i]);
  std::string_view e(low, ext.size());
  struct Entry {
    std::string_view ext;
    MediaKind kind;
  };
  static constexpr Entry TABLE[] = {
      {"jpg", MediaKind::Image},  {"jpeg", MediaKind::Image}, {"png", MediaKind::Image},  {"gif", MediaKind::Image},
      {"bmp", MediaKind::Image},  {"tif", MediaKind::Image},  {"tiff", MediaKind::Image}, {"webp", MediaKind::Image},
      {"heic", MediaKind::Image}, {"heif", MediaKind::Image}, {"avif", MediaKind::Image}, {"mp4", MediaKind::Video},
      {"mov", MediaKind::Video},  {"m4v", MediaKind::Video},  {"avi", MediaKind::Video},  {"mkv", MediaKind::Video},
      {"wmv", MediaKind::Video},  {"flv", MediaKind::Video},  {"3gp", MediaKind::Video},  {"mpg", MediaKind::Video},
      {"webm", MediaKind::Video}, {"mpeg", MediaKind::Video}, {"mp3", MediaKind::Audio},  {"m4a", MediaKind::Audio},
      {"wav", MediaKind::Audio},  {"aac", MediaKind::Audio},  {"ogg", MediaKind::Audio},  {"oga", MediaKind::Audio},
      {"amr", MediaKind::Audio},  {"caf", MediaKind::Audio},  {"wma", MediaKind::Audio},  {"aif", MediaKind::Audio},
      {"flac", MediaKind::Audio}, {"opus", MediaKind::Audio}, {"aiff", MediaKind::Audio},
  };
  // Entries must be lower case, since they are compared with the folded copy.
  for (const auto& entry : TABLE)
    if (entry.ext == e) return entry.kind;
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  // A starting capacity only: one bad byte grows to three.
  out.reserve(s.size());
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, per lead byte; an
    // ill-formed sequence is replaced by one U+FFFD for its longest valid prefix.
    size_t len = 0;
    // The narrowed ranges refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4).
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC)
      len = 3;
    else if (c == 0xED) {
      len = 3;
      hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF)
      len = 3;
    else if (c == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
      len = 4;
    else if (c == 0xF4) {
      len = 4;
      hi = 0x8F;
    }
    // k counts accepted bytes, lead included. It starts at 1, so even an impossible lead such as
    // C0 moves the scan on.
    size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        unsigned b = p[i + k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(s.substr(i, len));
    } else {
      out.append(REPLACEMENT);
    }
    // Skips only what was accepted: in E2 82 41, k stops at 2, one U+FFFD is written, and 41 is
    // read afresh as "A".
    i += k;
  }
  return out;
}

}  // namespace tessiva::core
