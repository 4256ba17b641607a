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

// True when `s` begins with `lower_prefix`, ASCII letters of `s` compared
// without case (for schemes and other protocol text, never locale-dependent).
// The prefix must be written in lower case. Any thread.
bool starts_with_ascii_nocase(std::string_view s, std::string_view lower_prefix);

}  // namespace tessiva
