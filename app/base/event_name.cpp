// Event names: letters and digits of any script plus four separators.
#include "app/base/event_name.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

namespace tessiva::app {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      return false;
    }
    const auto type = u_charType(c);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

Result<void> check_event_name(std::string_view name) {
  if (!valid_event_name(name)) return Error::message("invalid event name: " + std::string(name));
  return Ok();
}

}  // namespace tessiva::app
