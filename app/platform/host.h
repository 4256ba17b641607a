// The contract between the back end and the two window hosts (the native
// WebKitGTK window and the loopback host of `tessiva --serve`): how a page's
// command reaches the dispatcher, how events reach every page, and the host-side
// operations that are not commands (folder picker, opener, reveal, file drops).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessiva::platform {

// One event for the pages: its name ("index:progress") and compact JSON payload.
struct Event {
  std::string name;
  std::string payload_json;
};

// Fans events out to every live page. Any thread; listeners are called on the
// emitting thread and must only queue the event (never block).
class EventBus {
 public:
  using Listener = std::function<void(const Event&)>;

  uint64_t subscribe(Listener fn) {
    std::lock_guard lock(mu_);
    listeners_[++next_id_] = std::move(fn);
    return next_id_;
  }
  void unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }
  // Emission failures are ignored by every caller, so this returns nothing.
  void emit(const std::string& name, const std::string& payload_json) {
    std::vector<Listener> copy;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, fn] : listeners_) copy.push_back(fn);
    }
    Event ev{name, payload_json};
    for (auto& fn : copy) fn(ev);
  }

 private:
  std::mutex mu_;  // guards listeners_, next_id_
  std::map<uint64_t, Listener> listeners_;
  uint64_t next_id_ = 0;
};

// The answer to one command: the reply's JSON text, or the error text the page
// shows verbatim.
struct InvokeReply {
  bool ok = false;
  std::string body;  // JSON when ok, error text otherwise
};

// Runs one command for a window ("main" or "viewer") with its JSON argument text
// and calls `reply` exactly once, on any thread. Never blocks the caller.
using InvokeFn = std::function<void(const std::string& window, const std::string& command,
                                    const std::string& args_json, std::function<void(InvokeReply)> reply)>;

}  // namespace tessiva::platform
