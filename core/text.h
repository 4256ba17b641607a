// Small text helpers shared by the catalog and the application.
#pragma once

#include <string>
#include <string_view>

namespace tessiva {

// `s` without the Unicode white space (the White_Space property: blanks, tabs,
// line breaks, no-break and ideographic spaces, …) at either end. Invalid UTF-8
// is never white space, so trimming stops at it. Any thread.
std::string_view trim_unicode(std::string_view s);

// Full Unicode lower-casing of UTF-8 text by the root locale's rules, so the
// result never depends on the user's language. Any thread.
std::string unicode_lower(std::string_view s);

// The ASCII blanks: space, tab, line breaks, vertical tab and form feed.
inline constexpr std::string_view ASCII_BLANKS = " \t\r\n\v\f";

// `s` without the bytes of `blanks` at either end (a view into `s`). For
// protocol and tool output; user text is trimmed with trim_unicode.
std::string_view trim_ascii(std::string_view s, std::string_view blanks = ASCII_BLANKS);

// ---- ASCII case, for protocol text (schemes, header names, extensions, labels)
// Only the letters A-Z and a-z fold; every other byte, UTF-8 included, stays
// as it is, so byte positions never shift and the user's locale never counts.
// Any thread.

// `c` with A-Z turned into a-z.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// `s` with A-Z turned into a-z, same length.
std::string ascii_lower(std::string_view s);
// True when `a` and `b` are equal once their ASCII letters are folded.
bool ascii_iequal(std::string_view a, std::string_view b);
// True when `s` begins with `lower_prefix`, ASCII letters of `s` compared
// without case. The prefix must be written in lower case.
bool starts_with_ascii_nocase(std::string_view s, std::string_view lower_prefix);

}  // namespace tessiva
