// Graphics-memory probes: the device listing of the llama-server program, the
// NVIDIA tool's free figure, the kernel's DRM memory figures, and the spill
// rule. Every figure comes from a helper program or a kernel file read anew on
// each call; a figure without a source on this machine is absent, never 0.
// The status commands that report these figures live elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessiva::app {

class Runtime;
struct DeviceListingMemo;

inline constexpr uint64_t SPILL_MIN_MIB = 512;
inline constexpr double SPILL_SHARE = 0.4;

// What the probe found: without a device both figures are 0.
struct GpuProbe {
  std::optional<std::string> device;
  uint64_t free_mib = 0;
  uint64_t total_mib = 0;
};

// A process's graphics memory: on the card, and in system memory mapped for
// the card (the GTT / system region).
struct ProcessGpuMemory {
  uint64_t dedicated_mib = 0;
  uint64_t shared_mib = 0;
};

// Where the probes look; tests point them at stand-ins and fixture folders.
struct ProbeSources {
  std::string nvidia_smi = "nvidia-smi";              // program name or path
  std::filesystem::path drm_root = "/sys/class/drm";  // card*/device/mem_info_vram_used
  std::filesystem::path proc_root = "/proc";          // <pid>/fdinfo/*
  // Where the device listing is remembered (AppState's); none: it runs anew
  // at every probe.
  DeviceListingMemo* listing = nullptr;
};

// ---- Pure parsers and rules
struct DeviceLine {
  std::string name;
  uint64_t total_mib = 0;  // 0 when the total does not read
  uint64_t free_mib = 0;
};
// The first line of the --list-devices output that reads as
// "Vulkan…: NAME (TOTAL MiB, FREE MiB free)"; the last '(' opens the figures.
std::optional<DeviceLine> parse_list_devices(std::string_view output);
// The first non-empty line as an unsigned decimal (one leading '+' allowed).
std::optional<uint64_t> parse_first_number_line(std::string_view output);
// Unsigned decimal with an optional leading '+', nothing else.
std::optional<uint64_t> parse_u64(std::string_view s);

// The free figure the probe reports: the machine's figure (nvidia-smi's free,
// else total minus the adapter's used, 0 when used exceeds total, only when
// total is not 0) when it is lower than the listed one, else the listed one.
struct FreeCheck {
  uint64_t free_mib = 0;
  std::optional<uint64_t> lowered_to;  // set when the machine's figure won (log it)
};
FreeCheck cross_check_free(uint64_t listed_free, uint64_t listed_total, std::optional<uint64_t> nvidia_free,
                           std::optional<uint64_t> adapter_used);

// shared >= 512, dedicated + shared != 0, and shared / (dedicated + shared) > 0.4.
bool is_spilled(uint64_t dedicated_mib, uint64_t shared_mib);

// Sums one process's DRM fdinfo texts (one per open descriptor) into
// dedicated (vram / local) and shared (gtt / system) MiB, counting each DRM
// client once. Nothing when no text names a DRM client.
std::optional<ProcessGpuMemory> parse_drm_fdinfo(const std::vector<std::string>& fdinfo_texts);

// ---- Probes. Each blocks the calling thread until its helpers end.

// Runs a helper with stdin and stderr to the null device and returns its
// stdout as UTF-8 (invalid sequences replaced); nothing when it cannot start.
std::optional<std::string> hidden_command(const std::string& program, const std::vector<std::string>& args);

// Runs "{llama_server_path} --list-devices" and cross-checks the free figure
// against the machine's own figures, read anew each time. With a listing memo
// the program runs once per process and again only when its file changes
// (size or modification time); a program that did not start, or a bare name
// that start-up found nowhere, is not remembered. Never fails: a program that
// cannot run gives no device and 0, 0.
GpuProbe probe_gpu(const std::string& llama_server_path, const ProbeSources& src = {});
// probe_gpu on the blocking pool, for command tasks. Any thread; the path is a copy.
std::future<GpuProbe> probe_gpu_task(Runtime& rt, std::string llama_server_path);

// nvidia-smi's free memory of the first card; nothing without the tool.
std::optional<uint64_t> nvidia_free_mib(const ProbeSources& src = {});
// The highest dedicated-memory use among the graphics adapters, from the
// kernel's mem_info_vram_used; nothing when no driver reports it.
std::optional<uint64_t> adapter_used_mib(const ProbeSources& src = {});
// The process's graphics memory from its DRM fdinfo; nothing when the driver
// reports none for it.
std::optional<ProcessGpuMemory> process_gpu_mib(uint32_t pid, const ProbeSources& src = {});

}  // namespace tessiva::app
