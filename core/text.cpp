// Unicode trimming and lower-casing of UTF-8 text through ICU, and the
// ASCII-only case helpers for protocol text.
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tessiva {

// Trims, folds and compares text. Trimming returns views into the caller's bytes, which must
// outlive the result, while lower-casing returns new strings. The Unicode functions decode through
// ICU; the ASCII ones work on single bytes, with case folding through the one-character
// ascii_lower.
std::string_view trim_unicode(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    // ICU reports an ill-formed sequence as a negative c, which must be tested before the property
    // lookup.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = len;
  // The backward scan is bounded by start; all-blank text has start == len already and yields an
  // empty view.
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ascii_nocase(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower(s[i]) != lower_prefix[i]) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // Length may change: U+0130 takes two bytes, its lower-case form three.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_ascii(std::string_view s, std::string_view blanks) {
  const size_t b = s.find_first_not_of(blanks);
  // Empty or all-blank input must leave here, since substr throws when given npos.
  if (b == std::string_view::npos) return {};
  // A kept byte exists, so the last search succeeds: "  ab " gives b = 2, last = 3, length 2.
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace tessiva
