// llama-server processes: listing, the two ending rules through pidfds,
// engine.pids at start-up, and the process commands.
#include "app/engine/processes.h"
#include "core/text.h"

#include <charconv>
#include <cstdio>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/runtime/dispatch.h"
#include "app/engine/engine_log.h"
#include "app/engine/server.h"
#include "app/platform/process.h"
#include "app/platform/user_temp.h"

namespace tessiva::app {

namespace {

std::string file_name_of(const std::string& path) {
  // A path without a slash is already a file name; one ending in a slash gives an empty name.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The real path of our llama-server. A bare name (the server was found neither
// beside the program nor on PATH) names no file and resolves to nothing: read
// against the working folder it could claim a stranger's server as ours.
std::string resolved_path(const std::string& path) {
  if (path.find('/') == std::string::npos) return {};
  std::error_code ec;
  // Symbolic links must be resolved because /proc/<pid>/exe shows the resolved path and
  // reclaim_allowed compares exactly. The weak form also accepts a path whose last parts do not
  // exist. On error the path is used as given.
  auto p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

std::vector<uint32_t> parse_pid_lines(std::string_view text) {
  std::vector<uint32_t> ids;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = trim_unicode(text.substr(0, nl));
    // At most one plus sign is removed, after trimming, so "+42" gives 42 while "++42" fails the
    // digit test and a lone "+" ends up empty.
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    // A line that fails is skipped without ending the parse. The owner line of engine.pids is
    // passed over this way, since it holds a space between its two numbers.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos) {
      uint64_t v = 0;
      bool overflow = false;
      for (char c : line) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps v small enough that the next multiplication fits in 64
        // bits, however long the line is. 4294967295 is accepted; 4294967296 drops the line.
        if (v > UINT32_MAX) {
          overflow = true;
          break;
        }
      }
      if (!overflow) ids.push_back(static_cast<uint32_t>(v));
    }
    // The test comes after the line is handled, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return ids;
}

bool names_llama_server(const ProcIdentity& p) {
  // A readable executable decides alone: a process that merely carries the short name is not
  // accepted. The fallback can compare the whole name because its 12 characters fit the kernel's
  // limit of 15.
  if (p.exe) return file_name_of(*p.exe) == LLAMA_SERVER_NAME;
  return p.name == LLAMA_SERVER_NAME;
}

Result<void> user_end_allowed(const ProcIdentity& p, uid_t me) {
  if (!names_llama_server(p)) return Error::message(NOT_A_LLAMA_SERVER);
  // An unknown user is refused like a foreign one. The name test runs first, so another user's
  // unrelated program is reported as not being a llama-server.
  if (!p.uid || *p.uid != me) return Error::message(OTHER_USERS_SERVER);
  return Ok();
}

bool reclaim_allowed(const ProcIdentity& p, uid_t me, std::string_view our_exe) {
  // Stricter than the operator's rule: there is no fallback to the short name, and an unreadable
  // executable or user means no. The comparison is case-sensitive, unlike the one behind the
  // "ours" flag. An empty our_exe, which resolved_path gives for a bare name, permits nothing.
  return p.exe && !our_exe.empty() && *p.exe == our_exe && p.uid && *p.uid == me;
}

bool is_orphan(std::optional<pid_t> ppid, std::optional<uint64_t> start_ticks, bool parent_exists,
               std::optional<uint64_t> parent_start_ticks) {
  if (!ppid || *ppid == 0) return false;  // no parent figure
  // This must come before the parent tests: init exists and started earlier, so they would report
  // a living parent.
  if (*ppid == 1) return true;            // the parent ended and init adopted it
  if (!parent_exists) return true;
  // A parent cannot start after its child. If the process started at tick 3000 and the holder of
  // the parent id at 5000, the id was reused and the real parent is gone. Equal ticks, or a
  // missing figure, do not make an orphan.
  return start_ticks && parent_start_ticks && *parent_start_ticks > *start_ticks;
}

LlamaServerRow make_llama_server_row(uint32_t pid, std::optional<uint64_t> vmrss_kib,
                                     const std::optional<std::string>& exe, bool orphan,
                                     const std::vector<uint32_t>& own_pids,
                                     const std::vector<std::string>& own_paths_lower) {
  LlamaServerRow row;
  row.pid = pid;
  // KiB to whole MiB, rounded down: 1536 gives 1. An unknown size is shown as 0.
  row.mem_mb = vmrss_kib ? *vmrss_kib / 1024 : 0;
  row.image = exe ? *exe : "unknown";
  for (uint32_t own : own_pids)
    if (own == pid) row.ours = true;
  // The path is compared only when the id did not match. Without a readable executable, the id
  // alone can make a row ours.
  if (!row.ours && exe) {
    std::string lowered = unicode_lower(*exe);
    for (const std::string& own : own_paths_lower)
      if (!own.empty() && lowered == own) row.ours = true;
  }
  row.orphan = orphan;
  return row;
}

JsonText llama_server_rows_json(const std::vector<LlamaServerRow>& rows) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : rows) write_llama_server_row(w, r);
  w.end_array();
  return w.take();
}

// ---- Processes

ProcIdentity read_identity(pid_t pid) {
  ProcIdentity id;
  // The executable and the status are read separately and either may be missing. A process that is
  // gone leaves no executable, an empty name and no user, which both ending rules refuse.
  id.exe = platform::proc_exe(pid);
  if (auto st = platform::read_proc_status(pid)) {
    id.name = st->name;
    id.uid = st->uid;
  }
  return id;
}

std::vector<LlamaServerRow> list_llama_servers(const std::vector<uint32_t>& own_pids, const std::string& own_path) {
  std::vector<std::string> own_paths_lower;
  // For a bare server name the list stays empty, so only own_pids can mark a row as ours.
  if (!resolved_path(own_path).empty()) {
    // Both the path as given and its resolved form are kept. They go through utf8_lossy just as
    // the executable does below; otherwise a path with invalid bytes would never match.
    own_paths_lower.push_back(unicode_lower(utf8_lossy(own_path)));
    own_paths_lower.push_back(unicode_lower(utf8_lossy(resolved_path(own_path))));
  }
  std::vector<LlamaServerRow> rows;
  for (pid_t pid : platform::list_pids()) {
    auto st = platform::read_proc_status(pid);
    if (!st || st->ended()) continue;  // ended, maybe not yet reaped: not running
    // The identity keeps the raw executable path and reuses the status already read; the lossy
    // text is only for the row.
    ProcIdentity id{platform::proc_exe(pid), st->name, st->uid};
    if (!names_llama_server(id)) continue;
    bool parent_exists = false;
    std::optional<uint64_t> parent_start;
    if (st->ppid && *st->ppid > 0) {
      // A readable start time doubles as proof that the parent exists. With no parent id or 0 the
      // lookup is skipped, and is_orphan answers false before it looks at these values.
      parent_start = platform::proc_start_ticks(*st->ppid);
      parent_exists = parent_start.has_value();
    }
    bool orphan = is_orphan(st->ppid, platform::proc_start_ticks(pid), parent_exists, parent_start);
    rows.push_back(make_llama_server_row(static_cast<uint32_t>(pid), st->vmrss_kib,
                                         id.exe ? std::optional<std::string>(utf8_lossy(*id.exe)) : std::nullopt,
                                         orphan, own_pids, own_paths_lower));
  }
  return rows;
}

bool is_llama_server_pid(uint32_t pid) {
  // An id above INT32_MAX would turn negative as a pid_t: 4294967295 would become -1.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  ProcIdentity id = read_identity(static_cast<pid_t>(pid));
  return (id.exe || !id.name.empty()) && names_llama_server(id);
}

bool is_our_llama_server_pid(uint32_t pid, const std::string& llama_server_path) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // This is a check at one moment only and holds no pidfd, so the id may change hands afterwards.
  // Ending goes through reclaim_llama_server, which checks again.
  return reclaim_allowed(read_identity(static_cast<pid_t>(pid)), platform::current_uid(),
                         resolved_path(llama_server_path));
}

namespace {

// Opens a pidfd first, then checks the process, then confirms the pidfd still
// names a live process: a check that passed was made on that very process, so
// the signal cannot reach a newcomer that reused the id.
template <class Allowed>
Result<void> end_checked(uint32_t pid, const char* gone_text, Allowed allowed) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return Error(gone_text);
  auto fd = platform::open_pidfd(static_cast<pid_t>(pid));
  if (!fd) return Error(gone_text);
  ProcIdentity id = read_identity(static_cast<pid_t>(pid));
  if (auto ok = allowed(id); !ok) return ok.error();
  // Suppose 4200 exits after the open and a new llama-server takes that id: the rule passes on the
  // newcomer, but the pidfd still refers to the old process and the call stops here.
  if (!platform::pidfd_alive(platform::raw_fd(*fd))) return Error(gone_text);
  return platform::pidfd_kill(platform::raw_fd(*fd));
}

}  // namespace

Result<void> end_llama_server(uint32_t pid) {
  // The same text serves for an id that is gone and one now held by another program, so the caller
  // need not tell them apart.
  return end_checked(pid, NOT_A_LLAMA_SERVER,
                     [](const ProcIdentity& id) { return user_end_allowed(id, platform::current_uid()); });
}

Result<void> reclaim_llama_server(uint32_t pid, const std::string& llama_server_path) {
  // Resolved before the pidfd is opened, which keeps file system work out of the span between
  // opening and signalling.
  std::string ours = resolved_path(llama_server_path);
  return end_checked(pid, NOT_OUR_SERVER, [&](const ProcIdentity& id) -> Result<void> {
    if (reclaim_allowed(id, platform::current_uid(), ours)) return Ok();
    return Error::message(NOT_OUR_SERVER);
  });
}

std::vector<uint32_t> read_engine_pids(const std::filesystem::path& data_root) {
  // With an empty root the file name would be read against the working folder.
  if (data_root.empty()) return {};
  auto text = platform::read_small_file((data_root / ENGINE_PIDS_FILE).string());
  if (!text || !is_valid_utf8(*text)) return {};
  return parse_pid_lines(*text);
}

std::optional<platform::ProcessStamp> parse_engine_pids_owner(std::string_view text) {
  const std::string_view prefix = ENGINE_PIDS_OWNER_PREFIX;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim_unicode(text.substr(0, nl));
    // The rest is advanced before any continue, so each pass consumes a line and the loop ends.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.substr(0, prefix.size()) != prefix) continue;
    line.remove_prefix(prefix.size());
    const auto space = line.find(' ');
    // The first line with the prefix decides: if it is malformed the answer is none, and later
    // lines are not tried.
    if (space == std::string_view::npos) return std::nullopt;
    platform::ProcessStamp s;
    const std::string_view pid = line.substr(0, space), ticks = line.substr(space + 1);
    auto [p1, e1] = std::from_chars(pid.data(), pid.data() + pid.size(), s.pid);
    auto [p2, e2] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), s.start_ticks);
    // Both numbers must use up their whole text. "owner 812 90311" gives pid 812 and ticks 90311,
    // while "812x" or a second space fails. The sign test is needed because from_chars accepts a
    // minus for a signed type.
    if (e1 != std::errc() || p1 != pid.data() + pid.size() || s.pid <= 0 || e2 != std::errc() ||
        p2 != ticks.data() + ticks.size())
      return std::nullopt;
    return s;
  }
  return std::nullopt;
}

unsigned end_abandoned_servers(const std::filesystem::path& data_root, const std::string& llama_server_path) {
  std::filesystem::path file = data_root / ENGINE_PIDS_FILE;
  auto text = platform::read_small_file(file.string());
  if (!text || !is_valid_utf8(*text)) return 0;  // unreadable: left alone
  // Servers whose owner still runs belong to that process, not to a crash.
  if (auto owner = parse_engine_pids_owner(*text); owner && platform::stamp_running(*owner)) return 0;
  // A file without a well-formed owner line also gets here, and its servers are then judged by the
  // reclaim rule alone.
  unsigned ended = 0;
  for (uint32_t pid : parse_pid_lines(*text)) {
    // An id now used by another program is left alone.
    if (reclaim_llama_server(pid, llama_server_path)) ++ended;
  }
  std::error_code ec;
  // The file goes even when some ids were refused or could not be ended, so the next start does
  // not try them again. A failed removal is ignored.
  std::filesystem::remove(file, ec);
  if (ended > 0) std::fprintf(stderr, "engine: killed %u orphaned server(s) from a previous session\n", ended);
  return ended;
}

void forget_own_engine_pids(const std::filesystem::path& data_root) {
  const std::filesystem::path file = data_root / ENGINE_PIDS_FILE;
  auto text = platform::read_small_file(file.string());
  if (!text) return;
  // No owner line also counts as different, so the file stays. It stays too when another process
  // has since written its own stamp, whose servers would otherwise be lost to the start-up
  // clean-up.
  if (parse_engine_pids_owner(*text) != platform::own_process_stamp()) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// ---- Commands

JsonText engine_processes(const std::filesystem::path& data_root, const std::string& llama_server_path) {
  // Our own ids come from engine.pids on disk, so listing needs no access to the engine record.
  return llama_server_rows_json(list_llama_servers(read_engine_pids(data_root), llama_server_path));
}

Result<void> kill_engine_process(uint32_t pid, const std::filesystem::path& data_root,
                                 const std::string& llama_server_path) {
  std::vector<uint32_t> own = read_engine_pids(data_root);
  // Listed afresh for each request, so the refusals below rest on the current processes and not on
  // rows the operator saw earlier.
  std::vector<LlamaServerRow> rows = list_llama_servers(own, llama_server_path);
  const LlamaServerRow* row = nullptr;
  for (const auto& r : rows)
    if (r.pid == pid) {
      row = &r;
      break;
    }
  // No row means the process ended or the id is not a llama-server; both get the same text.
  if (!row) return Error(NO_LONGER_RUNNING);
  if (row->ours) return Error(OWN_ENGINE_REFUSAL);
  // Written before the attempt, so it stands even when ending fails.
  engine_log("engine: operator killed foreign llama-server " + std::to_string(pid));
  // Checks name and user again under a pidfd, since the process may have changed after the
  // listing. Another user's server is listed too, and is refused here.
  return end_llama_server(pid);
}

namespace {

Result<JsonText> engine_processes_command(AppState& st, const Args&) {
  return engine_processes(st.data_root, st.tools.llama_server.string());
}

Result<JsonText> kill_engine_process_command(AppState& st, const Args& args) {
  auto r = kill_engine_process(args.pid("pid"), st.data_root, st.tools.llama_server.string());
  // A refusal goes back as the command's error; success has no data to return, so the reply is
  // null.
  if (!r) return r.error();
  return json_null();
}

}  // namespace

void register_engine_process_commands(CommandRegistry& r) {
  r.add(CMD_ENGINE_PROCESSES, &engine_processes_command);
  r.add(CMD_KILL_ENGINE_PROCESS, &kill_engine_process_command);
}

}  // namespace tessiva::app
