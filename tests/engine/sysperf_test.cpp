// Status and performance replies: key order, the NVIDIA tool's figures, the
// speeds read from the log, and the ranking and naming of graphics users.
#include "app/engine/sysperf.h"

#include <cmath>

#include "app/engine/engine.h"
#include "support/engine.h"

namespace tessiva::app {
namespace {

using namespace tessiva::testing;

TEST(LlamaTimings, ReadsTheLastPromptAndGenerationSpeeds) {
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::pair<double, double>> want;  // prompt, eval
  };
  // This line also contains "eval time", so the parser has to keep it apart from the generation
  // line. The row with a prompt line alone expects no result, which fails if the line is counted
  // twice.
  const std::string prompt_line =
      "[1700000000] llama: prompt eval time =      31.61 ms /    13 tokens (    2.43 ms per token,   411.28 tokens "
      "per second)\n";
  // Ends in "\r\n", so the figure must be read correctly with a carriage return before the
  // newline.
  const std::string eval_line =
      "[1700000001] llama:        eval time =     950.00 ms /    24 runs   (   39.58 ms per token,    25.26 tokens "
      "per second)\r\n";
  // A result needs both speeds. "fast" is not a number, so that line is skipped, no generation
  // speed remains, and the readable prompt speed alone yields nothing.
  const Case cases[] = {
      {"one request", prompt_line + eval_line, std::make_pair(411.28, 25.26)},
      {"a later request replaces the figures",
       prompt_line + eval_line +
           "llama: prompt eval time = 1 ms / 1 tokens ( 1 ms per token, 99.5 tokens per second)\n" +
           "llama: eval time = 1 ms / 1 runs ( 1 ms per token, 7 tokens per second)\n",
       std::make_pair(99.5, 7.0)},
      {"prompt without generation", prompt_line, std::nullopt},
      {"unreadable figure skipped",
       prompt_line + "llama: eval time = 1 ms / 1 runs ( 1 ms per token, fast tokens per second)\n", std::nullopt},
      {"nothing", "engine: Ready\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_llama_timing_text(c.log);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(got->prompt_tps, c.want->first);
      EXPECT_DOUBLE_EQ(got->eval_tps, c.want->second);
    }
  }
  // Unlike "fast", "nan" reads as a number and is passed on, so callers must expect speeds that
  // are not finite.
  auto nan =
      parse_llama_timing_text(prompt_line + "llama: eval time = 1 ms ( 1 ms per token, nan tokens per second)\n");
  ASSERT_TRUE(nan.has_value());
  // NaN is unequal even to itself, so an equality check could not be used here.
  EXPECT_TRUE(std::isnan(nan->eval_tps));
}

TEST(LlamaTimings, OnlyTheLogsTailIsRead) {
  TempDir dir;
  const std::string pair =
      "llama: prompt eval time = 1 ms / 1 tokens ( 1 ms per token, 10 tokens per second)\n"
      "llama: eval time = 1 ms / 1 runs ( 1 ms per token, 5 tokens per second)\n";
  write_file(dir.path() / "small.log", pair);
  auto small = parse_llama_timings(dir.path() / "small.log");
  ASSERT_TRUE(small.has_value());
  EXPECT_DOUBLE_EQ(small->prompt_tps, 10);
  // The filler is exactly as long as the part that gets read, so both timing lines lie just before
  // it and must not be found.
  write_file(dir.path() / "big.log", pair + std::string(LLAMA_TIMINGS_TAIL_BYTES, 'x'));
  EXPECT_FALSE(parse_llama_timings(dir.path() / "big.log").has_value());
  EXPECT_FALSE(parse_llama_timings(dir.path() / "absent.log").has_value());
}

TEST(GpuSummaryParse, FirstCardOrNothing) {
  struct Case {
    const char* out;
    bool ok;
  };
  // The first card needs a name and three readable numbers, so "n/a" for the used memory rejects
  // it although the free figure is fine. Blanks around fields, a plus sign and extra fields at the
  // end are accepted.
  const Case cases[] = {{"Example GeForce, 8192, 1024, 7168\nOther, 1, 1, 1\n", true},
                        {"\n  Example GeForce , +8192 , 1024 , 7168 , extra\n", true},
                        {", 8192, 1024, 7168\n", false},
                        {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n", false},
                        {"Example, 8192, n/a, 7168\n", false},
                        {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto g = parse_gpu_summary(c.out);
    ASSERT_EQ(g.has_value(), c.ok);
    if (g) {
      EXPECT_EQ(g->name, "Example GeForce");
      EXPECT_EQ(g->free_mib, 7168u);
    }
  }
}

TEST(GpuUsers, RankedAndNamed) {
  std::vector<GpuUserRow> rows = {
      {"a", 100, 1}, {"b", 300, 2}, {"c", 100, 3}, {"", 900, 4},  {"d", 20, 5},  {"big", 8192, 6},
      {"e", 21, 7},  {"f", 50, 8},  {"g", 60, 9},  {"h", 70, 10}, {"i", 80, 11}, {"j", 90, 12},
  };
  // Eight of the twelve rows come back, largest first. The row without a name is dropped, and so
  // is "big", whose 8192 equals the card's total. "e" with 21 and "d" with 20 would rank behind
  // "f" with 50, beyond the eighth place. "a" and "c" tie at 100 and stay in their input order.
  auto ranked = rank_gpu_users(rows, 8192);
  std::vector<GpuUserRow> want = {{"b", 300, 2}, {"a", 100, 1}, {"c", 100, 3}, {"j", 90, 12},
                                  {"i", 80, 11}, {"h", 70, 10}, {"g", 60, 9},  {"f", 50, 8}};
  EXPECT_EQ(ranked, want);
  EXPECT_EQ(rank_gpu_users({{"big", 8192, 6}}, 0).size(), 1u) << "no limit without a card total";

  std::vector<GpuUserRow> named = {{"llama-server", 500, 40}, {"LLAMA-SERVER", 400, 41}, {"blender", 300, 42}};
  // Rows are renamed in place. Pid 40 is in the list of our own servers; pid 41 is not, yet its
  // name matches apart from case, so it is marked as someone else's engine.
  name_engine_rows(named, {40});
  EXPECT_EQ(named[0].name, OWN_ENGINE_NAME);
  EXPECT_EQ(named[1].name, FOREIGN_ENGINE_NAME);
  EXPECT_EQ(named[2].name, "blender");
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = make_app_state(tmp_.path(), {});
    st_->tools.llama_server = standin("llama-server");
    nvidia_.nvidia_smi = std::string(TESSIVA_SOURCE_DIR) + "/tests/standins/nvidia-smi/nvidia-smi";
    absent_.nvidia_smi = (tmp_.path() / "no-such-tool").string();
    absent_.drm_root = tmp_.path() / "no-drm";
    // Both sets point to a DRM folder that does not exist, so the machine's real adapter cannot
    // enter the replies.
    nvidia_.drm_root = absent_.drm_root;
    for (const char* v : {"NVIDIA_STANDIN_FAIL", "NVIDIA_STANDIN_APPS", "LLAMA_STANDIN_RECORD", "LLAMA_STANDIN_FAIL"})
      env_.unset(v);
    env_.set("NVIDIA_STANDIN_FREE_MIB", "7000");
    env_.set("LLAMA_STANDIN_DEVICE", "Example GPU");
    env_.set("LLAMA_STANDIN_VRAM_FREE_MIB", "6000");
  }
  // Drops the fixture's hold on the state while the temporary folder and the environment still
  // exist.
  void TearDown() override { st_.reset(); }

  TempDir tmp_;
  ScopedEnv env_;
  std::shared_ptr<AppState> st_;
  ProbeSources nvidia_, absent_;
};

TEST_F(StatusTest, EngineStatusKeysInOrder) {
  // Free memory is read even though no engine runs, while device and tier stay null until one
  // does.
  EXPECT_EQ(engine_status_json(*st_, nvidia_),
            R"({"device":null,"free_vram_mib":7000,"running":false,"spilled_mib":0,"tier":null})");
  EXPECT_EQ(engine_status_json(*st_, absent_),
            R"({"device":null,"free_vram_mib":null,"running":false,"spilled_mib":0,"tier":null})");

  fs::create_directories(st_->tools.models_dir);
  for (const char* n : {"embed-v1.bin", "face-detect-v1.onnx", "face-embed-v1.onnx", "subject-embed-v1.onnx",
                        "object-detect-v1.onnx", "vision-hi-v1.bin", "vision-hi-proj-v1.bin"})
    write_file(st_->tools.models_dir / n, "x");
  auto urls = ensure_engine(*st_);
  ASSERT_TRUE(urls.ok()) << urls.error().text();
  // The free figure is still the tool's 7000 and not the 6000 from the listing, so it comes from
  // the sources passed in.
  EXPECT_EQ(engine_status_json(*st_, nvidia_),
            R"({"device":"Example GPU","free_vram_mib":7000,"running":true,"spilled_mib":0,"tier":"high"})");
}

TEST_F(StatusTest, SystemPerformanceReadsCardAndLog) {
  fs::create_directories(st_->data_root / "logs");
  write_file(st_->data_root / "logs" / "tessiva.log",
             "[1] llama: prompt eval time = 31.61 ms / 13 tokens ( 2.43 ms per token, 411.28 tokens per second)\n"
             "[2] llama: eval time = 1 ms / 1 runs ( 1 ms per token, inf tokens per second)\n");
  // 8192 - 1024 would be 7168, so the 7000 shows that free memory is reported as the tool gives it
  // and not calculated. The log's "inf" becomes null, as JSON has no infinity, and the prompt
  // speed survives on its own.
  EXPECT_EQ(system_performance_json(*st_, nvidia_),
            R"({"engine":{"device":null,"on_card_mib":0,"running":false,"spilled_mib":0,"tier":null},)"
            R"("gpu":{"free_mib":7000,"name":"Example GeForce","total_mib":8192,"used_mib":1024},)"
            R"("speed":{"eval_tps":null,"prompt_tps":411.28}})");
  // Without the NVIDIA tool and without an adapter figure there is no card summary.
  fs::remove(st_->data_root / "logs" / "tessiva.log");
  EXPECT_EQ(system_performance_json(*st_, absent_),
            R"({"engine":{"device":null,"on_card_mib":0,"running":false,"spilled_mib":0,"tier":null},)"
            R"("gpu":null,"speed":null})");
}

TEST_F(StatusTest, GpuUsersNamesOurServers) {
  const uint32_t me = static_cast<uint32_t>(::getpid());
  // Records the test's own pid as one of our servers, which is what earns its row the product's
  // label.
  write_file(st_->data_root / "engine.pids", std::to_string(me) + "\n1");
  // Three rows for one pid, of which just the 900 comes back; 8192 equals the card's total and is
  // dropped by the ranking.
  env_.set("NVIDIA_STANDIN_APPS",
           std::to_string(me) + ", 900\n" + std::to_string(me) + ", 8192\n" + std::to_string(me) + ", 20\n");
  // The keys come as name, mib, pid, not in alphabetical order as in the other two replies.
  EXPECT_EQ(gpu_users_json(*st_, nvidia_),
            "[{\"name\":\"Tessiva (AI vision)\",\"mib\":900,\"pid\":" + std::to_string(me) + "}]");
  // Without the tool the reply is an empty list, not null.
  EXPECT_EQ(gpu_users_json(*st_, absent_), "[]");
}

}  // namespace
}  // namespace tessiva::app
