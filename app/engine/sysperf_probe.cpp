// Graphics probes: device listing, NVIDIA tool, DRM sysfs and fdinfo, spill rule.
#include "app/engine/sysperf_probe.h"

#include <chrono>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

#include "app/engine/engine_log.h"
#include "app/engine/server.h"
#include "app/platform/child.h"
#include "app/platform/process.h"
#include "app/runtime/app_state.h"
#include "app/runtime/runtime.h"
#include "core/text.h"

namespace tessiva::app {

namespace {

// Turns the printed output of helper programs and the text of kernel files into graphics-memory
// figures in MiB. On the main path, probe_gpu obtains a device listing, parses its first usable
// line and lowers the free figure if a second source reports less. A separate path sums the DRM
// texts of one process, and is_spilled judges a pair of dedicated and shared figures. The parsers
// keep no state; what lasts between calls is the listing memo, reached through ProbeSources and
// guarded by its own mutex. An empty optional means that no figure was obtained, which callers
// must keep apart from a real 0.
constexpr uint64_t KIB_PER_MIB = 1024;
constexpr uint64_t BYTES_PER_MIB = 1024 * 1024;
// The helpers print a few lines; anything past this is dropped unread.
constexpr size_t HELPER_OUTPUT_MAX_BYTES = 1024 * 1024;

std::string_view strip_suffix(std::string_view s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) s.remove_suffix(suffix.size());
  return s;
}

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A closing "\n" adds no empty last line,
  // so "a\n" gives one line and empty text gives none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Rounds a KiB figure to whole MiB.
uint64_t kib_to_mib_rounded(uint64_t kib) { return (kib + KIB_PER_MIB / 2) / KIB_PER_MIB; }

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s) {
  // std::from_chars takes no plus sign, so one is removed here; a second one fails the digit check
  // below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With digits alone left, this catches overflow: 18446744073709551616 is one above the largest
  // value and gives nothing, not a wrapped number.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<DeviceLine> parse_list_devices(std::string_view output) {
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = trim_ascii(raw);
    if (line.substr(0, 6) != "Vulkan") continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = trim_ascii(line.substr(colon + 1));
    // Searching from the right keeps brackets in the name: "Vulkan0: Card (X) (8192 MiB, 7000 MiB
    // free)" gives the name "Card (X)", total 8192 and free 7000.
    auto open = rest.rfind('(');
    if (open == std::string_view::npos) continue;
    std::string_view name = trim_ascii(rest.substr(0, open));
    if (name.empty()) continue;
    std::string_view figures = trim_ascii(rest.substr(open + 1));
    if (!figures.empty() && figures.back() == ')') figures.remove_suffix(1);
    figures = trim_ascii(figures);
    auto comma = figures.find(',');
    if (comma == std::string_view::npos) continue;
    std::string_view total_text = trim_ascii(strip_suffix(trim_ascii(figures.substr(0, comma)), "MiB"));
    std::string_view free_text = trim_ascii(figures.substr(comma + 1));
    // The suffixes come off from the outside in, with a trim between because strip_suffix matches
    // only at the very end: "7000 MiB free", "7000 MiB", "7000".
    free_text = trim_ascii(strip_suffix(free_text, "free"));
    free_text = trim_ascii(strip_suffix(free_text, "MiB"));
    auto free = parse_u64(free_text);
    if (!free) continue;
    // An unreadable free figure skips the line, but an unreadable total only becomes 0, which
    // turns off the adapter comparison in cross_check_free.
    return DeviceLine{std::string(name), parse_u64(total_text).value_or(0), *free};
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_first_number_line(std::string_view output) {
  for (std::string_view line : split_lines(output)) {
    line = trim_ascii(line);
    if (line.empty()) continue;
    // The first non-empty line decides, even when it is not a number; later lines are not tried,
    // so a message printed first gives nothing.
    return parse_u64(line);
  }
  return std::nullopt;
}

FreeCheck cross_check_free(uint64_t listed_free, uint64_t listed_total, std::optional<uint64_t> nvidia_free,
                           std::optional<uint64_t> adapter_used) {
  std::optional<uint64_t> machine = nvidia_free;
  // With a total of 8192 and 6000 used the machine figure is 2192, so a listed 7000 is lowered to
  // 2192. Testing for used above total first keeps the unsigned subtraction from wrapping.
  if (!machine && adapter_used && listed_total != 0)
    machine = *adapter_used > listed_total ? 0 : listed_total - *adapter_used;
  FreeCheck out{listed_free, std::nullopt};
  // The comparison is strict, so an equal figure leaves lowered_to empty and probe_gpu logs
  // nothing. A listed free of 0 can never be lowered.
  if (machine && *machine < listed_free) {
    out.free_mib = *machine;
    out.lowered_to = *machine;
  }
  return out;
}

bool is_spilled(uint64_t dedicated_mib, uint64_t shared_mib) {
  uint64_t sum = dedicated_mib + shared_mib;
  // The minimum keeps small shared amounts from counting, however large their share.
  if (shared_mib < SPILL_MIN_MIB || sum == 0) return false;
  // With 600 MiB shared, 1000 dedicated gives 0.375 and is not spilled, while 800 gives about 0.43
  // and is. A share of exactly 0.4 does not count.
  return static_cast<double>(shared_mib) / static_cast<double>(sum) > SPILL_SHARE;
}

std::optional<ProcessGpuMemory> parse_drm_fdinfo(const std::vector<std::string>& fdinfo_texts) {
  // Regions by driver: amdgpu "vram"/"gtt", i915/xe "local0"/"system0".
  auto dedicated_region = [](std::string_view r) { return r == "vram" || r.substr(0, 5) == "local"; };
  auto shared_region = [](std::string_view r) { return r == "gtt" || r.substr(0, 6) == "system"; };
  // Lives across all texts, because several descriptors can belong to one client and repeat the
  // same figures; adding each would count that memory more than once.
  std::set<std::string> seen_clients;
  bool any = false;
  uint64_t dedicated_kib = 0, shared_kib = 0;
  for (const std::string& text : fdinfo_texts) {
    std::optional<std::string> client;
    // Per region: the older "drm-memory-" key wins over "drm-resident-", which
    // wins over "drm-total-".
    struct Figure {
      int rank = 99;
      uint64_t kib = 0;
    };
    std::vector<std::pair<std::string, Figure>> regions;
    for (std::string_view line : split_lines(text)) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = trim_ascii(line.substr(0, colon));
      std::string_view value = trim_ascii(line.substr(colon + 1));
      if (key == "drm-client-id") {
        client = std::string(value);
        continue;
      }
      int rank;
      std::string_view region;
      if (key.substr(0, 11) == "drm-memory-")
        rank = 0, region = key.substr(11);
      else if (key.substr(0, 13) == "drm-resident-")
        rank = 1, region = key.substr(13);
      else if (key.substr(0, 10) == "drm-total-")
        rank = 2, region = key.substr(10);
      else
        continue;
      auto sp = value.find(' ');
      auto num = parse_u64(value.substr(0, sp));
      if (!num) continue;
      std::string_view unit = sp == std::string_view::npos ? "" : trim_ascii(value.substr(sp + 1));
      // "4 MiB" and "4096 KiB" both give 4096. A bare number is taken as bytes, so 4194304 gives
      // 4096 too, and a remainder below 1 KiB is dropped.
      uint64_t kib = unit == "MiB" ? *num * KIB_PER_MIB : unit == "KiB" ? *num : *num / 1024;
      bool found = false;
      for (auto& [name, fig] : regions)
        if (name == region) {
          found = true;
          // The rank decides, not the order of the lines: a resident figure of 100 KiB followed by
          // a memory figure of 120 KiB ends as 120. At equal rank the first one stays.
          if (rank < fig.rank) fig = {rank, kib};
        }
      if (!found) regions.emplace_back(std::string(region), Figure{rank, kib});
    }
    // Checked only after the whole text is read, so the client line may stand before or after the
    // memory lines. Figures without a client cannot be told from repeats and are left out.
    if (!client || !seen_clients.insert(*client).second) continue;
    // Set even if the client listed no regions, so such a process reports 0 and 0 instead of
    // nothing.
    any = true;
    for (auto& [name, fig] : regions) {
      if (dedicated_region(name))
        dedicated_kib += fig.kib;
      else if (shared_region(name))
        shared_kib += fig.kib;
    }
  }
  if (!any) return std::nullopt;
  // Rounding waits until the sums are complete: two clients with 500 KiB each make 1000 KiB and
  // give 1 MiB, whereas rounding each first would give 0.
  return ProcessGpuMemory{kib_to_mib_rounded(dedicated_kib), kib_to_mib_rounded(shared_kib)};
}

// ---- Probes

std::optional<std::string> hidden_command(const std::string& program, const std::vector<std::string>& args) {
  platform::ChildOptions opts;
  opts.capture_stdout = true;
  opts.max_capture_bytes = HELPER_OUTPUT_MAX_BYTES;
  auto run = platform::run_child(program, args, opts);  // no time limit, exit code not looked at
  if (!run) return std::nullopt;
  return utf8_lossy(run->out);
}

std::optional<uint64_t> nvidia_free_mib(const ProbeSources& src) {
  auto out = hidden_command(src.nvidia_smi, {"--query-gpu=memory.free", "--format=csv,noheader,nounits"});
  if (!out) return std::nullopt;
  return parse_first_number_line(*out);
}

std::optional<uint64_t> adapter_used_mib(const ProbeSources& src) {
  std::optional<uint64_t> highest_bytes;
  for (const std::string& name : platform::list_dir_names(src.drm_root.string())) {
    // card0, card1, … but not their connectors (card0-DP-1).
    if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;
    auto text = platform::read_small_file((src.drm_root / name / "device" / "mem_info_vram_used").string());
    if (!text) continue;
    // An unreadable figure skips that card only. Comparison is in bytes, and rounding to MiB
    // happens once, on the winner.
    if (auto v = parse_u64(trim_ascii(*text)); v && (!highest_bytes || *v > *highest_bytes)) highest_bytes = v;
  }
  if (!highest_bytes) return std::nullopt;
  return (*highest_bytes + BYTES_PER_MIB / 2) / BYTES_PER_MIB;
}

std::optional<ProcessGpuMemory> process_gpu_mib(uint32_t pid, const ProbeSources& src) {
  return parse_drm_fdinfo(platform::proc_drm_fdinfo(static_cast<pid_t>(pid), src.proc_root.string()));
}

namespace {

std::optional<std::string> device_listing(const std::string& program, DeviceListingMemo* memo) {
  const auto run = [&] { return hidden_command(program, {"--list-devices"}); };
  // A name without a slash is looked up on the search path, while file_size would look in the
  // working directory, so it has no file to compare and runs anew.
  if (!memo || program.find('/') == std::string::npos) return run();
  std::error_code ec;
  // Size and time are taken before the program runs. If the file is replaced in between, the memo
  // holds the older stamp and the next probe runs the program again.
  const uintmax_t size = std::filesystem::file_size(program, ec);
  if (ec) return run();
  const auto mtime = std::filesystem::last_write_time(program, ec);
  if (ec) return run();
  const int64_t mtime_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  // Held while the program runs, so probes at the same moment share one run.
  std::lock_guard lock(memo->mu);
  // The memo holds one listing, so a probe with another path replaces it.
  if (memo->output && memo->program == program && memo->size_bytes == size && memo->mtime_ns == mtime_ns)
    return memo->output;
  auto out = run();
  // Returns before the memo is touched, so a failed start leaves the earlier entry in place.
  if (!out) return out;
  memo->program = program;
  memo->size_bytes = size;
  memo->mtime_ns = mtime_ns;
  memo->output = out;
  return out;
}

}  // namespace

GpuProbe probe_gpu(const std::string& llama_server_path, const ProbeSources& src) {
  GpuProbe probe;
  auto out = device_listing(llama_server_path, src.listing);
  if (!out) return probe;  // not started: no cross-check, no log line
  std::optional<DeviceLine> line = parse_list_devices(*out);
  uint64_t listed_free = line ? line->free_mib : 0;
  uint64_t listed_total = line ? line->total_mib : 0;
  std::optional<uint64_t> nvidia = nvidia_free_mib(src);
  // The kernel figure is read only when the NVIDIA tool gave none, as cross_check_free would
  // ignore it otherwise.
  std::optional<uint64_t> used = nvidia ? std::nullopt : adapter_used_mib(src);
  FreeCheck check = cross_check_free(listed_free, listed_total, nvidia, used);
  if (check.lowered_to)
    engine_log("engine: graphics memory - Vulkan claims " + std::to_string(listed_free) +
               " MiB free, the machine says " + std::to_string(*check.lowered_to) + " MiB; using " +
               std::to_string(*check.lowered_to) + " MiB");
  if (line) probe.device = line->name;
  probe.free_mib = check.free_mib;
  probe.total_mib = listed_total;
  return probe;
}

std::future<GpuProbe> probe_gpu_task(Runtime& rt, std::string llama_server_path) {
  // The closure owns the path, so it stays valid after the caller returns. The default sources
  // carry no listing memo, so each task runs the program.
  return rt.blocking().run([path = std::move(llama_server_path)] { return probe_gpu(path); });
}

}  // namespace tessiva::app
