// The rows of the graphics-memory and engine-process readings: their parsers
// and JSON form. No parser fails on bad input: a row that does not fit is left
// out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/base/json_writer.h"
#include "core/text.h"

namespace tessiva::app {

// One process holding graphics memory.
struct GpuUserRow {
  std::string name;  // trimmed, never empty
  uint64_t mib = 0;
  uint32_t pid = 0;  // 0 when the row carries none
  bool operator==(const GpuUserRow&) const = default;
};

// One running llama-server process.
struct LlamaServerRow {
  uint32_t pid = 0;
  uint64_t mem_mb = 0;  // working set in whole MiB
  std::string image;    // executable path, "unknown" when the row has none
  bool ours = false;    // one of this application's engine servers
  bool orphan = false;  // the process that started it is gone
};

// Rows {"Name", "MiB", "Pid"} → GpuUserRow. A row needs a non-empty name and a
// whole MiB above 0 and below `limit_mib` (0 = no bound). Input order is kept.
std::vector<GpuUserRow> parse_gpu_process_rows(const std::vector<nlohmann::json>& values, uint64_t limit_mib);

// Rows {"ProcessId", "WorkingSetSize", "ExecutablePath", "ParentAlive"} →
// LlamaServerRow. `own_pids` are the engine's own servers; `own_server_path_lower`
// is our llama-server path, already lower-cased.
std::vector<LlamaServerRow> parse_engine_process_rows(const std::vector<nlohmann::json>& values,
                                                      const std::vector<uint32_t>& own_pids,
                                                      const std::string& own_server_path_lower);

// The JSON form of an engine process row: pid, mem_mb, image, ours, orphan.
void write_llama_server_row(JsonWriter& w, const LlamaServerRow& r);

}  // namespace tessiva::app
