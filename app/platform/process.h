// Long-lived child processes and the /proc readers the engine needs.
// Children are started from one spawner thread that lives as long as the
// process, so PR_SET_PDEATHSIG(SIGKILL) ends them exactly when we end; a process
// group stands for a kill-on-close job. Run-to-completion tools with time limits
// (ffmpeg, whisper-cli) belong to platform/child.h, not here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tessiva::platform {

// ---- Owned descriptors: plain fds, and pidfds of children we started.
struct FdDeleter {
  // An int that unique_ptr can hold; -1 is "none".
  struct pointer {
    int fd = -1;
    pointer() = default;
    pointer(std::nullptr_t) {}  // NOLINT: unique_ptr needs nullptr to convert
    explicit pointer(int f) : fd(f) {}
    explicit operator bool() const { return fd >= 0; }
    friend bool operator==(pointer a, pointer b) { return a.fd == b.fd; }
  };
  void operator()(pointer p) const;
};
using UniqueFd = std::unique_ptr<int, FdDeleter>;
inline UniqueFd make_fd(int fd) { return UniqueFd(FdDeleter::pointer(fd)); }
inline int raw_fd(const UniqueFd& f) { return f.get().fd; }

// Owner of a child's pidfd: dropping it kills the child (SIGKILL through the
// pidfd, harmless when it already ended) and reaps it, so no zombie stays.
struct ChildReaper {
  using pointer = FdDeleter::pointer;
  void operator()(pointer p) const;
};
using ChildHandle = std::unique_ptr<int, ChildReaper>;

// A process group standing for a kill-on-close job: dropping it sends SIGKILL to
// every member. Drop it while at least one member is still unreaped (its
// ChildHandle alive), so the group id cannot have been reused.
struct GroupKiller {
  struct pointer {
    pid_t pgid = 0;
    pointer() = default;
    pointer(std::nullptr_t) {}  // NOLINT
    explicit pointer(pid_t g) : pgid(g) {}
    explicit operator bool() const { return pgid > 0; }
    friend bool operator==(pointer a, pointer b) { return a.pgid == b.pgid; }
  };
  void operator()(pointer p) const;
};
using ProcessGroup = std::unique_ptr<pid_t, GroupKiller>;
inline pid_t group_id(const ProcessGroup& g) { return g.get().pgid; }

// ---- Spawning
enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
  std::string program;             // a path, or a bare name looked up on PATH
  std::vector<std::string> args;   // arguments after the program name
  std::vector<std::string> env;    // extra "NAME=value" entries over our environment
  Stdio stdin_mode = Stdio::Null;  // Pipe is not offered for stdin
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // 0: the child leads a new process group; >0: it joins that group; <0: it
  // stays in ours.
  pid_t process_group = -1;
};

struct ChildProcess {
  pid_t pid = 0;
  ChildHandle handle;    // the pidfd; dropping it kills and reaps the child
  UniqueFd stdout_pipe;  // read ends, when asked for
  UniqueFd stderr_pipe;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or the signal number when signaled
};
std::string describe_exit(const ExitStatus& s);  // "exit code 3" / "signal 9"

// Starts a child on the spawner thread (blocks until it has exec'd or failed).
// The child gets PR_SET_PDEATHSIG(SIGKILL), a clean signal mask, and none of our
// descriptors but its three standard streams. Error: "{program}: {strerror}".
// Any thread.
Result<ChildProcess> spawn_process(const SpawnOptions& opts);

// Whether the child has ended, without reaping it (the handle still owns it).
std::optional<ExitStatus> peek_exit(const ChildProcess& child);
// Blocks until the child ends, waiting at most timeout_ms (<0: no limit).
// Does not reap. Returns the status when it ended.
std::optional<ExitStatus> wait_exit(const ChildProcess& child, int timeout_ms);
// Blocks until the child ends and reaps it.
ExitStatus reap(ChildProcess& child);
// SIGKILL through the pidfd; a child that already ended is no error.
void kill_child(const ChildProcess& child);

// Reads a descriptor until end of stream (or a read error). Any thread.
std::string read_all(int fd);

// ---- pidfds for processes we did not start
Result<UniqueFd> open_pidfd(pid_t pid);  // "pidfd_open {pid}: {strerror}"
// Whether the process behind the pidfd is still alive (signal 0).
bool pidfd_alive(int pidfd);
Result<void> pidfd_kill(int pidfd);  // SIGKILL; "kill: {strerror}"

// ---- /proc readers. The parsers are pure; the readers return nothing when the
// process is gone or the entry cannot be read.
struct ProcStatus {
  std::string name;                   // "Name:" (the kernel's comm, 15 bytes at most)
  std::optional<pid_t> ppid;          // "PPid:"
  std::optional<uid_t> uid;           // real uid, first figure of "Uid:"
  std::optional<uint64_t> vmrss_kib;  // "VmRSS:"; absent for kernel threads
  char state = 0;                     // "State:" letter ('R', 'S', 'Z', ...); 0 when missing
  // A zombie ('Z') or dead ('X') process has ended: only its entry waits for
  // its parent to reap it.
  bool ended() const { return state == 'Z' || state == 'X'; }
};
ProcStatus parse_proc_status(std::string_view text);
// Start time in clock ticks since boot: field 22 of /proc/<pid>/stat, counted
// after the ')' that closes the command name (which may hold blanks and ')').
std::optional<uint64_t> parse_proc_stat_start_ticks(std::string_view text);
// readlink of /proc/<pid>/exe with a trailing " (deleted)" removed.
std::optional<std::string> strip_deleted_suffix(std::string_view link);

std::vector<pid_t> list_pids();  // numeric entries of /proc, ascending
std::optional<std::string> proc_exe(pid_t pid);
std::optional<ProcStatus> read_proc_status(pid_t pid);
std::optional<uint64_t> proc_start_ticks(pid_t pid);
std::optional<uid_t> proc_owner_uid(pid_t pid);  // real uid of the process
// The texts of /proc/<pid>/fdinfo/* that describe DRM (graphics) clients;
// `proc_root` is "/proc" except in tests.
std::vector<std::string> proc_drm_fdinfo(pid_t pid, const std::string& proc_root = "/proc");
// Entry names of a folder ("." and ".." left out); empty when unreadable.
std::vector<std::string> list_dir_names(const std::string& dir);

// A process named so that a reused id cannot pass for it: its id and its
// start time in clock ticks since boot.
struct ProcessStamp {
  pid_t pid = 0;
  uint64_t start_ticks = 0;
  friend bool operator==(const ProcessStamp&, const ProcessStamp&) = default;
};
// This process's stamp (start_ticks 0 when /proc cannot say).
ProcessStamp own_process_stamp();
// Whether the stamped process still runs: its id is alive and started at the
// same tick. Any thread.
bool stamp_running(const ProcessStamp& s);

// Reads a whole small file; nothing when it cannot be opened. Any thread.
std::optional<std::string> read_small_file(const std::string& path);

}  // namespace tessiva::platform
