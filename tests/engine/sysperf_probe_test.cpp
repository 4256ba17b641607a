// Graphics probes: the device listing, the free-memory cross-check, the spill
// rule, the kernel's DRM figures, and whole probes against the stand-ins.
#include "app/engine/sysperf_probe.h"

#include "app/base/applog.h"
#include "app/runtime/runtime.h"
#include "support/engine_server.h"

using namespace tessiva;
using namespace tessiva::app;
using namespace enginetest;

TEST(ListDevices, FirstReadableVulkanLineWins) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<DeviceLine> want;
  };
  // Spelling out the return type gives table rows an optional, so a parsed device and std::nullopt
  // fit the same field.
  auto dev = [](std::string n, uint64_t t, uint64_t f) { return std::optional<DeviceLine>(DeviceLine{n, t, f}); };
  // The two figures are not treated alike. An unreadable free figure rejects the line and the
  // search goes on, while an unreadable total becomes 0 and the line still counts, so "(many MiB,
  // 150 MiB free)" gives 0 and 150. A minus sign makes the free figure unreadable; a plus sign is
  // accepted.
  const Case cases[] = {
      {"heading then indented device",
       "Available devices:\n  Vulkan0: Example Radeon(TM) Graphics (2048 MiB, 1900 MiB free)\n",
       dev("Example Radeon(TM) Graphics", 2048, 1900)},
      {"plain line", "Vulkan0: Example Graphics (12288 MiB, 11245 MiB free)", dev("Example Graphics", 12288, 11245)},
      {"carriage returns", "Available devices:\r\nVulkan0: Card (100 MiB, 90 MiB free)\r\n", dev("Card", 100, 90)},
      {"two lines: the first wins", "Vulkan0: A (100 MiB, 50 MiB free)\nVulkan1: B (200 MiB, 150 MiB free)\n",
       dev("A", 100, 50)},
      {"unreadable free skips to the next line",
       "Vulkan0: A (100 MiB, lots MiB free)\nVulkan1: B (200 MiB, 150 MiB free)\n", dev("B", 200, 150)},
      {"unreadable total still counts", "Vulkan0: A (many MiB, 150 MiB free)", dev("A", 0, 150)},
      {"plus sign allowed", "Vulkan0: A (+100 MiB, +90 MiB free)", dev("A", 100, 90)},
      {"no closing parenthesis", "Vulkan0: A (100 MiB, 90 MiB free", dev("A", 100, 90)},
      {"empty name skipped", "Vulkan0: (100 MiB, 90 MiB free)\nVulkan1: B (1 MiB, 1 MiB free)", dev("B", 1, 1)},
      {"no comma", "Vulkan0: A (100 MiB)", std::nullopt},
      {"no colon", "Vulkan0 A (100 MiB, 90 MiB free)", std::nullopt},
      {"another backend", "CUDA0: A (100 MiB, 90 MiB free)", std::nullopt},
      {"lower-case prefix", "vulkan0: A (100 MiB, 90 MiB free)", std::nullopt},
      {"no devices", "Available devices:\n", std::nullopt},
      {"negative free", "Vulkan0: A (100 MiB, -5 MiB free)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_list_devices(c.output);
    // This has to be an ASSERT: it stops the test before c.want is dereferenced when a device was
    // found but none was expected.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.want->name);
      EXPECT_EQ(got->total_mib, c.want->total_mib);
      EXPECT_EQ(got->free_mib, c.want->free_mib);
    }
  }
}

TEST(NvidiaOutput, FirstNonEmptyLineOnly) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<uint64_t> want;
  };
  // Blank lines are passed over, but the first line with content decides. "x\n5\n" therefore gives
  // nothing instead of moving on to 5, unlike the device listing, where a bad line is skipped.
  const Case cases[] = {
      {"one card", "9000\n", 9000},
      {"two cards", "9000\n12000\n", 9000},
      {"leading blank lines", "\n  \n 42 \n", 42},
      {"not a number", "N/A\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"first line bad", "x\n5\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_first_number_line(c.out), c.want);
  }
}

// The NVIDIA figure is used when there is one. Otherwise free memory is worked out as the listed
// total minus the adapter's used figure, and the result replaces the listed figure if it is
// smaller.
TEST(FreeMemory, MachineFigureWinsOnlyWhenLower) {
  struct Case {
    const char* name;
    uint64_t listed_free, listed_total;
    std::optional<uint64_t> nvidia, adapter_used;
    uint64_t want_free;
    bool want_lowered;
  };
  // With 8192 in total and 3000 used, the machine has 5192 free, which is below the listed 7000.
  // With 9000 used the subtraction would go below zero in unsigned arithmetic, so the result stops
  // at 0. A total of 0 leaves nothing to subtract from, and the listed 150 stands. Where both
  // machine figures exist, the adapter alone would give 12188 and lower nothing, so the 10000
  // shows that NVIDIA's figure was taken.
  const Case cases[] = {
      {"nvidia lower", 11000, 12288, 9000, std::nullopt, 9000, true},
      {"nvidia higher", 11000, 12288, 12000, std::nullopt, 11000, false},
      {"nvidia wins over adapter", 11000, 12288, 10000, 100, 10000, true},
      {"adapter used", 7000, 8192, std::nullopt, 3000, 5192, true},
      {"adapter used above total", 7000, 8192, std::nullopt, 9000, 0, true},
      {"adapter without total", 150, 0, std::nullopt, 3000, 150, false},
      {"no machine figure", 7000, 8192, std::nullopt, std::nullopt, 7000, false},
      {"no device", 0, 0, 5000, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreeCheck r = cross_check_free(c.listed_free, c.listed_total, c.nvidia, c.adapter_used);
    EXPECT_EQ(r.free_mib, c.want_free);
    EXPECT_EQ(r.lowered_to.has_value(), c.want_lowered);
  }
}

TEST(SpillRule, SharedShareAboveFortyPercentFromHalfAGig) {
  struct Case {
    uint64_t dedicated, shared;
    bool want;
  };
  // Two conditions must hold: at least 512 MiB shared, and a shared part above 40 percent of the
  // sum. 800/600 is about 43 percent and counts as spilled. 768/512 and 1500/1000 are exactly 40
  // percent and do not. 0/511 is all shared but one MiB short, and 8000/600 is large enough but
  // only about 7 percent.
  const Case cases[] = {
      {800, 600, true}, {768, 512, false},   {0, 511, false}, {0, 512, true},
      {400, 600, true}, {1500, 1000, false}, {0, 0, false},   {8000, 600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dedicated) + "/" + std::to_string(c.shared));
    EXPECT_EQ(is_spilled(c.dedicated, c.shared), c.want);
  }
}

TEST(DrmFdinfo, SumsEachClientOnce) {
  // 1048576 KiB is 1024 MiB and 614400 KiB is 600 MiB. The drm-total-vram line is there to be
  // ignored, since drm-memory-vram already gives the dedicated figure.
  const std::string amd_a =
      "pos:\t0\nflags:\t02\ndrm-driver:\tamdgpu\ndrm-client-id:\t7\n"
      "drm-memory-vram:\t1048576 KiB\ndrm-memory-gtt:\t614400 KiB\ndrm-total-vram:\t9 KiB\n";
  // A second client id with its figure in MiB, so the unit has to be read from the line. It has no
  // gtt line and adds nothing to the shared sum.
  const std::string amd_b = "drm-driver:\tamdgpu\ndrm-client-id:\t8\ndrm-memory-vram:\t512 MiB\n";
  // Local regions count as dedicated and system regions as shared. For system0 the resident 1024
  // KiB is preferred to the total of 4096 KiB, giving 1 MiB; local0 has just a total, which is
  // used and gives 2 MiB.
  const std::string intel =
      "drm-driver:\ti915\ndrm-client-id:\t3\ndrm-total-local0:\t2048 KiB\n"
      "drm-total-system0:\t4096 KiB\ndrm-resident-system0:\t1024 KiB\n";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::optional<ProcessGpuMemory> want;
  };
  // Descriptors that carry the same client id report the same memory, so amd_a given twice stays
  // at 1024. Adding client 8 makes it 1024 + 512 = 1536. Text without any DRM client gives no
  // value, which is different from zero use.
  const Case cases[] = {
      {"one amd client", {amd_a}, ProcessGpuMemory{1024, 600}},
      {"same client through two descriptors", {amd_a, amd_a}, ProcessGpuMemory{1024, 600}},
      {"two clients", {amd_a, amd_b}, ProcessGpuMemory{1536, 600}},
      {"intel regions, resident before total", {intel}, ProcessGpuMemory{2, 1}},
      {"no drm client", {"pos:\t0\nflags:\t02\n"}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_drm_fdinfo(c.texts);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->dedicated_mib, c.want->dedicated_mib);
      EXPECT_EQ(got->shared_mib, c.want->shared_mib);
    }
  }
}

class ProbeTest : public EngineTest {
 protected:
  // Sources that see only the stand-in tool and an empty DRM folder.
  ProbeSources sources(bool with_nvidia) {
    ProbeSources s;
    // Without NVIDIA the path names a file that is not there, so the tool fails to start and a
    // real one on the machine is not reached.
    s.nvidia_smi = with_nvidia ? nvidia_standin() : (dir_ / "no-nvidia-smi").string();
    s.drm_root = dir_ / "drm";
    s.proc_root = dir_ / "proc";
    fs::create_directories(s.drm_root);
    return s;
  }
  // Lays out one card the way sysfs does, with the used figure in bytes and a newline after it.
  // The connector folder card0-DP-1 has no such file, so the search has to get past an entry that
  // merely starts like a card.
  void adapter_used_bytes(uint64_t bytes) {
    fs::create_directories(dir_ / "drm" / "card0" / "device");
    fs::create_directories(dir_ / "drm" / "card0-DP-1");
    write_file(dir_ / "drm" / "card0" / "device" / "mem_info_vram_used", std::to_string(bytes) + "\n");
  }
};

TEST_F(ProbeTest, WholeProbeAgainstTheStandins) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool with_nvidia;
    std::optional<uint64_t> adapter_used_mib;
    std::optional<std::string> want_device;
    uint64_t want_free, want_total;
    std::string want_log;  // the cross-check's log line, when it lowers the figure
  };
  // Rows without a log text expect silence. In "nvidia-smi says less" the tool reports two cards,
  // and the first one's 9000 is compared with the listed 11000. When the tool fails, the adapter
  // file takes over: 8192 - 3000 = 5192.
  const Case cases[] = {
      {"no device, no tools", {{"LLAMA_STANDIN_DEVICE", "none"}}, false, std::nullopt, std::nullopt, 0, 0},
      {"device only",
       {{"LLAMA_STANDIN_DEVICE", "Example Graphics"},
        {"LLAMA_STANDIN_VRAM_TOTAL_MIB", "12288"},
        {"LLAMA_STANDIN_VRAM_FREE_MIB", "11000"}},
       false,
       std::nullopt,
       "Example Graphics",
       11000,
       12288},
      {"nvidia-smi says less",
       {{"LLAMA_STANDIN_DEVICE", "Example Graphics"},
        {"LLAMA_STANDIN_VRAM_TOTAL_MIB", "12288"},
        {"LLAMA_STANDIN_VRAM_FREE_MIB", "11000"},
        {"NVIDIA_STANDIN_FREE_MIB", "9000\n12000"}},
       true,
       std::nullopt,
       "Example Graphics",
       9000,
       12288,
       "engine: graphics memory - Vulkan claims 11000 MiB free, the machine says 9000 MiB; using 9000 MiB"},
      {"nvidia-smi says more",
       {{"LLAMA_STANDIN_DEVICE", "Example Graphics"},
        {"LLAMA_STANDIN_VRAM_TOTAL_MIB", "12288"},
        {"LLAMA_STANDIN_VRAM_FREE_MIB", "11000"},
        {"NVIDIA_STANDIN_FREE_MIB", "12000"}},
       true,
       std::nullopt,
       "Example Graphics",
       11000,
       12288},
      {"nvidia-smi failing falls back to the adapter",
       {{"LLAMA_STANDIN_DEVICE", "Card"},
        {"LLAMA_STANDIN_VRAM_TOTAL_MIB", "8192"},
        {"LLAMA_STANDIN_VRAM_FREE_MIB", "7000"},
        {"NVIDIA_STANDIN_FAIL", "1"}},
       true,
       3000,
       "Card",
       5192,
       8192,
       "engine: graphics memory - Vulkan claims 7000 MiB free, the machine says 5192 MiB; using 5192 MiB"},
      {"adapter used above total",
       {{"LLAMA_STANDIN_DEVICE", "Card"}, {"LLAMA_STANDIN_VRAM_TOTAL_MIB", "8192"}},
       false,
       9000,
       "Card",
       0,
       8192,
       "engine: graphics memory - Vulkan claims 7000 MiB free, the machine says 0 MiB; using 0 MiB"},
      {"raw listing with a heading",
       {{"LLAMA_STANDIN_LIST_DEVICES",
         "Available devices:\n  Vulkan0: Example Radeon(TM) Graphics (2048 MiB, 1900 MiB free)\n"}},
       false,
       std::nullopt,
       "Example Radeon(TM) Graphics",
       1900,
       2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [k, v] : c.env) env(k, v);
    // The log is removed before it is set up again, so that what is read back belongs to this row
    // alone.
    fs::remove(dir_ / "tessiva.log");
    applog::init(dir_ / "tessiva.log");
    // Clears an adapter file left by an earlier row. This must come before sources(), which
    // creates the empty folder again, and before adapter_used_bytes(), which fills it.
    fs::remove_all(dir_ / "drm");
    ProbeSources src = sources(c.with_nvidia);
    if (c.adapter_used_mib) adapter_used_bytes(*c.adapter_used_mib * 1024 * 1024);
    GpuProbe p = probe_gpu(standin("llama-server"), src);
    EXPECT_EQ(p.device, c.want_device);
    EXPECT_EQ(p.free_mib, c.want_free);
    EXPECT_EQ(p.total_mib, c.want_total);
    // A missing log file counts as an empty one, so a row that logs nothing passes whether or not
    // the file was created.
    std::string log = fs::exists(dir_ / "tessiva.log") ? read_file(dir_ / "tessiva.log") : "";
    // The search text starts at the "] " that ends the line's prefix and runs to the newline, so
    // the whole message must match, not a part of it.
    if (c.want_log.empty())
      EXPECT_EQ(log, "");
    else
      EXPECT_NE(log.find("] " + c.want_log + "\n"), std::string::npos) << log;
    for (auto& [k, v] : c.env) ::unsetenv(k.c_str());
  }
}

TEST_F(ProbeTest, ProbeRunsOnTheBlockingPool) {
  env("LLAMA_STANDIN_DEVICE", "Pool Card");
  Runtime rt;
  // No ProbeSources is passed here, so the test checks the name and the total, which the
  // cross-check leaves alone, and not the free figure. get() waits for the task's result.
  GpuProbe p = probe_gpu_task(rt, standin("llama-server")).get();
  EXPECT_EQ(p.device, "Pool Card");
  EXPECT_EQ(p.total_mib, 8192u);
}

TEST_F(ProbeTest, MissingServerProgramStartsNoOtherHelper) {
  env("NVIDIA_STANDIN_RECORD", (dir_ / "nvidia-runs.txt").string());
  GpuProbe p = probe_gpu((dir_ / "engine" / "llama-server").string(), sources(true));
  EXPECT_FALSE(p.device);
  EXPECT_EQ(p.free_mib, 0u);
  EXPECT_EQ(p.total_mib, 0u);
  EXPECT_FALSE(fs::exists(dir_ / "nvidia-runs.txt"));
}

TEST_F(ProbeTest, FiguresWithoutASourceAreAbsent) {
  ProbeSources src = sources(false);
  EXPECT_FALSE(nvidia_free_mib(src));
  EXPECT_FALSE(adapter_used_mib(src));
  // The test's own process exists, but proc_root points to a folder not yet created, so the lookup
  // finds nothing.
  EXPECT_FALSE(process_gpu_mib(static_cast<uint32_t>(::getpid()), src));
  // 700 KiB is more than half a MiB, so the expected figure is 3001, where cutting off the
  // fraction would give 3000.
  adapter_used_bytes(3000ull * 1024 * 1024 + 700 * 1024);
  EXPECT_EQ(adapter_used_mib(src), 3001u);  // rounded to the nearest MiB

  // 4120 is just a folder name under the private proc_root; no such process has to run. Descriptor
  // 5 carries 400 MiB dedicated and 600 MiB shared, and descriptor 6 has no DRM client and adds
  // nothing. The shared part is 60 percent, hence spilled.
  fs::create_directories(dir_ / "proc" / "4120" / "fdinfo");
  write_file(dir_ / "proc" / "4120" / "fdinfo" / "5",
             "drm-client-id:\t1\ndrm-memory-vram:\t409600 KiB\ndrm-memory-gtt:\t614400 KiB\n");
  write_file(dir_ / "proc" / "4120" / "fdinfo" / "6", "pos:\t0\n");
  auto m = process_gpu_mib(4120, src);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dedicated_mib, 400u);
  EXPECT_EQ(m->shared_mib, 600u);
  EXPECT_TRUE(is_spilled(m->dedicated_mib, m->shared_mib));
}
