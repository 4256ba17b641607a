// The door's epoll loop, its deadlines and the pool of worker threads.
#include "app/platform/serve_door.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessiva::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often deadlines are looked at.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(100);
// A worker with nothing to do for this long ends.
constexpr auto WORKER_IDLE = std::chrono::seconds(30);
// Descriptors left for everything else when the waiting limit follows the
// process's descriptor limit.
constexpr size_t RESERVED_FDS = 256;
// All 64 bits set, a value no socket's tag can equal: sockets are tagged with their descriptor, a
// non-negative int, so the loop can tell the eventfd apart by this tag.
constexpr uint64_t WAKE_TAG = ~uint64_t{0};

// shutdown acts on the socket itself, even if another descriptor still refers to it, whereas
// closing drops only this one reference. An empty fd skips the shutdown.
void close_connection(UniqueFd& fd) {
  if (fd) ::shutdown(raw_fd(fd), SHUT_RDWR);
  fd.reset();
}

struct Waiting {
  DoorConnection conn;
  Clock::time_point since;                      // admitted, given back, or its last byte
  std::optional<Clock::time_point> first_byte;  // of the head being read
};

bool head_complete(const std::string& buf) { return buf.find("\r\n\r\n") != std::string::npos; }

}  // namespace

// A connection moves from incoming to the loop's waiting map, then through jobs to a worker, and
// back through hand_in if serve keeps it. It is moved at each step, so one stage owns it at a time
// and the socket is never read by the loop and a worker together. Workers hold a shared_ptr to
// this object; the loop thread has a plain pointer, which is enough because stop joins it.
struct ConnectionDoor::Impl : std::enable_shared_from_this<ConnectionDoor::Impl> {
  DoorLimits limits;
  ServeOne serve;
  std::string busy_reply;
  UniqueFd epoll_fd;
  UniqueFd wake_fd;
  std::thread loop;

  std::mutex mu;  // guards incoming, stopping, jobs, workers, idle
  std::condition_variable cv;
  std::deque<DoorConnection> incoming;  // admitted or given back, for the loop
  bool stopping = false;
  std::deque<DoorConnection> jobs;  // complete heads for the workers
  size_t workers = 0;               // worker threads alive
  size_t idle = 0;                  // of which waiting for a job
  // Changed under mu together with jobs, so it equals jobs.size() whenever the lock is free.
  size_t pending = 0;               // jobs queued and not yet taken

  // Loop thread only.
  std::unordered_map<int, Waiting> waiting;

  // Writes add to the eventfd's counter and one read clears it, so several wakes before the loop
  // runs merge into one; the loop then takes all of incoming anyway.
  void wake() {
    const uint64_t one = 1;
    (void)!::write(raw_fd(wake_fd), &one, sizeof one);
  }

  // Runs on any thread. The connection is queued before the wake, so the loop finds it when it
  // wakes; once stopping is set it is closed here, as the loop will no longer look at incoming.
  void hand_in(DoorConnection c) {
    std::unique_lock lock(mu);
    if (stopping) {
      lock.unlock();
      close_connection(c.fd);
      return;
    }
    incoming.push_back(std::move(c));
    lock.unlock();
    wake();
  }

  // Loop thread. Queues a complete head for a worker, or refuses it at once.
  void dispatch(DoorConnection c) {
    std::unique_lock lock(mu);
    if (stopping) return;
    // idle still counts workers that have been notified but have not yet taken their job, so
    // queued jobs are set against it. With idle 2 and pending 1, one worker is free and this job
    // makes pending 2; the next job finds 2 > 2 false and needs a new thread.
    if (idle > pending) {
      ++pending;
      jobs.push_back(std::move(c));
      cv.notify_one();
      return;
    }
    if (workers < limits.max_busy) {
      ++workers;
      ++pending;
      jobs.push_back(std::move(c));
      lock.unlock();
      try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "serve: cannot start a connection thread: %s\n", e.what());
        std::lock_guard again(mu);
        --workers;
      }
      return;
    }
    // The socket calls run without the lock. MSG_DONTWAIT keeps a client that does not read from
    // stalling the loop, and MSG_NOSIGNAL keeps a closed one from raising SIGPIPE; the reply is
    // best effort.
    lock.unlock();
    // Every worker is busy: refused now rather than left waiting.
    (void)!::send(raw_fd(c.fd), busy_reply.data(), busy_reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_connection(c.fd);
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      const bool got = cv.wait_for(lock, WORKER_IDLE, [&] { return !jobs.empty() || stopping; });
      --idle;
      // Ends the worker after WORKER_IDLE without a job, or on stop, which empties jobs before it
      // notifies.
      if (!got || jobs.empty()) break;
      DoorConnection c = std::move(jobs.front());
      jobs.pop_front();
      --pending;
      lock.unlock();
      // Stays false if serve throws, so the connection is closed and not given back in an unknown
      // state. An exception leaving the thread would end the process.
      bool keep = false;
      try {
        keep = serve(c);
      } catch (...) {
        std::fprintf(stderr, "serve: a connection ended with an exception\n");
      }
      if (keep) {
        hand_in(std::move(c));
      } else {
        close_connection(c.fd);
      }
      lock.lock();
    }
    --workers;
    // stop waits on this same cv for workers to reach 0.
    cv.notify_all();
  }

  // Loop thread.
  void add_waiting(DoorConnection c) {
    const int fd = raw_fd(c.fd);
    const auto now = Clock::now();
    // A connection given back may already hold the whole next head in its buffer. epoll reports
    // only bytes still in the socket, so waiting for it could last until the deadline.
    if (head_complete(c.buffered)) return dispatch(std::move(c));
    if (waiting.size() >= limits.max_waiting) evict_slowest();
    Waiting w{std::move(c), now, std::nullopt};
    if (!w.conn.buffered.empty()) w.first_byte = now;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<uint64_t>(fd);
    if (::epoll_ctl(raw_fd(epoll_fd), EPOLL_CTL_ADD, fd, &ev) != 0) {
      close_connection(w.conn.fd);
      return;
    }
    waiting.emplace(fd, std::move(w));
  }

  void drop_waiting(int fd) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    ::epoll_ctl(raw_fd(epoll_fd), EPOLL_CTL_DEL, fd, nullptr);
    close_connection(it->second.conn.fd);
    waiting.erase(it);
  }

  // Full: the connection that has waited longest for its head makes room, so
  // slow clients cannot lock out a quick one.
  void evict_slowest() {
    auto oldest = waiting.end();
    Clock::time_point oldest_t{};
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      // Age runs from the first byte of a head, so trickling does not make a connection look
      // younger. If one was admitted at 0 s and sent its first byte at 5 s, and another has been
      // silent since 3 s, the silent one is dropped.
      const auto t = it->second.first_byte.value_or(it->second.since);
      if (oldest == waiting.end() || t < oldest_t) {
        oldest = it;
        oldest_t = t;
      }
    }
    if (oldest != waiting.end()) drop_waiting(oldest->first);
  }

  void on_readable(int fd) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    Waiting& w = it->second;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        w.since = Clock::now();
        if (!w.first_byte) w.first_byte = w.since;
        w.conn.buffered.append(buf, static_cast<size_t>(n));
        // Bounds what one client can make the loop buffer. With a 65536-byte head limit, reading
        // goes on up to 81920 bytes, and one last chunk can bring the buffer to 98304.
        if (w.conn.buffered.size() > limits.max_head_bytes + sizeof buf) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Closed by the client (a whole request sent first is still answered),
      // or an error.
      if (n < 0 || !head_complete(w.conn.buffered)) return drop_waiting(fd);
      break;
    }
    const size_t end = w.conn.buffered.find("\r\n\r\n");
    if (end == std::string::npos && w.conn.buffered.size() <= limits.max_head_bytes) return;
    // The four bytes of the blank line count towards the limit: with 65536, an end at 65532 is
    // accepted and one at 65533 gets 431. Body bytes after the head do not count and go to the
    // worker in buffered.
    if (end == std::string::npos || end + 4 > limits.max_head_bytes) {
      static constexpr char too_large[] =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(fd, too_large, sizeof too_large - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      return drop_waiting(fd);
    }
    ::epoll_ctl(raw_fd(epoll_fd), EPOLL_CTL_DEL, fd, nullptr);
    // The descriptor has left epoll by now, so a later add_waiting can register it again; a
    // leftover registration would make EPOLL_CTL_ADD fail. The connection is moved out before the
    // erase because w refers into the map entry.
    DoorConnection c = std::move(w.conn);
    waiting.erase(it);
    dispatch(std::move(c));
  }

  void sweep() {
    const auto now = Clock::now();
    // Collected first, because drop_waiting erases from the map being walked.
    std::vector<int> expired;
    for (const auto& [fd, w] : waiting) {
      // Silence ends a connection; trickling bytes do not stretch a head.
      const bool late = now - w.since >= limits.idle_timeout || (w.first_byte && now - *w.first_byte >= limits.head_timeout);
      if (late) expired.push_back(fd);
    }
    for (int fd : expired) drop_waiting(fd);
  }

  void run() {
    std::vector<epoll_event> events(256);
    auto next_sweep = Clock::now() + SWEEP_INTERVAL;
    for (;;) {
      // Goes negative when the sweep is overdue. It is clamped to 0 below, since epoll_wait takes
      // -1 as no timeout and would sleep past the deadlines.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now()).count();
      const int n = ::epoll_wait(raw_fd(epoll_fd), events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::max<long long>(left, 0)));
      for (int i = 0; i < n; ++i) {
        if (events[static_cast<size_t>(i)].data.u64 == WAKE_TAG) {
          uint64_t count;
          (void)!::read(raw_fd(wake_fd), &count, sizeof count);
          continue;
        }
        on_readable(static_cast<int>(events[static_cast<size_t>(i)].data.u64));
      }
      std::deque<DoorConnection> arrived;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        // Taken in one swap so that add_waiting runs without mu: it can reach dispatch, which
        // locks mu itself and would deadlock.
        arrived.swap(incoming);
      }
      for (auto& c : arrived) add_waiting(std::move(c));
      if (Clock::now() >= next_sweep) {
        sweep();
        next_sweep = Clock::now() + SWEEP_INTERVAL;
      }
    }
    for (auto& entry : waiting) close_connection(entry.second.conn.fd);
    waiting.clear();
  }
};

ConnectionDoor::ConnectionDoor(DoorLimits limits, ServeOne serve, std::string busy_reply)
    : impl_(std::make_shared<Impl>()) {
  // The waiting connections' descriptors stay well inside the process's limit.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // With a descriptor limit of 1024 this gives (1024 - 256) / 2 = 384 waiting connections; at
    // 512 or below it is 128.
    const size_t room = rl.rlim_cur > 2 * RESERVED_FDS ? (rl.rlim_cur - RESERVED_FDS) / 2 : RESERVED_FDS / 2;
    limits.max_waiting = std::min(limits.max_waiting, room);
  }
  impl_->limits = limits;
  impl_->serve = std::move(serve);
  impl_->busy_reply = std::move(busy_reply);
}

ConnectionDoor::~ConnectionDoor() { stop(); }

// Must come before admit, since hand_in writes to the eventfd made here. If the thread cannot
// start, loop stays unjoinable and stop skips the join.
Result<void> ConnectionDoor::start() {
  impl_->epoll_fd = make_fd(::epoll_create1(EPOLL_CLOEXEC));
  impl_->wake_fd = make_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl_->epoll_fd || !impl_->wake_fd) return Error::io(std::string("epoll: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = WAKE_TAG;
  if (::epoll_ctl(raw_fd(impl_->epoll_fd), EPOLL_CTL_ADD, raw_fd(impl_->wake_fd), &ev) != 0)
    return Error::io(std::string("epoll: ") + std::strerror(errno));
  try {
    impl_->loop = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error& e) {
    return Error::message(std::string("cannot start the connection door: ") + e.what());
  }
  return Ok();
}

// Takes ownership of fd. It must be non-blocking because on_readable reads until EAGAIN; a
// blocking recv would hold up every other connection.
void ConnectionDoor::admit(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  impl_->hand_in(DoorConnection{make_fd(fd), {}});
}

// Must not be called from within serve: it waits for all workers to end, and that one could not. A
// serve call in progress is not interrupted, so stop lasts as long as it does.
void ConnectionDoor::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (auto& c : impl_->incoming) close_connection(c.fd);
    impl_->incoming.clear();
    for (auto& c : impl_->jobs) close_connection(c.fd);
    impl_->pending -= impl_->jobs.size();
    impl_->jobs.clear();
    impl_->cv.notify_all();
  }
  if (impl_->wake_fd) impl_->wake();
  if (impl_->loop.joinable()) impl_->loop.join();
  // Waited for only after the loop is joined, since the loop's dispatch is what starts workers, so
  // the count can only fall from here.
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->workers == 0; });
}

}  // namespace tessiva::platform
