// Status and performance commands of the local AI engine: engine_status,
// system_performance and gpu_users, with the placement of the running vision
// server, the card summary, the speeds parsed from the application log and the
// processes holding graphics memory. The probes themselves are sysperf_probe's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/process_rows.h"
#include "app/engine/sysperf_probe.h"

namespace tessiva::app {

struct AppState;
class CommandRegistry;

inline constexpr uint64_t LLAMA_TIMINGS_TAIL_BYTES = 262'144;
inline constexpr size_t GPU_USERS_MAX_ROWS = 8;
inline constexpr uint64_t GPU_USER_MIN_MIB = 20;  // processes at or below this are not listed
inline constexpr const char* OWN_ENGINE_NAME = "Tessiva (AI vision)";
inline constexpr const char* FOREIGN_ENGINE_NAME = "llama-server (another app)";

struct EnginePlacement {
  uint64_t on_card_mib = 0;
  uint64_t spilled_mib = 0;  // 0, or the vision server's whole shared figure
};

struct GpuSummary {
  std::string name;
  uint64_t total_mib = 0;
  uint64_t used_mib = 0;
  uint64_t free_mib = 0;
};

struct LlamaSpeed {
  double prompt_tps = 0;
  double eval_tps = 0;
};

// GpuUserRow (JSON keys in this order: name, mib, pid) is the shared record of
// app/engine/process_rows.h.

// ---- Pure parsers
// The first non-empty line of nvidia-smi's name,total,used,free query.
std::optional<GpuSummary> parse_gpu_summary(std::string_view output);
// The last prompt and generation speeds in a log text; nothing unless both.
std::optional<LlamaSpeed> parse_llama_timing_text(std::string_view text);
// "PID, MIB" lines of nvidia-smi's compute-apps query, unreadable lines skipped.
std::vector<std::pair<uint32_t, uint64_t>> parse_compute_apps(std::string_view output);
// Keeps rows with a name and more than GPU_USER_MIN_MIB (and below limit_mib
// unless it is 0), largest first (stable), at most GPU_USERS_MAX_ROWS.
std::vector<GpuUserRow> rank_gpu_users(std::vector<GpuUserRow> rows, uint64_t limit_mib);
// Our servers become OWN_ENGINE_NAME, other llama-servers FOREIGN_ENGINE_NAME.
void name_engine_rows(std::vector<GpuUserRow>& rows, const std::vector<uint32_t>& own_pids);

// ---- Readers. Block on helper programs; any thread but the GTK thread.
// The speeds in the last LLAMA_TIMINGS_TAIL_BYTES of the log file.
std::optional<LlamaSpeed> parse_llama_timings(const std::filesystem::path& log_path);
std::optional<GpuSummary> nvidia_gpu_summary(const std::string& llama_server_path, const ProbeSources& src = {});
std::vector<GpuUserRow> gpu_process_users(uint64_t limit_mib, const ProbeSources& src = {});
// Waits for the engine slot only to read the vision server's pid.
EnginePlacement engine_gpu_placement(AppState& st, const ProbeSources& src = {});

// ---- Replies (the command handlers write these)
std::string engine_status_json(AppState& st, const ProbeSources& src = {});
std::string system_performance_json(AppState& st, const ProbeSources& src = {});
std::string gpu_users_json(AppState& st, const ProbeSources& src = {});

// Registers engine_status, system_performance and gpu_users.
void register_sysperf_commands(CommandRegistry& r);

}  // namespace tessiva::app
