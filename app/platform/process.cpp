// Child processes through one long-lived spawner thread, pidfds, and /proc.
// The child side of a spawn runs only async-signal-safe calls between fork and
// exec: everything it needs (paths, argv, envp, descriptors) is prepared first.
#include "app/platform/process.h"
#include "core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

// Starts, watches and ends child processes, and reads facts about processes from /proc. A spawn
// request is queued to one detached thread, which forks, waits on a close-on-exec pipe until the
// child has exec'd or reported an errno, and hands back a pidfd with the read ends of the pipes
// asked for. From then on the child is addressed through that pidfd rather than its number, so
// peeking, waiting and killing cannot hit a process that reused the id; only reaping consumes the
// status. The /proc half pairs readers that fetch a text with parsers that work on the text alone,
// and a process that vanishes midway gives an empty result.
extern char** environ;

namespace tessiva::platform {

namespace {

// Direct system calls: this C library's pidfd header lacks C++ linkage.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
// Signal 0 delivers nothing and only runs the kernel's checks, which is how pidfd_alive uses this
// call.
int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

}  // namespace

void FdDeleter::operator()(pointer p) const {
  if (p.fd >= 0) ::close(p.fd);
}

void ChildReaper::operator()(pointer p) const {
  // The -1 sentinel must stop here: the calls below need a real descriptor.
  if (p.fd < 0) return;
  // Harmless when the child already ended or was reaped: the pidfd names
  // exactly this child, never a process that reused its id.
  sys_pidfd_send_signal(p.fd, SIGKILL);
  siginfo_t si{};
  // SIGKILL cannot be caught, so this wait ends soon after the signal. Without WNOWAIT it also
  // reaps. If reap() already took the status, waitid fails with ECHILD and the loop ends at once.
  while (::waitid(P_PIDFD, static_cast<id_t>(p.fd), &si, WEXITED) < 0 && errno == EINTR) {
  }
  ::close(p.fd);
}

void GroupKiller::operator()(pointer p) const {
  // A pgid of 0 means "none" here, but killpg(0) would signal the caller's own group, so the test
  // must stay.
  if (p.pgid > 0) ::killpg(p.pgid, SIGKILL);
}

std::string describe_exit(const ExitStatus& s) {
  return (s.signaled ? "signal " : "exit code ") + std::to_string(s.code);
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A program name without '/' is looked up on PATH, as a shell would.
std::optional<std::string> resolve_program(const std::string& program) {
  // A name with a slash is returned unchecked; if it cannot be run, execve fails and spawn_now
  // reports that errno.
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  // The fallback list applies only when PATH is unset. A PATH that is set but empty yields one
  // empty entry, which means the current folder.
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    // On the last entry colon is npos, so substr takes the whole rest. A PATH of "/a::/b" is tried
    // as "/a", "." and "/b".
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    // Directories can pass the X_OK test too, so the regular-file test is what keeps a folder of
    // the same name from being chosen.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Copies our environment without the names that extra sets, then appends extra. With "LANG=C" in
// extra, an inherited "LANG=de_DE" is dropped, so the child does not see two entries for one name.
// Names repeated within extra are not merged.
std::vector<std::string> build_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // Without an '=', find gives npos and the whole entry counts as the key.
  auto key_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool overridden = false;
    for (auto& x : extra)
      if (key_of(x) == key_of(entry)) overridden = true;
    if (!overridden) env.emplace_back(entry);
  }
  for (auto& x : extra) env.push_back(x);
  return env;
}

// Builds the null-terminated pointer array execve expects. The pointers borrow from v, so v must
// outlive the result and its strings must not be changed or moved meanwhile.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs on the spawner thread only.
Result<ChildProcess> spawn_now(const SpawnOptions& o) {
  // Callers pass errno as an argument, so it is read before the descriptors opened so far are
  // closed on return, which could overwrite it.
  auto fail = [&](int err) { return Error(o.program + ": " + errno_text(err)); };
  auto exe = resolve_program(o.program);
  // Reported without a fork, with the same text a failed exec of a missing file gives.
  if (!exe) return fail(ENOENT);

  std::vector<std::string> argv_s;
  argv_s.push_back(o.program);
  for (auto& a : o.args) argv_s.push_back(a);
  std::vector<std::string> env_s = build_environment(o.env);
  // argv and envp point into argv_s and env_s, which stay untouched in this frame until after the
  // fork; the child then execs from its own copy of that memory.
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<char*> envp = c_strings(env_s);

  UniqueFd null_fd = make_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(errno);
  // The -1 values make the wrappers below empty when a stream is not piped, because make_fd(-1)
  // owns nothing.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  if (o.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) < 0) return fail(errno);
  UniqueFd out_r = make_fd(out_pipe[0]), out_w = make_fd(out_pipe[1]);
  if (o.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) < 0) return fail(errno);
  UniqueFd err_r = make_fd(err_pipe[0]), err_w = make_fd(err_pipe[1]);
  // This pipe carries the result of the exec. A successful exec closes the child's write end and
  // the parent reads end of file; a failed one sends the errno as one int.
  if (::pipe2(exec_pipe, O_CLOEXEC) < 0) return fail(errno);
  UniqueFd exec_r = make_fd(exec_pipe[0]), exec_w = make_fd(exec_pipe[1]);

  auto target_fd = [&](Stdio mode, const UniqueFd& pipe_w, int own) {
    switch (mode) {
      case Stdio::Null: return raw_fd(null_fd);
      case Stdio::Pipe: return raw_fd(pipe_w);
      case Stdio::Inherit: return own;
    }
    // Needed for a mode outside the enumerators; such a value falls back to /dev/null.
    return raw_fd(null_fd);
  };
  // Anything but Inherit, Pipe included, gives the child /dev/null as its input.
  const int fd_in = o.stdin_mode == Stdio::Inherit ? 0 : raw_fd(null_fd);
  const int fd_out = target_fd(o.stdout_mode, out_w, 1);
  const int fd_err = target_fd(o.stderr_mode, err_w, 2);
  // Taken before the fork, so that the child can tell whether its parent is still the process that
  // forked it.
  const pid_t parent = ::getpid();
  const pid_t group = o.process_group;
  // The child works with plain ints and pointers prepared here, so it needs no allocation or
  // lookup after the fork, when another thread of the parent may have held the allocator's lock.
  const int report_fd = raw_fd(exec_w);
  const char* exe_c = exe->c_str();

  pid_t pid = ::fork();
  if (pid < 0) return fail(errno);
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    if (group == 0)
      ::setpgid(0, 0);
    else if (group > 0)
      ::setpgid(0, group);
    // Dies with the spawner thread, which lives as long as the application.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal will come any more. The child
    // has then been given another parent, and the changed id makes it leave by itself.
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across an exec, so they are set back to default by hand. This
    // happens before the mask is cleared, so that a signal arriving now cannot run one of our
    // handlers in the child. Numbers that sigaction refuses are simply passed over.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 clears close-on-exec on the standard streams it makes.
    if (::dup2(fd_in, 0) < 0 || ::dup2(fd_out, 1) < 0 || ::dup2(fd_err, 2) < 0) {
      // Saved first because write may change errno.
      int e = errno;
      (void)!::write(report_fd, &e, sizeof e);
      ::_exit(127);
    }
    // Nothing of ours leaks into the child (listening sockets, the catalog).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(exe_c, argv.data(), envp.data());
    // Reached only when execve failed. report_fd still works here: close_range marked the
    // descriptors close-on-exec instead of closing them, and no exec took place.
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }

  // The parent must drop its own write ends. With exec_w still open the read below would not see
  // end of file after a successful exec, and with out_w or err_w open a reader of the child's
  // output would wait forever.
  exec_w.reset();
  out_w.reset();
  err_w.reset();
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(raw_fd(exec_r), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  // A whole int means the child could not exec and is on its way to _exit(127). It is reaped here,
  // as no ChildProcess will exist to do it.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(child_errno);
  }
  // The child has not been reaped, so its number still belongs to it even if it has already ended,
  // and the pidfd is certain to name it.
  int pidfd = sys_pidfd_open(pid);
  if (pidfd < 0) {
    // Kept for the message, since kill and waitpid below may overwrite errno.
    int e = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(e);
  }
  ChildProcess child;
  child.pid = pid;
  // From this line the handle owns the child: dropping the ChildProcess kills and reaps it.
  child.handle = ChildHandle(FdDeleter::pointer(pidfd));
  child.stdout_pipe = std::move(out_r);
  child.stderr_pipe = std::move(err_r);
  return child;
}

// One thread that starts every child and never ends: the kernel fires a child's
// death signal when the thread that forked it exits, so it must outlive them all.
class Spawner {
 public:
  // The thread starts with the first spawn. Initialisation of a function-local static is
  // thread-safe, so simultaneous first callers still share one thread.
  static Spawner& instance() {
    static Spawner s;
    return s;
  }

  // Queues a job and blocks until the spawner thread has answered it, which is why a pointer to
  // the caller's options is enough. Calls from several threads are served one after another in
  // queue order.
  Result<ChildProcess> spawn(const SpawnOptions& opts) {
    auto job = std::make_shared<Job>();
    job->opts = &opts;
    auto done = job->result.get_future();
    {
      std::lock_guard lock(state_->mu);
      state_->queue.push_back(job);
    }
    state_->cv.notify_one();
    return done.get();
  }

 private:
  struct Job {
    const SpawnOptions* opts = nullptr;  // the caller blocks until the result is set
    std::promise<Result<ChildProcess>> result;
  };
  struct State {
    std::mutex mu;  // guards queue
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> queue;
  };

  // The thread captures the shared state rather than this object, so the mutex and queue stay
  // valid for it even after the static Spawner is destroyed at exit.
  Spawner() : state_(std::make_shared<State>()) {
    // Detached on purpose: it owns its state and must run until the process ends.
    std::thread([state = state_] {
      for (;;) {
        std::shared_ptr<Job> job;
        {
          std::unique_lock lock(state->mu);
          // The predicate covers spurious wakeups and jobs queued before the thread began to wait.
          state->cv.wait(lock, [&] { return !state->queue.empty(); });
          job = std::move(state->queue.front());
          state->queue.pop_front();
        }
        // An exception leaving the thread function would end the whole program, so it becomes the
        // error of this one job. The lock is already released, so others can queue while a fork is
        // under way.
        try {
          job->result.set_value(spawn_now(*job->opts));
        } catch (const std::exception& e) {
          job->result.set_value(Error(job->opts->program + ": " + e.what()));
        }
      }
    }).detach();
  }

  std::shared_ptr<State> state_;
};

// Turns the kernel's report into an ExitStatus: CLD_EXITED with status 3 gives exit code 3,
// CLD_KILLED with status 9 gives signal 9. A zero si_pid is how waitid with WNOHANG says that the
// child still runs, which is why callers clear the struct first.
std::optional<ExitStatus> status_of(const siginfo_t& si) {
  if (si.si_pid == 0) return std::nullopt;
  ExitStatus s;
  s.signaled = si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
  s.code = si.si_status;
  return s;
}

}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& opts) { return Spawner::instance().spawn(opts); }

std::optional<ExitStatus> peek_exit(const ChildProcess& child) {
  if (!child.handle) return std::nullopt;
  siginfo_t si{};
  // WNOWAIT leaves the status in place, so a later peek, reap or drop of the handle still finds
  // it. Once reap has run, this fails and the result is empty.
  if (::waitid(P_PIDFD, static_cast<id_t>(child.handle.get().fd), &si, WEXITED | WNOHANG | WNOWAIT) < 0)
    return std::nullopt;
  return status_of(si);
}

std::optional<ExitStatus> wait_exit(const ChildProcess& child, int timeout_ms) {
  if (!child.handle) return std::nullopt;
  // A pidfd becomes readable when its process ends.
  pollfd p{child.handle.get().fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  // Zero is the timeout and a negative value a poll error; both come back as "not ended".
  if (r <= 0) return std::nullopt;
  return peek_exit(child);
}

// Consumes the status, after which the kernel may reuse the pid and, with no member left, the
// group id. The handle stays open but has nothing left to reap. An empty handle gives the default
// status, exit code 0.
ExitStatus reap(ChildProcess& child) {
  siginfo_t si{};
  if (!child.handle) return {};
  while (::waitid(P_PIDFD, static_cast<id_t>(child.handle.get().fd), &si, WEXITED) < 0 && errno == EINTR) {
  }
  return status_of(si).value_or(ExitStatus{});
}

void kill_child(const ChildProcess& child) {
  if (child.handle) sys_pidfd_send_signal(child.handle.get().fd, SIGKILL);
}

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the write ends are closed. An error also stops the loop, and the bytes read
    // so far are kept. On a non-blocking descriptor EAGAIN would count as such an error, so pass a
    // blocking one.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<UniqueFd> open_pidfd(pid_t pid) {
  int fd = sys_pidfd_open(pid);
  if (fd < 0) return Error("pidfd_open " + std::to_string(pid) + ": " + errno_text(errno));
  return make_fd(fd);
}

bool pidfd_alive(int pidfd) { return sys_pidfd_send_signal(pidfd, 0) == 0; }

// Unlike kill_child this reports failure, for instance when the process has already ended and been
// reaped.
Result<void> pidfd_kill(int pidfd) {
  if (sys_pidfd_send_signal(pidfd, SIGKILL) < 0) return Error("kill: " + errno_text(errno));
  return Ok();
}

// ---- /proc

namespace {

// Reads leading digits and ignores what follows, so "5120 kB" gives 5120. Blanks in front are not
// skipped, hence the trimming in the callers. Empty text and values too large for T give nothing.
template <class T>
std::optional<T> read_uint(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

}  // namespace

ProcStatus parse_proc_status(std::string_view text) {
  ProcStatus st;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line break leaves text empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = trim_ascii(line.substr(colon + 1));
    if (key == "Name") {
      st.name = std::string(value);
    } else if (key == "PPid") {
      st.ppid = read_uint<pid_t>(value);
    } else if (key == "Uid") {
      // The line holds several ids separated by tabs; "1000\t1001\t1001\t1001" yields 1000, the
      // real one.
      st.uid = read_uint<uid_t>(value.substr(0, value.find_first_of(" \t")));
    } else if (key == "VmRSS") {
      auto num = value.substr(0, value.find_first_of(" \t"));
      st.vmrss_kib = read_uint<uint64_t>(num);
    } else if (key == "State") {
      // The value looks like "S (sleeping)"; only its first letter is kept.
      if (!value.empty()) st.state = value.front();
    }
  }
  return st;
}

std::optional<uint64_t> parse_proc_stat_start_ticks(std::string_view text) {
  // Searched from the end because the name itself may hold ')'. In "7 (a) b) S 1" the last one is
  // the true end, and the fields begin at " S 1".
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields after the name start at field 3 (state); start time is field 22.
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    auto end = rest.find_first_of(" \n");
    std::string_view tok = rest.substr(0, end);
    // Counted before the comparison, so the state letter becomes field 3 and the twentieth token
    // after the name is field 22.
    ++field;
    if (field == 22) return read_uint<uint64_t>(tok);
    if (end == std::string_view::npos) break;
    // The separator stays and is skipped at the top of the loop if it is a blank. At a line break
    // tok is empty and nothing is removed, but field still rises, so a text that is too short ends
    // at field 22 with no value.
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::string> strip_deleted_suffix(std::string_view link) {
  if (link.empty()) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  // The size must be strictly greater, so a link that consists of nothing but the suffix is kept
  // whole.
  if (link.size() > kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted)
    link.remove_suffix(kDeleted.size());
  return std::string(link);
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // Skips entries such as "self" and "meminfo"; only names made of digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (auto v = read_uint<pid_t>(name)) pids.push_back(*v);
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Reads to end of file without asking for the size, because /proc files report a size of 0. In
// contrast to read_all, an error midway discards what was read, so a parser does not get half a
// text.
std::optional<std::string> read_small_file(const std::string& path) {
  UniqueFd fd = make_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(raw_fd(fd), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> proc_exe(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation. A result that fills all 4096
  // bytes may have been cut, so it is refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return strip_deleted_suffix(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<ProcStatus> read_proc_status(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/status");
  if (!text) return std::nullopt;
  return parse_proc_status(*text);
}

std::optional<uint64_t> proc_start_ticks(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat_start_ticks(*text);
}

std::vector<std::string> list_dir_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

std::vector<std::string> proc_drm_fdinfo(pid_t pid, const std::string& proc_root) {
  std::string dir = proc_root + "/" + std::to_string(pid) + "/fdinfo";
  std::vector<std::string> texts;
  for (const auto& name : list_dir_names(dir)) {
    // A descriptor can be closed between the listing and this read; its text is then missing and
    // the entry is skipped.
    auto text = read_small_file(dir + "/" + name);
    if (text && text->find("drm-client-id") != std::string::npos) texts.push_back(std::move(*text));
  }
  return texts;
}

ProcessStamp own_process_stamp() {
  const pid_t me = ::getpid();
  return ProcessStamp{me, proc_start_ticks(me).value_or(0)};
}

bool stamp_running(const ProcessStamp& s) {
  // Rejects a default-made stamp before it becomes a path.
  if (s.pid <= 0) return false;
  const auto ticks = proc_start_ticks(s.pid);
  // An equal pid with another start tick is a different process that got the same number. A
  // missing or unreadable entry counts as not running.
  return ticks && *ticks == s.start_ticks;
}

std::optional<uid_t> proc_owner_uid(pid_t pid) {
  auto st = read_proc_status(pid);
  if (!st) return std::nullopt;
  // Also empty when the status text was readable but held no usable "Uid:" line.
  return st->uid;
}

}  // namespace tessiva::platform
