// The loopback host's door: connections from accept until their request head
// is complete wait on one thread (epoll), so a client slow to send its head
// holds a descriptor, never a thread. A complete head goes to a worker thread
// (at most max_busy at once; past that the connection is refused at once), and
// a kept-alive connection comes back here for its next request. HTTP itself
// is the caller's (ServeOne).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/platform/process.h"
#include "core/result.h"

namespace tessiva::platform {

struct DoorLimits {
  size_t max_waiting = 4096;                          // connections waiting for a head
  size_t max_busy = 1024;                             // requests served at once, each on a thread
  std::chrono::milliseconds idle_timeout{3000};       // a connection that sends nothing
  std::chrono::milliseconds head_timeout{10000};      // from a head's first byte to its end
  size_t max_head_bytes = 64 * 1024;                  // a longer head is refused
};

// A connection with a complete head: its socket (non-blocking) and the bytes
// read from it so far, the head first.
struct DoorConnection {
  UniqueFd fd;
  std::string buffered;
};

// Serves one request on a worker thread. Returns true when the connection
// stays open for another request; what it did not consume stays in
// `c.buffered`.
using ServeOne = std::function<bool(DoorConnection& c)>;

class ConnectionDoor {
 public:
  // `busy_reply` is the whole HTTP response sent to a connection refused
  // because max_busy requests are being served.
  ConnectionDoor(DoorLimits limits, ServeOne serve, std::string busy_reply);
  ~ConnectionDoor();
  ConnectionDoor(const ConnectionDoor&) = delete;
  ConnectionDoor& operator=(const ConnectionDoor&) = delete;

  // Starts the door's thread.
  Result<void> start();
  // Takes an accepted socket. Any thread.
  void admit(int fd);
  // Closes every waiting connection, stops the thread and waits until every
  // request being served has ended. Any thread; idempotent.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessiva::platform
