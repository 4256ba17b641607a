// Test times in the local zone: a day's noon, so the calendar day and month
// never depend on the zone or a daylight-saving change.
#pragma once

#include <cstdint>
#include <ctime>

namespace tessiva::testing {

// Local noon of the given day, in Unix seconds.
inline int64_t local_noon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace tessiva::testing
