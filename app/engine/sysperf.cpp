// Status and performance replies. Nothing is cached: every call runs its helper
// programs anew. The engine slot is held only as long as each reply needs.
#include "app/engine/sysperf.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "app/engine/processes.h"
#include "app/engine/server.h"
#include "app/base/json_writer.h"
#include "app/platform/process.h"
#include "core/text.h"

namespace tessiva::app {
namespace fs = std::filesystem;

namespace {


// The views point into `text`, so the caller's buffer must outlive them. Empty input gives one
// empty line, and a trailing line break gives an extra empty one at the end ("a\n" becomes "a" and
// ""), so callers must expect blank lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // Drops the carriage return of a CRLF ending, so a view ends at its last real character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == text.size()) break;
    pos = nl + 1;
  }
  return out;
}

// Keeps empty fields: "a,,b" gives "a", "" and "b", and an empty string gives one empty field. The
// result therefore always has at least one element, and a field's index stays its column number.
// The views share the lifetime of `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

// strtod over the whole trimmed text (nan and inf read as numbers).
std::optional<double> parse_double(std::string_view s) {
  // strtod needs a terminated string, which a view does not promise, so the trimmed text is copied
  // first.
  std::string t(trim_ascii(s));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // Trailing text refuses the whole value: "45.2 ms" stops after 45.2 and yields nothing, instead
  // of passing as 45.2.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// A process's name: its executable's file name, else the kernel's short name.
std::string process_name(uint32_t pid) {
  // A process that neither lookup can answer for, such as one that has ended since it was listed,
  // gets an empty name; rank_gpu_users then drops its row.
  if (auto exe = platform::proc_exe(static_cast<pid_t>(pid))) return fs::path(*exe).filename().string();
  if (auto st = platform::read_proc_status(static_cast<pid_t>(pid))) return st->name;
  return {};
}

// Writes null for an unknown figure, so that a reader can tell it from a measured 0.
void write_opt_u64(JsonWriter& w, std::optional<uint64_t> v) {
  if (v)
    w.u64(*v);
  else
    w.null();
}

// Running, tier and device of the slot's engine; the caller holds the lock.
struct EngineFacts {
  bool running = false;
  std::optional<std::string> tier;
  std::optional<std::string> device;
};
// Copies the texts out instead of handing back a pointer to the engine, since the slot may be
// emptied once the lock is released. With no engine, `running` stays false and the two texts stay
// unset, which become null in the replies.
EngineFacts facts_locked(const AppState& st) {
  EngineFacts f;
  if (!st.engine.engine) return f;
  f.running = true;
  f.tier = to_text(st.engine.engine->tier);
  f.device = st.engine.engine->device;
  return f;
}

}  // namespace

std::optional<GpuSummary> parse_gpu_summary(std::string_view output) {
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = trim_ascii(raw);
    if (line.empty()) continue;
    auto fields = split(line, ',');
    // The first non-blank line decides alone: if it is short or holds a figure that is not a
    // number, the result is nothing and later cards are not tried. Fields after the fourth are
    // ignored.
    if (fields.size() < 4) return std::nullopt;
    GpuSummary g;
    g.name = std::string(trim_ascii(fields[0]));
    auto total = parse_u64(trim_ascii(fields[1]));
    auto used = parse_u64(trim_ascii(fields[2]));
    auto free = parse_u64(trim_ascii(fields[3]));
    if (g.name.empty() || !total || !used || !free) return std::nullopt;
    g.total_mib = *total;
    g.used_mib = *used;
    g.free_mib = *free;
    return g;  // only the first card's line is used
  }
  return std::nullopt;
}

// Works on each bar-separated part: it cuts the text before the marker at commas and opening
// brackets and reads the last piece. For "prompt eval time = 100.00 ms / 50 tokens ( 2.00 ms per
// token, 500.00 tokens per second)" that piece is " 500.00 ", so `prompt` becomes 500. Later
// matches overwrite earlier ones, for each of the two speeds separately.
std::optional<LlamaSpeed> parse_llama_timing_text(std::string_view text) {
  std::optional<double> prompt, eval;
  constexpr std::string_view marker = "tokens per second";
  // The engine logs a request's prompt and generation timings as one line,
  // their two parts joined by " | " (the server's own slot prefix uses '|' as
  // well): each part is read as a line of its own.
  std::vector<std::string_view> parts;
  for (std::string_view whole : split_lines(text)) {
    size_t start = 0;
    for (size_t bar; (bar = whole.find('|', start)) != std::string_view::npos; start = bar + 1)
      parts.push_back(whole.substr(start, bar - start));
    // The rest after the last bar, or the whole line when it has none.
    parts.push_back(whole.substr(start));
  }
  for (std::string_view line : parts) {
    const auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view before = line.substr(0, at);
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    // Runs one step past the end so that the last piece is pushed too; `pieces` is therefore never
    // empty when back() is called.
    for (size_t i = 0; i <= before.size(); ++i) {
      if (i == before.size() || before[i] == ',' || before[i] == '(') {
        pieces.push_back(before.substr(pos, i - pos));
        pos = i + 1;
      }
    }
    std::string_view piece = pieces.back();
    // A separator directly before the marker leaves an empty last piece; the figure is then in the
    // piece before it, as in "500.00,tokens per second".
    if (piece.empty() && pieces.size() >= 2) piece = pieces[pieces.size() - 2];
    auto v = parse_double(piece);
    if (!v) continue;
    // The longer phrase must be tested first, because "prompt eval time" also contains "eval time"
    // and would otherwise be stored as the generation speed.
    if (line.find("prompt eval time") != std::string_view::npos)
      prompt = v;
    else if (line.find("eval time") != std::string_view::npos)
      eval = v;
  }
  if (!prompt || !eval) return std::nullopt;
  return LlamaSpeed{*prompt, *eval};
}

std::vector<std::pair<uint32_t, uint64_t>> parse_compute_apps(std::string_view output) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = trim_ascii(raw);
    if (line.empty()) continue;
    auto fields = split(line, ',');
    if (fields.size() < 2) continue;
    auto pid = parse_u64(trim_ascii(fields[0]));
    auto mib = parse_u64(trim_ascii(fields[1]));
    // The range check comes before the narrowing cast, so an oversized number cannot wrap round to
    // the pid of some other process.
    if (!pid || !mib || *pid > UINT32_MAX) continue;
    out.emplace_back(static_cast<uint32_t>(*pid), *mib);
  }
  return out;
}

// Filters first, then sorts, then cuts, so that dropped rows take none of the places in the list.
// The lower bound is exclusive: a row of 20 MiB is dropped and one of 21 is kept. A row that
// reaches `limit_mib` is dropped as well.
std::vector<GpuUserRow> rank_gpu_users(std::vector<GpuUserRow> rows, uint64_t limit_mib) {
  std::vector<GpuUserRow> kept;
  for (auto& r : rows) {
    r.name = std::string(trim_ascii(r.name));
    if (r.name.empty() || r.mib <= GPU_USER_MIN_MIB) continue;
    if (limit_mib != 0 && r.mib >= limit_mib) continue;
    kept.push_back(std::move(r));
  }
  // Equal sizes keep their incoming order, so the list does not shuffle between rows that tie.
  std::stable_sort(kept.begin(), kept.end(), [](const GpuUserRow& a, const GpuUserRow& b) { return a.mib > b.mib; });
  if (kept.size() > GPU_USERS_MAX_ROWS) kept.resize(GPU_USERS_MAX_ROWS);
  return kept;
}

// The pid test has to come before the name test, since a server of ours may carry the same
// executable name as another application's. The name must match as a whole, ignoring ASCII case;
// other rows keep their names.
void name_engine_rows(std::vector<GpuUserRow>& rows, const std::vector<uint32_t>& own_pids) {
  for (auto& r : rows) {
    if (std::find(own_pids.begin(), own_pids.end(), r.pid) != own_pids.end())
      r.name = OWN_ENGINE_NAME;
    else if (ascii_iequal(r.name, LLAMA_SERVER_NAME))
      r.name = FOREIGN_ENGINE_NAME;
  }
}

std::optional<LlamaSpeed> parse_llama_timings(const fs::path& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<int64_t>(in.tellg());
  // tellg reports failure as -1, which must not reach the size arithmetic below.
  if (size < 0) return std::nullopt;
  // A log of 300000 bytes is read from offset 37856, and one of 262144 bytes or fewer from the
  // start.
  const int64_t from =
      size > static_cast<int64_t>(LLAMA_TIMINGS_TAIL_BYTES) ? size - static_cast<int64_t>(LLAMA_TIMINGS_TAIL_BYTES) : 0;
  in.seekg(from);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  // Fewer bytes may arrive than were measured, for example when the log is shortened meanwhile;
  // this cuts off the unread zero bytes.
  text.resize(static_cast<size_t>(in.gcount()));
  // The starting offset can fall inside a multi-byte character, so the text is made valid UTF-8
  // before it is parsed.
  return parse_llama_timing_text(utf8_lossy(text));
}

// Asks nvidia-smi first; when it gives no output or its line cannot be read, the summary is put
// together from probe_gpu's device and total and adapter_used_mib's usage. Without a device, a
// non-zero total and a usage figure, the result is nothing.
std::optional<GpuSummary> nvidia_gpu_summary(const std::string& llama_server_path, const ProbeSources& src) {
  if (auto out = hidden_command(
          src.nvidia_smi, {"--query-gpu=name,memory.total,memory.used,memory.free", "--format=csv,noheader,nounits"}))
    if (auto g = parse_gpu_summary(*out)) return g;
  const GpuProbe probe = probe_gpu(llama_server_path, src);
  if (!probe.device || probe.total_mib == 0) return std::nullopt;
  auto used = adapter_used_mib(src);
  if (!used) return std::nullopt;
  // The free figure is derived here and held at 0, as unsigned subtraction would wrap: a total of
  // 8192 with 8300 in use gives 0 free, not a huge number.
  return GpuSummary{*probe.device, probe.total_mib, *used, *used > probe.total_mib ? 0 : probe.total_mib - *used};
}

std::vector<GpuUserRow> gpu_process_users(uint64_t limit_mib, const ProbeSources& src) {
  auto out = hidden_command(src.nvidia_smi, {"--query-compute-apps=pid,used_memory", "--format=csv,noheader,nounits"});
  if (!out) return {};
  std::vector<GpuUserRow> rows;
  // Names are looked up before ranking, because rank_gpu_users drops rows without one.
  for (auto [pid, mib] : parse_compute_apps(*out)) rows.push_back(GpuUserRow{process_name(pid), mib, pid});
  return rank_gpu_users(std::move(rows), limit_mib);
}

// Returns zeros both when no engine runs and when its memory cannot be read, so callers take
// `running` from the slot instead of inferring it from these figures.
EnginePlacement engine_gpu_placement(AppState& st, const ProbeSources& src) {
  uint32_t pid = 0;
  {
    std::lock_guard lock(st.engine.mu);
    if (!st.engine.engine) return {};
    // Only the pid is copied under the lock; the memory probe below runs after its release, so a
    // slow helper does not hold up the engine slot.
    pid = static_cast<uint32_t>(st.engine.engine->vision.pid);
  }
  auto mem = process_gpu_mib(pid, src);
  if (!mem) return {};
  return EnginePlacement{mem->dedicated_mib, is_spilled(mem->dedicated_mib, mem->shared_mib) ? mem->shared_mib : 0};
}

std::string engine_status_json(AppState& st, const ProbeSources& src) {
  // Has to run before the lock is taken, since engine_gpu_placement locks st.engine.mu itself.
  const EnginePlacement placement = engine_gpu_placement(st, src);
  std::lock_guard lock(st.engine.mu);
  const EngineFacts f = facts_locked(st);
  const std::optional<uint64_t> free = nvidia_free_mib(src);  // under the lock, as a start would wait for it
  JsonWriter w;
  w.begin_object().key("device").opt_str(f.device).key("free_vram_mib");
  write_opt_u64(w, free);
  // The engine may have stopped between the placement probe and this lock; testing `running` keeps
  // a stopped engine from being reported with spilled memory.
  w.key("running").boolean(f.running).key("spilled_mib").u64(f.running ? placement.spilled_mib : 0);
  w.key("tier").opt_str(f.tier).end_object();
  return w.text();
}

namespace {

// The card's name and total come from the device listing the process already
// read, when it did.
ProbeSources with_listing(AppState& st, ProbeSources src) {
  // `src` is a copy, so the caller's sources stay unchanged, and a listing the caller supplied
  // takes precedence. The pointer refers into `st`, which must outlive the returned value.
  if (!src.listing) src.listing = &st.device_listing;
  return src;
}

}  // namespace

std::string system_performance_json(AppState& st, const ProbeSources& src) {
  // The card query, the log read and the placement probe all finish before the slot is locked
  // below, so the lock covers only copying the facts and writing the reply.
  const auto gpu = nvidia_gpu_summary(st.tools.llama_server.string(), with_listing(st, src));
  std::optional<LlamaSpeed> speed;
  // The log is looked for beside the database: a db_path of /x/a.db leads to /x/logs/tessiva.log.
  // Without a parent folder, `speed` stays unset and is written as null.
  if (st.db_path.has_parent_path()) speed = parse_llama_timings(st.db_path.parent_path() / "logs" / "tessiva.log");
  const EnginePlacement placement = engine_gpu_placement(st, src);
  std::lock_guard lock(st.engine.mu);
  const EngineFacts f = facts_locked(st);
  JsonWriter w;
  w.begin_object().key("engine").begin_object();
  w.key("device").opt_str(f.device);
  w.key("on_card_mib").u64(f.running ? placement.on_card_mib : 0);
  w.key("running").boolean(f.running);
  w.key("spilled_mib").u64(f.running ? placement.spilled_mib : 0);
  w.key("tier").opt_str(f.tier).end_object();
  w.key("gpu");
  if (gpu) {
    w.begin_object().key("free_mib").u64(gpu->free_mib).key("name").str(gpu->name);
    w.key("total_mib").u64(gpu->total_mib).key("used_mib").u64(gpu->used_mib).end_object();
  } else {
    w.null();
  }
  w.key("speed");
  if (speed) {
    // A figure that is not finite is written as null by the writer.
    w.begin_object().key("eval_tps").f64(speed->eval_tps).key("prompt_tps").f64(speed->prompt_tps).end_object();
  } else {
    w.null();
  }
  w.end_object();
  return w.text();
}

std::string gpu_users_json(AppState& st, const ProbeSources& src) {
  const auto gpu = nvidia_gpu_summary(st.tools.llama_server.string(), with_listing(st, src));
  // Without a card summary the limit is 0, which rank_gpu_users takes as no upper bound.
  const uint64_t limit = gpu ? gpu->total_mib : 0;
  const auto own = read_engine_pids(st.data_root);
  auto rows = gpu_process_users(limit, src);
  // Renaming comes after ranking, so it affects neither which rows are kept nor their order.
  name_engine_rows(rows, own);
  JsonWriter w;
  w.begin_array();
  for (const auto& r : rows)
    w.begin_object().key("name").str(r.name).key("mib").u64(r.mib).key("pid").u64(r.pid).end_object();
  w.end_array();
  return w.text();
}

namespace {

// The three handlers ignore their arguments and use the default probe sources. Unavailable figures
// appear in the reply as null, 0 or an empty list; the handlers themselves return no error.
Result<JsonText> engine_status_command(AppState& st, const Args&) { return JsonText{engine_status_json(st)}; }
Result<JsonText> system_performance_command(AppState& st, const Args&) { return JsonText{system_performance_json(st)}; }
Result<JsonText> gpu_users_command(AppState& st, const Args&) { return JsonText{gpu_users_json(st)}; }

}  // namespace

void register_sysperf_commands(CommandRegistry& r) {
  r.add("engine_status", &engine_status_command);
  r.add("system_performance", &system_performance_command);
  r.add("gpu_users", &gpu_users_command);
}

}  // namespace tessiva::app
