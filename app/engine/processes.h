// Finding and ending llama-server processes: the listing with "ours" and
// "orphan" flags, the two ending rules (an automatic reclaim ends only our own
// executable run by our user; an operator's request needs a llama-server run by
// our user), engine.pids at start-up, and the two process commands. Starting
// servers and the engine record live in engine_server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json_writer.h"
#include "app/engine/process_rows.h"
#include "app/platform/process.h"
#include "core/result.h"

namespace tessiva::app {

class CommandRegistry;

inline constexpr const char* LLAMA_SERVER_NAME = "llama-server";
inline constexpr const char* NOT_A_LLAMA_SERVER = "that process is no longer a llama-server - nothing was killed";
inline constexpr const char* OTHER_USERS_SERVER = "that llama-server belongs to another user - nothing was killed";
inline constexpr const char* NOT_OUR_SERVER =
    "that process is not this application's llama-server - nothing was killed";
inline constexpr const char* NO_LONGER_RUNNING = "that process is no longer running";
inline constexpr const char* OWN_ENGINE_REFUSAL = "that is Tessiva's own engine - close the app to stop it";

// Wire names of the commands.
inline constexpr const char* CMD_ENGINE_PROCESSES = "engine_processes";
inline constexpr const char* CMD_KILL_ENGINE_PROCESS = "kill_engine_process";

// What we know of one process when deciding whether it may be ended.
struct ProcIdentity {
  std::optional<std::string> exe;  // /proc/<pid>/exe, " (deleted)" removed
  std::string name;                // the kernel's short name
  std::optional<uid_t> uid;
};

// ---- Pure rules and parsers
// Process ids of engine.pids, one per line: trimmed, optional '+', digits, u32.
std::vector<uint32_t> parse_pid_lines(std::string_view text);
// Whether the process is a llama-server: its executable's file name, or the
// kernel's short name when the executable cannot be read.
bool names_llama_server(const ProcIdentity& p);
// Whether an operator may end this process: a llama-server running as our
// user; otherwise fails with the refusal text.
Result<void> user_end_allowed(const ProcIdentity& p, uid_t me);
// Whether an automatic reclaim may end it: its executable is exactly our
// resolved llama-server and it runs as our user.
bool reclaim_allowed(const ProcIdentity& p, uid_t me, std::string_view our_exe);
// Orphan test from the parent's figures: adopted by init (ppid 1), a parent that
// is gone, or one that started after the process (the id was reused). No
// parent figure at all: not an orphan.
bool is_orphan(std::optional<pid_t> ppid, std::optional<uint64_t> start_ticks, bool parent_exists,
               std::optional<uint64_t> parent_start_ticks);
// The row (records.h) of one llama-server; own_paths_lower are our path(s),
// lower-cased.
LlamaServerRow make_llama_server_row(uint32_t pid, std::optional<uint64_t> vmrss_kib,
                                     const std::optional<std::string>& exe, bool orphan,
                                     const std::vector<uint32_t>& own_pids,
                                     const std::vector<std::string>& own_paths_lower);
// The engine_processes reply: a JSON array of the rows.
JsonText llama_server_rows_json(const std::vector<LlamaServerRow>& rows);

// ---- Process operations. Block briefly on /proc; any thread.
ProcIdentity read_identity(pid_t pid);
// Every running llama-server, in process-id order; empty when none.
std::vector<LlamaServerRow> list_llama_servers(const std::vector<uint32_t>& own_pids, const std::string& own_path);
// Whether the id names a running llama-server.
bool is_llama_server_pid(uint32_t pid);
// Whether the id names a running llama-server that an automatic reclaim may end.
bool is_our_llama_server_pid(uint32_t pid, const std::string& llama_server_path);
// Operator's rule. Errors: NOT_A_LLAMA_SERVER, OTHER_USERS_SERVER, "kill: {strerror}".
Result<void> end_llama_server(uint32_t pid);
// Automatic rule. Errors: NOT_OUR_SERVER, "kill: {strerror}".
Result<void> reclaim_llama_server(uint32_t pid, const std::string& llama_server_path);

// engine.pids in the data root; empty when missing, unreadable or not UTF-8.
std::vector<uint32_t> read_engine_pids(const std::filesystem::path& data_root);
// The owner line of engine.pids ("owner {pid} {start ticks}"); none when the
// text has no well-formed one. Pure.
std::optional<platform::ProcessStamp> parse_engine_pids_owner(std::string_view text);

// Start-up: ends every process listed in engine.pids that is still our
// llama-server, deletes the file when it could be read, and writes
// "engine: killed {n} orphaned server(s) from a previous session" to stderr when
// n >= 1. Returns n. When the file names an owner that still runs, its servers
// are not orphans: nothing is ended and the file stays. Start-up thread.
unsigned end_abandoned_servers(const std::filesystem::path& data_root, const std::string& llama_server_path);
// A normal stop: deletes engine.pids when this process wrote it (its owner
// line names us). Any thread.
void forget_own_engine_pids(const std::filesystem::path& data_root);

// ---- Commands (run as tasks; they touch no engine slot)
// The rows as a JSON array.
JsonText engine_processes(const std::filesystem::path& data_root, const std::string& llama_server_path);
// Ends a foreign llama-server. Errors: NO_LONGER_RUNNING, OWN_ENGINE_REFUSAL, or
// those of end_llama_server. Logs "engine: operator killed foreign llama-server {pid}".
Result<void> kill_engine_process(uint32_t pid, const std::filesystem::path& data_root,
                                 const std::string& llama_server_path);

// Installs engine_processes and kill_engine_process in the dispatcher.
void register_engine_process_commands(CommandRegistry& r);

}  // namespace tessiva::app
