// Graphics-memory and engine-process row parsers.
#include "app/engine/process_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessiva::app {
namespace {

using json = nlohmann::json;

// Turns a JSON array into the vector the parsers take, one element per row. The elements are
// copied, so the result does not depend on the parsed document. Text that is not JSON makes
// json::parse throw and fails the test.
std::vector<json> rows(const char* text) {
  auto j = json::parse(text);
  return std::vector<json>(j.begin(), j.end());
}

// A bad name or MiB value drops the row, while a bad pid only becomes 0. A limit of 0 means none;
// otherwise MiB must lie strictly below it, so 8191 passes a limit of 8192 and 8192 does not. The
// pid 4294967297 is 2^32 + 1 and keeps 1.
TEST(GpuProcessRows, KeepsOnlyRowsThatFit) {
  struct Case {
    const char* name;
    const char* rows;
    uint64_t limit;
    std::vector<std::tuple<std::string, uint64_t, uint32_t>> want;
  };
  const Case cases[] = {
      {"valid row trimmed", R"([{"Name":"  game.exe ","MiB":512,"Pid":42}])", 0, {{"game.exe", 512, 42}}},
      {"name empty, missing or not text",
       R"([{"Name":"","MiB":5},{"MiB":5},{"Name":3,"MiB":5},{"Name":"  ","MiB":5}])",
       0,
       {}},
      {"MiB zero, negative, fractional or missing",
       R"([{"Name":"a","MiB":0},{"Name":"b","MiB":-4},{"Name":"c","MiB":1.5},{"Name":"d"}])",
       0,
       {}},
      {"limit keeps values below it", R"([{"Name":"a","MiB":8191},{"Name":"b","MiB":8192}])", 8192, {{"a", 8191, 0}}},
      {"no limit keeps everything", R"([{"Name":"a","MiB":99999999}])", 0, {{"a", 99999999, 0}}},
      {"pid missing, negative or text gives 0",
       R"([{"Name":"a","MiB":1,"Pid":-3},{"Name":"b","MiB":1,"Pid":"7"}])",
       0,
       {{"a", 1, 0}, {"b", 1, 0}}},
      {"pid keeps its low 32 bits", R"([{"Name":"a","MiB":1,"Pid":4294967297}])", 0, {{"a", 1, 1}}},
      {"non-objects left out", R"([null, 3, "x", [1]])", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<std::string, uint64_t, uint32_t>> got;
    // Tuples bring their own ==, so the whole list is compared at once, order included.
    for (const auto& r : parse_gpu_process_rows(rows(c.rows), c.limit)) got.emplace_back(r.name, r.mib, r.pid);
    EXPECT_EQ(got, c.want);
  }
}

// Six rows go in and four come out: the one without a ProcessId and the one with -1 are dropped.
// Memory is rounded down to whole MiB, so 1048575 bytes give 0 and 3145728 give 3.
TEST(EngineProcessRows, Fields) {
  const auto out = parse_engine_process_rows(rows(R"([
        {"WorkingSetSize": 5},
        {"ProcessId": 10, "WorkingSetSize": 1048575, "ParentAlive": null},
        {"ProcessId": 11, "WorkingSetSize": 3145728, "ExecutablePath": "/Opt/Engine/LLAMA-SERVER", "ParentAlive": false},
        {"ProcessId": 12, "ExecutablePath": "", "ParentAlive": true},
        {"ProcessId": -1},
        {"ProcessId": 13, "ExecutablePath": "/other/llama-server"}
      ])"),
                                             {12}, "/opt/engine/llama-server");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].pid, 10u);
  EXPECT_EQ(out[0].mem_mb, 0u);
  EXPECT_EQ(out[0].image, "unknown");
  EXPECT_FALSE(out[0].ours);
  // ParentAlive is null in this row. Only an explicit false makes an orphan.
  EXPECT_FALSE(out[0].orphan);

  EXPECT_EQ(out[1].mem_mb, 3u);
  EXPECT_TRUE(out[1].ours);  // path equal but for letter case
  EXPECT_TRUE(out[1].orphan);

  // An empty path is kept as it is; "unknown" stands only for a missing one.
  EXPECT_EQ(out[2].image, "");
  EXPECT_TRUE(out[2].ours);  // one of the own pids
  EXPECT_FALSE(out[2].orphan);

  EXPECT_FALSE(out[3].ours);

  JsonWriter w;
  write_llama_server_row(w, out[1]);
  EXPECT_EQ(w.text(), R"({"pid":11,"mem_mb":3,"image":"/Opt/Engine/LLAMA-SERVER","ours":true,"orphan":true})");
}

}  // namespace
}  // namespace tessiva::app
