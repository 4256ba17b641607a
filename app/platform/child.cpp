// Runs one child program to completion: started by the long-lived spawner of
// platform/process.h into its own process group, /dev/null or pipes for its
// standard streams, and a poll loop over its pidfd and the pipes that enforces
// the time limit and the cancel flag.
#include "app/platform/child.h"

#include "app/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessiva::platform {
namespace {

// How often the cancel flag is looked at while nothing else happens.
constexpr std::chrono::milliseconds kCancelPollInterval{25};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// One captured stream: the read end of its pipe and what was kept of it.
struct Capture {
  Fd rd;
  std::string* sink = nullptr;
  bool* cut = nullptr;
  size_t max = 0;
  bool keep = false;  // captured into the result (otherwise only read)
  const std::function<void(std::string_view)>* on_line = nullptr;
  std::string pending;  // the unfinished last line, when lines are handed on
  bool open() const { return rd.fd >= 0; }
};

// Hands every finished line of `c.pending` to the callback; with `all`, also
// what is left without a line break.
void deliver_lines(Capture& c, bool all) {
  if (!c.on_line || !*c.on_line) return;
  size_t start = 0;
  for (;;) {
    const size_t nl = c.pending.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(c.pending.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    (*c.on_line)(line);
    start = nl + 1;
  }
  c.pending.erase(0, start);
  if (all && !c.pending.empty()) {
    std::string_view line(c.pending);
    if (line.back() == '\r') line.remove_suffix(1);
    (*c.on_line)(line);
    c.pending.clear();
  }
}

// Reads what is available; returns false on end of file or a hard error.
bool pump(Capture& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(c.rd.fd, buf, sizeof buf);
    if (n > 0) {
      if (c.keep) {
        size_t room = c.max > c.sink->size() ? c.max - c.sink->size() : 0;
        size_t keep = std::min(room, static_cast<size_t>(n));
        c.sink->append(buf, keep);
        if (keep < static_cast<size_t>(n)) *c.cut = true;
      }
      if (c.on_line && *c.on_line) {
        c.pending.append(buf, static_cast<size_t>(n));
        deliver_lines(c, false);
      }
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void kill_group(pid_t pid) {
  // The child leads its own process group, so helpers it started die with it.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::string describe_end(const ChildResult& r, const ChildOptions& opts) {
  switch (r.end) {
    case ChildEnd::Exited: return "exit code: " + std::to_string(r.exit_code);
    case ChildEnd::Signaled: return "signal: " + std::to_string(r.term_signal);
    case ChildEnd::TimedOut: {
      auto ms = opts.time_limit.count();
      if (ms % 1000 == 0) return "timed out after " + std::to_string(ms / 1000) + " s";
      return "timed out after " + std::to_string(ms) + " ms";
    }
    case ChildEnd::Cancelled: return "cancelled";
  }
  return "unknown end";
}

Result<ChildResult> run_child(const std::string& program, const std::vector<std::string>& args,
                              const ChildOptions& opts) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  ChildResult res;

  Capture caps[2];
  const bool keep[2] = {opts.capture_stdout, opts.capture_stderr};
  const bool want[2] = {opts.capture_stdout || static_cast<bool>(opts.on_stdout_line), opts.capture_stderr};
  std::string* sinks[2] = {&res.out, &res.err};
  bool* cuts[2] = {&res.out_cut, &res.err_cut};

  // Started on the spawner thread, which lives as long as the application, so
  // the child dies with us (PR_SET_PDEATHSIG) however we end; it leads its own
  // process group, so a kill reaches its helpers, with default signal actions
  // and none of our descriptors.
  SpawnOptions so;
  so.program = program;
  so.args = args;
  so.env = opts.extra_env;
  so.stdout_mode = want[0] ? Stdio::Pipe : Stdio::Null;
  so.stderr_mode = want[1] ? Stdio::Pipe : Stdio::Null;
  so.process_group = 0;
  auto spawned = spawn_process(so);
  if (!spawned) {
    // The spawner names the program; our callers add their own context.
    std::string text = spawned.error().text();
    const std::string prefix = program + ": ";
    if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
    return Error::message(text);
  }
  ChildProcess child = std::move(*spawned);
  const pid_t pid = child.pid;
  UniqueFd* pipes[2] = {&child.stdout_pipe, &child.stderr_pipe};
  for (int i = 0; i < 2; ++i) {
    if (!want[i]) continue;
    caps[i].rd.fd = pipes[i]->release().fd;
    caps[i].sink = sinks[i];
    caps[i].cut = cuts[i];
    caps[i].max = opts.max_capture_bytes;
    caps[i].keep = keep[i];
    if (i == 0) caps[i].on_line = &opts.on_stdout_line;
    ::fcntl(caps[i].rd.fd, F_SETFL, ::fcntl(caps[i].rd.fd, F_GETFL) | O_NONBLOCK);
  }

  const int pidfd = child.handle.get().fd;
  const bool has_deadline = opts.time_limit.count() > 0;
  const auto deadline = started + opts.time_limit;
  bool exited = false;
  ExitStatus status;

  for (;;) {
    if (opts.cancel && opts.cancel->load()) {
      res.end = ChildEnd::Cancelled;
      break;
    }
    auto now = Clock::now();
    if (has_deadline && now >= deadline) {
      res.end = ChildEnd::TimedOut;
      break;
    }
    auto wait = kCancelPollInterval;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      wait = std::min(wait, left);
    }

    pollfd fds[3];
    int n = 0;
    int pid_slot = -1, cap_slot[2] = {-1, -1};
    pid_slot = n;
    fds[n++] = {pidfd, POLLIN, 0};
    for (int i = 0; i < 2; ++i) {
      if (caps[i].open()) {
        cap_slot[i] = n;
        fds[n++] = {caps[i].rd.fd, POLLIN, 0};
      }
    }
    int pr = ::poll(fds, n, static_cast<int>(wait.count()));
    if (pr < 0 && errno != EINTR) {
      res.end = ChildEnd::Cancelled;  // cannot watch it any more: do not leave it running
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (cap_slot[i] >= 0 && (fds[cap_slot[i]].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!pump(caps[i])) caps[i].rd.reset();
      }
    }
    if (fds[pid_slot].revents & POLLIN) {
      if (auto st = peek_exit(child)) {
        exited = true;
        status = *st;
        break;
      }
    }
  }

  if (!exited) {
    // Still unreaped, so the group id cannot belong to anyone else yet.
    kill_group(pid);
    reap(child);
  } else {
    reap(child);
    res.end = status.signaled ? ChildEnd::Signaled : ChildEnd::Exited;
  }
  if (res.end == ChildEnd::Exited) res.exit_code = status.code;
  if (res.end == ChildEnd::Signaled) res.term_signal = status.code;

  // Whatever the child wrote before it ended is in the pipes now; a helper that
  // outlived it and still holds the write end is not waited for.
  for (auto& c : caps) {
    if (c.open()) pump(c);
    deliver_lines(c, true);
  }
  res.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return res;
}

}  // namespace tessiva::platform
