// Settings of the stand-in programs, read from their environment.
#pragma once

#include <cstdlib>
#include <string>

namespace standin {

// The variable's text, or `fallback` when it is not set.
inline std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// The variable as a whole decimal number, or `fallback` when it is unset, empty
// or not a number.
inline long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

}  // namespace standin
