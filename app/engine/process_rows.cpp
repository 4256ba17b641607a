// Graphics-memory and engine-process row parsers and their JSON forms.
#include "app/engine/process_rows.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tessiva::app {

namespace {

using json = nlohmann::json;

// A non-negative JSON integer (never a float), or none.
std::optional<uint64_t> non_negative_int(const json& obj, const char* key) {
  // Reading through this helper lets a caller treat a row that is not an object, a missing key and
  // a value of the wrong type alike: each gives none.
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // Parsed text stores non-negative integers as unsigned, but a value built in code from a signed
  // int, such as json(5), arrives here. The sign test must precede the cast, which would turn -1
  // into a huge number.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

std::vector<GpuUserRow> parse_gpu_process_rows(const std::vector<json>& values, uint64_t limit_mib) {
  std::vector<GpuUserRow> out;
  for (const auto& v : values) {
    std::string name;
    if (v.is_object()) {
      auto it = v.find("Name");
      // The copy is made within this expression because the trimmed view points into a temporary
      // string that dies at its end.
      if (it != v.end() && it->is_string()) name = std::string(trim_unicode(it->get<std::string>()));
    }
    const auto mib = non_negative_int(v, "MiB");
    if (!mib || *mib == 0) continue;
    if (name.empty()) continue;
    // limit - 1 wraps to the largest value for a limit of 0: no bound.
    if (*mib > limit_mib - 1) continue;
    // With a limit of 8192, a reading of 8191 gets here and one of 8192 does not.
    GpuUserRow row;
    row.name = std::move(name);
    row.mib = *mib;
    row.pid = static_cast<uint32_t>(non_negative_int(v, "Pid").value_or(0));
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<LlamaServerRow> parse_engine_process_rows(const std::vector<json>& values,
                                                      const std::vector<uint32_t>& own_pids,
                                                      const std::string& own_server_path_lower) {
  std::vector<LlamaServerRow> out;
  for (const auto& v : values) {
    const auto pid = non_negative_int(v, "ProcessId");
    // Passing this test also proves that v is an object, which the direct lookups below rely on.
    if (!pid) continue;
    LlamaServerRow row;
    row.pid = static_cast<uint32_t>(*pid);
    // Bytes to whole MiB, rounded down: 1572864 gives 1. A missing figure gives 0 and keeps the
    // row.
    row.mem_mb = non_negative_int(v, "WorkingSetSize").value_or(0) / 1048576;
    auto img = v.find("ExecutablePath");
    row.image = (img != v.end() && img->is_string()) ? img->get<std::string>() : "unknown";
    // Either match is enough. Only the image is lowered here, so the caller must pass its path
    // lowered the same way.
    row.ours = std::find(own_pids.begin(), own_pids.end(), row.pid) != own_pids.end() ||
               unicode_lower(row.image) == own_server_path_lower;
    auto alive = v.find("ParentAlive");
    // Only an explicit false marks an orphan; a missing or non-boolean value does not.
    row.orphan = alive != v.end() && alive->is_boolean() && !alive->get<bool>();
    out.push_back(std::move(row));
  }
  return out;
}

void write_llama_server_row(JsonWriter& w, const LlamaServerRow& r) {
  // Writes one object without array brackets; llama_server_rows_json puts those around the rows.
  w.begin_object();
  w.key("pid").u64(r.pid);
  w.key("mem_mb").u64(r.mem_mb);
  w.key("image").str(r.image);
  w.key("ours").boolean(r.ours);
  w.key("orphan").boolean(r.orphan);
  w.end_object();
}

}  // namespace tessiva::app
