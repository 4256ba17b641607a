// The instance lock and the show-window requests between two starts.
#include "app/platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace tessiva::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SHOW_REQUEST = "show\n";
// How long a later start waits for the holder to take its request.
constexpr int SHOW_REPLY_TIMEOUT_MS = 5000;
// The holder writes its pid right after it locks; a reader that comes in
// between waits this long for it.
constexpr auto PID_WAIT = std::chrono::milliseconds(1000);

Error io_error(const std::string& what, const fs::path& p, int err) {
  return Error::io(what + " \"" + p.string() + "\": " + std::strerror(err));
}

pid_t parse_pid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || p != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

pid_t read_holder_pid(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + PID_WAIT;
  for (;;) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (pid_t pid = parse_pid(std::string_view(buf, static_cast<size_t>(n)))) return pid;
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A socket address inside `dir` that fits sun_path however long the data
// root's path is: the name is reached through the folder's descriptor.
struct SocketAddress {
  UniqueFd dir;
  sockaddr_un addr{};
  bool ok = false;
};

SocketAddress socket_address(const fs::path& data_root) {
  SocketAddress a;
  a.dir = make_fd(::open(data_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!a.dir) return a;
  const std::string path = "/proc/self/fd/" + std::to_string(raw_fd(a.dir)) + "/" + INSTANCE_SOCKET_FILE;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.c_str(), path.size() + 1);
  a.ok = true;
  return a;
}

}  // namespace

Result<InstanceClaim> claim_instance(const fs::path& data_root) {
  const fs::path path = data_root / INSTANCE_LOCK_FILE;
  InstanceClaim claim;
  UniqueFd fd = make_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int e = errno;
    return io_error("lock", path, e);
  }
  if (::flock(raw_fd(fd), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e != EWOULDBLOCK) return io_error("lock", path, e);
    claim.running_pid = read_holder_pid(raw_fd(fd));
    return claim;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(raw_fd(fd), 0) != 0 || ::pwrite(raw_fd(fd), pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; a later start then names no pid.
    std::fprintf(stderr, "instance: cannot write the pid into \"%s\": %s\n", path.c_str(), std::strerror(errno));
  }
  claim.lock = std::move(fd);
  return claim;
}

std::string already_running_message(pid_t pid) {
  return "Tessiva is already running on this library (pid " + (pid > 0 ? std::to_string(pid) : "unknown") + ")";
}

Result<void> listen_for_show_requests(const fs::path& data_root, std::function<void()> on_show) {
  SocketAddress a = socket_address(data_root);
  if (!a.ok) {
    const int e = errno;
    return io_error("open", data_root, e);
  }
  // We hold the lock, so a socket file here is one an ended holder left.
  ::unlinkat(raw_fd(a.dir), INSTANCE_SOCKET_FILE, 0);
  UniqueFd sock = make_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    const int e = errno;
    return io_error("socket", data_root / INSTANCE_SOCKET_FILE, e);
  }
  if (::bind(raw_fd(sock), reinterpret_cast<const sockaddr*>(&a.addr), sizeof a.addr) != 0 ||
      ::listen(raw_fd(sock), 8) != 0) {
    const int e = errno;
    return io_error("listen", data_root / INSTANCE_SOCKET_FILE, e);
  }
  try {
    // Detached: it serves until the process ends and owns all it uses.
    std::thread([sock = std::move(sock), on_show = std::move(on_show)]() mutable {
      for (;;) {
        UniqueFd c = make_fd(::accept4(raw_fd(sock), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        // Only a process of our own user may ask (the data root is private too).
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(raw_fd(c), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
        pollfd p{raw_fd(c), POLLIN, 0};
        char buf[16];
        if (::poll(&p, 1, SHOW_REPLY_TIMEOUT_MS) != 1) continue;
        const ssize_t n = ::recv(raw_fd(c), buf, sizeof buf, 0);
        if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)) != SHOW_REQUEST) continue;
        try {
          on_show();
        } catch (...) {
          std::fprintf(stderr, "instance: showing the window failed\n");
        }
        (void)!::send(raw_fd(c), "ok\n", 3, MSG_NOSIGNAL);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error::message(std::string("cannot start the instance listener: ") + e.what());
  }
  return Ok();
}

bool request_show(const fs::path& data_root) {
  SocketAddress a = socket_address(data_root);
  if (!a.ok) return false;
  UniqueFd sock = make_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  if (::connect(raw_fd(sock), reinterpret_cast<const sockaddr*>(&a.addr), sizeof a.addr) != 0) return false;
  if (::send(raw_fd(sock), SHOW_REQUEST.data(), SHOW_REQUEST.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(SHOW_REQUEST.size()))
    return false;
  pollfd p{raw_fd(sock), POLLIN, 0};
  if (::poll(&p, 1, SHOW_REPLY_TIMEOUT_MS) != 1) return false;
  char buf[8];
  return ::recv(raw_fd(sock), buf, sizeof buf, 0) == 3 && std::string_view(buf, 3) == "ok\n";
}

}  // namespace tessiva::platform
