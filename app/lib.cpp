// Application entry: chooses between the native window and the loopback host.
#include "app/lib.h"

#include <cstdio>

namespace tessiva::app {

int run(int, char**) {
  std::fprintf(stderr, "tessiva: not available yet\n");
  return 1;
}

}  // namespace tessiva::app
