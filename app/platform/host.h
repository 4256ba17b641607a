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

#include "core/result.h"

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
using InvokeFn = std::function<void(const std::string& window, const std::string& command, const std::string& args_json,
                                    std::function<void(InvokeReply)> reply)>;

// The drag-and-drop event a host sends to the main window's page:
// {"kind": "enter"|"over"|"drop"|"leave", "paths": [text...]} (paths only for "drop").
inline constexpr const char* DRAG_DROP_EVENT = "window:drag-drop";

// What a host does for the page and the back end besides commands and events:
// the folder picker, opening a URL or folder with the system's default handler,
// and showing files in the file manager. The native window implements it with
// GTK; the loopback host answers from its test hooks and records what it was
// asked. Any thread.
// What a folder picker answers: the chosen path, none when the user cancelled,
// or an error when there is no picker to ask (the page then asks for a path).
using FolderAnswer = Result<std::optional<std::string>>;
inline constexpr const char* NO_FOLDER_PICKER = "no folder picker";

class HostServices {
 public:
  virtual ~HostServices() = default;
  // Asks the user for one folder; `done` receives its path, none when the user
  // cancels, or NO_FOLDER_PICKER when there is no picker. Never blocks the
  // caller; `done` runs once, on any thread.
  virtual void pick_folder(std::function<void(FolderAnswer)> done) = 0;
  // Opens a URL or a local folder with the system's default handler. The
  // opener scope of page requests is checked by the caller (host_calls.h).
  virtual Result<void> open(const std::string& target) = 0;
  // Shows the files in the system file manager.
  virtual Result<void> reveal(const std::vector<std::string>& paths) = 0;
};

}  // namespace tessiva::platform
