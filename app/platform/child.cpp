// Runs one child program to completion: posix_spawn into its own process group,
// /dev/null or pipes for its standard streams, and a poll loop over a pidfd and
// the pipes that enforces the time limit and the cancel flag.
#include "app/platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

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

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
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

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void kill_group(pid_t pid) {
  // The child leads its own process group, so helpers it started die with it.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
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

  SpawnActions actions;
  SpawnAttr attr;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);

  Capture caps[2];
  Fd write_ends[2];
  const bool keep[2] = {opts.capture_stdout, opts.capture_stderr};
  const bool want[2] = {opts.capture_stdout || static_cast<bool>(opts.on_stdout_line), opts.capture_stderr};
  std::string* sinks[2] = {&res.out, &res.err};
  bool* cuts[2] = {&res.out_cut, &res.err_cut};
  for (int i = 0; i < 2; ++i) {
    const int target = i + 1;
    if (!want[i]) {
      posix_spawn_file_actions_addopen(&actions.a, target, "/dev/null", O_WRONLY, 0);
      continue;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      return Error::message(std::strerror(e));
    }
    caps[i].rd.fd = p[0];
    write_ends[i].fd = p[1];
    caps[i].sink = sinks[i];
    caps[i].cut = cuts[i];
    caps[i].max = opts.max_capture_bytes;
    caps[i].keep = keep[i];
    if (i == 0) caps[i].on_line = &opts.on_stdout_line;
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    // dup2 in the child clears close-on-exec on the target descriptor.
    posix_spawn_file_actions_adddup2(&actions.a, p[1], target);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that some library opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
#endif

  // Own process group (so a kill reaches its helpers), default signal actions
  // and an empty signal mask whatever this process has set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (const auto& e : opts.extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up on PATH; anything with a slash is taken as given.
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &actions.a, &attr.a, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &actions.a, &attr.a, argv.data(), envp.data());
  write_ends[0].reset();
  write_ends[1].reset();
  if (rc != 0) return Error::message(std::strerror(rc));

  Fd pidfd(open_pidfd(pid));
  const bool has_deadline = opts.time_limit.count() > 0;
  const auto deadline = started + opts.time_limit;
  bool exited = false;
  int status = 0;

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
    if (pidfd.fd < 0) wait = std::chrono::milliseconds(10);  // no pidfd: poll waitpid
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      wait = std::min(wait, left);
    }

    pollfd fds[3];
    int n = 0;
    int pid_slot = -1, cap_slot[2] = {-1, -1};
    if (pidfd.fd >= 0) {
      pid_slot = n;
      fds[n++] = {pidfd.fd, POLLIN, 0};
    }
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
    bool check_exit = pidfd.fd < 0 || (pid_slot >= 0 && (fds[pid_slot].revents & POLLIN));
    if (check_exit) {
      int st = 0;
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        exited = true;
        status = st;
        break;
      }
    }
  }

  if (!exited) {
    kill_group(pid);
    status = wait_for(pid);
  } else if (WIFEXITED(status)) {
    res.end = ChildEnd::Exited;
  } else {
    res.end = ChildEnd::Signaled;
  }
  if (res.end == ChildEnd::Exited) res.exit_code = WEXITSTATUS(status);
  if (res.end == ChildEnd::Signaled) res.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;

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
