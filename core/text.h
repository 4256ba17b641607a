// Small Unicode text helpers shared by the catalog and the application.
#pragma once

#include <string_view>

namespace tessiva {

// `s` without the Unicode white space (the White_Space property: blanks, tabs,
// line breaks, no-break and ideographic spaces, …) at either end. Invalid UTF-8
// is never white space, so trimming stops at it. Any thread.
std::string_view trim_unicode(std::string_view s);

}  // namespace tessiva
