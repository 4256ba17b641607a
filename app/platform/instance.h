// One running instance per data root: an exclusive flock on the data root's
// lock file, held by an open descriptor for the life of the process, with the
// holder's process id written in it. A later start can ask the holder to show
// its window through a socket beside the lock; what to show is the host's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/platform/process.h"
#include "core/result.h"

namespace tessiva::platform {

inline constexpr const char* INSTANCE_LOCK_FILE = "tessiva.lock";
inline constexpr const char* INSTANCE_SOCKET_FILE = "tessiva.sock";

// What a start found: the lock, or the process that holds it.
struct InstanceClaim {
  UniqueFd lock;          // held (we are the one instance); keep it open until exit
  pid_t running_pid = 0;  // when another instance holds it: its pid (0 when unknown)
  bool held() const { return static_cast<bool>(lock); }
};

// Takes the lock on `data_root`/tessiva.lock without waiting (the folder must
// exist) and writes our pid into it. The descriptor is close-on-exec, so no
// child keeps the lock after we end. Error: "io: lock \"{path}\": {strerror}".
// Any thread.
Result<InstanceClaim> claim_instance(const std::filesystem::path& data_root);

// "Tessiva is already running on this library (pid N)"; "(pid unknown)" for 0.
std::string already_running_message(pid_t pid);

// The holder's side: serves show requests on `data_root`/tessiva.sock from a
// thread of its own for the life of the process, calling `on_show` for each.
// Call only while holding the lock. Any thread.
Result<void> listen_for_show_requests(const std::filesystem::path& data_root, std::function<void()> on_show);

// A later start's side: true when a holder listening on the socket took the
// request. Any thread.
bool request_show(const std::filesystem::path& data_root);

}  // namespace tessiva::platform
