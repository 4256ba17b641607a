// The command dispatcher: the table of the page's 101 commands with their
// argument keys and kinds, argument checking with the standard error texts,
// and the hand-off of each invocation to its handler on a worker thread.
// Handlers are plain functions owned by their modules; each module registers
// its own (see "Registering commands" below). Commands whose module has not
// registered a handler answer "not available yet: <name>".
//
// Registering commands
// --------------------
// A handler is a plain function, testable without any window:
//
//   Result<JsonText> my_command(AppState& st, const Args& args);
//
// It runs after the dispatcher has checked every declared argument, so the
// typed getters below never fail for the command's own keys. It returns the
// reply's JSON text (write it with JsonWriter or the json_* helpers) or an
// Error whose text() the page shows verbatim. It runs on a worker thread
// (synchronous commands on the one serial lane, asynchronous ones on the
// command pool) and may block; long blocking work goes to st.runtime->blocking().
//
// Each module owning commands provides one registration function in its own
// .cpp and declares it in its own header:
//
//   void register_library_commands(CommandRegistry& r) {
//     r.add("index_folder", &index_folder_command);
//     r.add("list_albums", &list_albums_command);
//   }
//
// and adds one call to it in register_all_commands() in app/shell/register_all.cpp.
// add() refuses names outside the table and a second handler for one name;
// the shell's tests check that every registration was accepted.
//
// Testing a handler: run_command(state, "list_media", R"({"offset":0,"limit":5})")
// runs the whole dispatch (argument checks included) on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/base/json_writer.h"
#include "app/platform/host.h"
#include "core/result.h"

namespace tessiva::app {

// ---- The command table
enum class ArgKind { Text, TextList, Count, ProcessId, Coordinate, Flag, OptText, OptFlag };
// Synchronous commands run one at a time on the serial lane, in arrival order;
// asynchronous ones each as their own task on the command pool.
enum class CommandMode { Sync, Async };

struct ArgSpec {
  std::string_view key;  // camelCase JSON key
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::vector<ArgSpec> args;  // in reading order
};

// All 101 commands. Any thread.
std::span<const CommandSpec> command_specs();
// The spec of `name` (exact, case-sensitive), or none.
const CommandSpec* find_command(std::string_view name);

// ---- Checked arguments of one invocation
class Args {
 public:
  using Value =
      std::variant<std::string, std::vector<std::string>, uint64_t, uint32_t, float, bool, std::optional<std::string>>;

  std::string_view command() const { return command_; }
  // The calling window: "main" or "viewer".
  std::string_view window() const { return window_; }

  // Typed getters for the command's declared keys. Asking for an undeclared key
  // or the wrong kind is a programming error (asserts; returns an empty value).
  const std::string& text(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  uint64_t count(std::string_view key) const;
  uint32_t pid(std::string_view key) const;
  float coord(std::string_view key) const;
  bool flag(std::string_view key) const;
  const std::optional<std::string>& opt_text(std::string_view key) const;
  bool opt_flag(std::string_view key) const { return flag(key); }

  // Reads every declared argument of `spec` from `payload_json` in table order.
  // The first failure is returned as the full invalid-args text. A payload that
  // is not JSON is treated as a raw byte payload; JSON that is not an object as
  // if every key were absent.
  static Result<Args> read(const CommandSpec& spec, std::string_view payload_json, std::string_view window);

  // Builds checked arguments directly (for tests and internal callers).
  Args(std::string command, std::string window) : command_(std::move(command)), window_(std::move(window)) {}
  void set(std::string key, Value v) { values_.emplace_back(std::move(key), std::move(v)); }

 private:
  const Value* find(std::string_view key) const;

  std::string command_;
  std::string window_;
  std::vector<std::pair<std::string, Value>> values_;
};

// The invalid-args text: "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// ---- Handlers and their registration
using Handler = Result<JsonText> (*)(AppState& st, const Args& args);

class CommandRegistry {
 public:
  // Installs `handler` for `name`. False (and nothing installed) when `name` is
  // not in the table or already has a handler.
  bool add(std::string_view name, Handler handler);
  // The handler of `name`, or null when none was registered.
  Handler find(std::string_view name) const;
  // Names that add() refused, for the start-up check and tests.
  const std::vector<std::string>& refused() const { return refused_; }

 private:
  std::vector<std::pair<std::string_view, Handler>> handlers_;
  std::vector<std::string> refused_;
};

// The registry with every module's handlers, built once on first use. Any thread.
const CommandRegistry& command_registry();

// Adds every subsystem's handlers. Defined by the shell, the one place that
// knows every subsystem.
void register_all_commands(CommandRegistry& r);

// ---- Dispatching
struct Invocation {
  std::string window = "main";
  std::string command;
  std::string payload;  // the JSON argument text
  std::function<void(platform::InvokeReply)> reply;
};

// Runs one invocation: false (no reply sent) when the name is not a command;
// otherwise true, and the reply follows exactly once from a worker thread.
// `st` must outlive every task (it lives until the process ends). Any thread;
// never blocks on the command.
bool invoke_handler(AppState& st, Invocation inv);

// The host-facing form of invoke_handler: names beginning "host:" go to the
// host's services, unknown names answer "Command <name> not found".
platform::InvokeFn make_invoke_fn(AppState& st);

// Runs one command to its end on the calling thread (argument checks, handler,
// error texts as the page would see them). For tests and tools.
Result<JsonText> run_command(AppState& st, std::string_view command, std::string_view payload_json,
                             std::string_view window = "main");

// "Command <name> not found".
std::string command_not_found_text(std::string_view name);

}  // namespace tessiva::app
