// Short-lived child programs (ffmpeg, whisper-cli, small probes): started from
// an argument vector (never through a shell) by the spawner of process.h, so
// they die with the application, and run to completion under a time limit and a
// cancel flag, with bounded captures of their output. Long-lived servers use
// process.h directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tessiva::platform {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// The error of every long job stopped through its cancel flag (a download, an
// engine start or wait, an enrichment step, a child program): callers tell a
// cancellation from a failure by this exact text, so it is written only here.
inline constexpr const char* CANCELLED_BY_OPERATOR = "cancelled by operator";

// How one run is set up.
struct ChildOptions {
  // Wall-clock limit for the whole run; zero means none. When it passes the child
  // (and its process group) is killed.
  std::chrono::milliseconds time_limit{0};
  // Checked while the child runs; once it reads true the child is killed.
  CancelFlag cancel;
  // Capture standard output / error into the result (otherwise they go to
  // /dev/null). Only the first max_capture_bytes of each are kept; the rest is
  // read and dropped so the child never blocks on a full pipe.
  bool capture_stdout = false;
  bool capture_stderr = false;
  size_t max_capture_bytes = 64 * 1024;
  // Called on the calling thread with each line of standard output as it
  // arrives (without its "\n"; a "\r" before it dropped), the last one also
  // without a "\n". Standard output then goes to a pipe that is read to its end
  // whatever the callback does, so the child never writes into a closed pipe
  // (no SIGPIPE turns its success into a failure).
  std::function<void(std::string_view line)> on_stdout_line;
  // Extra "NAME=value" entries placed in front of the inherited environment.
  std::vector<std::string> extra_env;
};

// How the child ended.
enum class ChildEnd {
  Exited,     // exit_code is valid
  Signaled,   // term_signal is valid (killed from outside or crashed)
  TimedOut,   // killed by us: the time limit passed
  Cancelled,  // killed by us: the cancel flag was set
};

struct ChildResult {
  ChildEnd end = ChildEnd::Exited;
  int exit_code = 0;    // when end == Exited
  int term_signal = 0;  // when end == Signaled
  std::string out;      // captured standard output (maybe cut)
  std::string err;      // captured standard error (maybe cut)
  bool out_cut = false;
  bool err_cut = false;
  std::chrono::milliseconds elapsed{0};

  bool success() const { return end == ChildEnd::Exited && exit_code == 0; }
};

// "exit code: 1", "signal: 11", "timed out after 60 s", "cancelled": how a run
// ended, for the callers' error messages.
std::string describe_end(const ChildResult& r, const ChildOptions& opts);

// Runs `program` with `args` (argv[1..]; argv[0] is the program path) and waits for
// it. Standard input is /dev/null. Blocks the calling thread; any thread.
// Errors: the spawn failure as the system's text (strerror of the failing call,
// e.g. "No such file or directory"). A child that ran, however it ended, is a
// ChildResult.
Result<ChildResult> run_child(const std::string& program, const std::vector<std::string>& args,
                              const ChildOptions& opts = {});

}  // namespace tessiva::platform
