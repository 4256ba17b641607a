// Test helper: starts one server through the application's spawner the way the
// engine does, prints the server's pid on stdout, and then waits forever. Tests
// kill this process with SIGKILL and expect the server to die with it.
//
//   engine-holder LLAMA_SERVER_PATH ARG...
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/engine/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine-holder LLAMA_SERVER_PATH ARG...\n");
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  auto server = tessiva::app::spawn_llama_server(argv[1], args, 0);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(server->process.pid));
  std::fflush(stdout);
  for (;;) ::pause();
}
