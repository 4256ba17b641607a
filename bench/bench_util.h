// Small pieces the benchmark programs share: a standard-error silencer, a setup
// check, the percentile of a sample and the vocabulary of generated descriptions.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/result.h"

namespace bench {

// Sends standard error to /dev/null while alive, so the commands' diagnostics do
// not drown a benchmark's figures.

class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(fd, 2);
    close(fd);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// Ends the benchmark with `what` and the error when a setup step failed.
template <class T>
inline void check(const tessiva::Result<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
}

// The value at fraction p (0..1) of the sorted sample; the sample must not be empty.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// Everyday words that generated descriptions are drawn from.
inline const char* const WORDS[] = {
    "beach",    "sunset", "mountain", "forest", "river",  "city",     "street", "market",  "child",    "dog",
    "cat",      "horse",  "bicycle",  "car",    "train",  "airport",  "garden", "flower",  "tree",     "snow",
    "rain",     "cloud",  "bridge",   "castle", "church", "museum",   "party",  "wedding", "birthday", "cake",
    "kitchen",  "dinner", "table",    "window", "door",   "lamp",     "book",   "guitar",  "piano",    "concert",
    "stage",    "crowd",  "portrait", "smile",  "family", "friend",   "boat",   "harbour", "lake",     "island",
    "desert",   "camel",  "tent",     "fire",   "night",  "star",     "moon",   "morning", "coffee",   "bread",
    "festival", "parade", "lantern",  "temple", "statue", "fountain", "square", "tower",   "village",  "farm"};
inline constexpr size_t N_WORDS = sizeof WORDS / sizeof WORDS[0];

}  // namespace bench
