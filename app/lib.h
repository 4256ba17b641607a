// The application shell's entry point. The start-up sequence, AppState, the
// dispatcher and the synchronous commands live in the modules this one calls.
#pragma once

namespace tessiva::app {

// Runs the application: with no arguments the native window; with "--serve" the
// loopback host. Returns the process exit code. Main thread only.
int run(int argc, char** argv);

}  // namespace tessiva::app
