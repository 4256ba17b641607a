// The server stand-in itself: later tests script it through its environment,
// so its embeddings, chat replies, failures and records must hold as documented.
#include <httplib.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/engine_server.h"

using namespace tessiva;
using namespace tessiva::app;
using namespace enginetest;
using json = nlohmann::json;

namespace {

class StandinTest : public EngineTest {
 protected:
  // Starts the stand-in with `args_for(port)` and waits until it is healthy.
  void start(const std::vector<std::string>& extra_env, bool embedding = true) {
    for (auto& kv : extra_env) {
      // The split is at the first '=', so a value may contain further ones. The variables must be
      // set before the launch, because a process gets its environment when it starts.
      auto eq = kv.find('=');
      env(kv.substr(0, eq), kv.substr(eq + 1));
    }
    auto p = pick_free_port();
    ASSERT_TRUE(p);
    port_ = *p;
    std::vector<std::string> args = embedding ? embed_args(port_) : std::vector<std::string>{"-m",
                                                                                             model_.string(),
                                                                                             "--mmproj",
                                                                                             model_.string(),
                                                                                             "--host",
                                                                                             "127.0.0.1",
                                                                                             "--port",
                                                                                             std::to_string(port_),
                                                                                             "-c",
                                                                                             "4096",
                                                                                             "-ngl",
                                                                                             "0",
                                                                                             "--no-mmproj-offload"};
    auto s = spawn_llama_server(standin("llama-server"), args);
    ASSERT_TRUE(s) << s.error().text();
    // The server is moved into the fixture before the wait, so the process has an owner that
    // outlives this function even when the health check fails.
    server_ = std::move(*s);
    // The process is handed over along with the port, and a failed wait prints the server's own
    // last lines, so a wrong argument can be read from the test output.
    auto h = wait_healthy(port_, 20, &server_.process);
    ASSERT_TRUE(h) << h.error().text() << " / " << describe_start_failure(*server_.tail);
  }
  // The result is empty when no reply came at all, so callers check it before they read the
  // status. An error status such as 400 or 500 still counts as a reply.
  httplib::Result post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    return c.Post(path.c_str(), body, "application/json");
  }
  // For two unit vectors this is their cosine, and for a vector with itself it is the squared
  // length. The loop runs over the length of a, so b must be at least as long.
  static double dot(const json& a, const json& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += a[i].get<double>() * b[i].get<double>();
    return s;
  }

  uint16_t port_ = 0;
  SpawnedServer server_;
};

}  // namespace

TEST_F(StandinTest, EmbeddingsAreUnitVectorsAndSimilarTextsAreNear) {
  // The small dimension is set by the test, so the size check below proves that the variable is
  // obeyed.
  start({"LLAMA_STANDIN_EMBED_DIM=64"});
  auto r = post("/v1/embeddings", R"({"input":["search_document: a red car parked by the sea",
      "search_query: red car", "a blue boat on a lake", ""]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto data = json::parse(r->body)["data"];
  ASSERT_EQ(data.size(), 4u);
  // The last input is an empty text. It must get a vector of length 1 like the others, not a zero
  // vector, which would have the length 0.
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(data[i]["index"], i);
    ASSERT_EQ(data[i]["embedding"].size(), 64u);
    // The squared length is compared within 1e-5, as the numbers have been through rounding and
    // text.
    EXPECT_NEAR(dot(data[i]["embedding"], data[i]["embedding"]), 1.0, 1e-5);
  }
  // The query shares "red car" with the first text and not with the boat. The margin of 0.3 asks
  // for a clear gap, so that search tests can build on the order of the results.
  EXPECT_GT(dot(data[0]["embedding"], data[1]["embedding"]), dot(data[2]["embedding"], data[1]["embedding"]) + 0.3);

  // A single string is accepted in place of a list and gives a list with one entry.
  auto one = post("/v1/embeddings", R"({"input":"red car"})");
  ASSERT_TRUE(one);
  auto single = json::parse(one->body)["data"];
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0]["embedding"], data[1]["embedding"]);  // deterministic; the query prefix is ignored

  struct Case {
    const char* name;
    std::string body;
    int want_status;
  };
  // Valid JSON with an unusable input gets 400. One wrong element is enough to have a whole list
  // refused, so no vectors are returned for the good part.
  const Case bad[] = {{"no input", R"({"text":"x"})", 400},
                      {"number", R"({"input":5})", 400},
                      {"mixed list", R"({"input":["a",1]})", 400},
                      {"not json", "{", 500}};  // the real server fails to parse: 500
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto e = post("/v1/embeddings", c.body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, c.want_status);
  }
}

// Two replies are scripted and three chats are sent: the first gets reply one, the second gets
// reply two, and the third gets reply two again. The count goes on across whole and streamed
// requests.
TEST_F(StandinTest, ChatRepliesInTurnStreamedOrWhole) {
  // The file is written before the launch, so it is there whenever the server reads it.
  write_file(dir_ / "replies.json", R"(["First reply here.", "Second one."])");
  start({"LLAMA_STANDIN_CHAT_REPLIES=" + (dir_ / "replies.json").string(), "LLAMA_STANDIN_EVAL_TPS=12.5",
         "LLAMA_STANDIN_RECORD=" + (dir_ / "record.jsonl").string()},
        false);
  const std::string ask = R"({"messages":[{"role":"user","content":"describe"}]})";
  auto whole = post("/v1/chat/completions", ask);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(json::parse(whole->body)["choices"][0]["message"]["content"], "First reply here.");

  for (const char* want : {"Second one.", "Second one."}) {  // the last reply repeats
    SCOPED_TRACE(want);
    auto streamed = post("/v1/chat/completions", R"({"stream":true,"messages":[{"role":"user","content":"x"}]})");
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamed->status, 200);
    // The pieces are joined in the order they arrive, so the comparison below does not depend on
    // how the reply was cut up.
    std::string content, body = streamed->body;
    bool done = false;
    // Each event is a line that begins with "data: ". The search moves on by 6, the length of that
    // marker, so the next round does not find the same event again.
    for (size_t pos = 0; (pos = body.find("data: ", pos)) != std::string::npos; pos += 6) {
      // The text runs from behind the marker to the end of the line, so its length is the position
      // of the newline less pos and the 6 characters of the marker.
      std::string line = body.substr(pos + 6, body.find('\n', pos) - pos - 6);
      // The closing event is not JSON, so it has to be caught before the parser sees it, which
      // would throw.
      if (line == "[DONE]") {
        done = true;
        continue;
      }
      auto chunk = json::parse(line);
      auto& delta = chunk["choices"][0]["delta"];
      // The first chunk carries the role and a null content.
      if (delta.contains("content") && delta["content"].is_string()) content += delta["content"].get<std::string>();
    }
    EXPECT_EQ(content, want);
    EXPECT_TRUE(done);
  }
  // The stderr of the server arrives through a pipe and can lag behind the reply, so the test
  // polls for it. The speed set as 12.5 is printed with two decimals.
  ASSERT_TRUE(eventually([&] { return server_.tail->text().find("12.50 tokens per second") != std::string::npos; }));
  // This line is expected to be there by the time the speed has been seen, so it is checked
  // without another wait.
  EXPECT_NE(server_.tail->text().find("prompt eval time ="), std::string::npos);

  auto emb = post("/v1/embeddings", R"({"input":"x"})");  // the vision server has no --embedding
  ASSERT_TRUE(emb);
  EXPECT_EQ(emb->status, 501);

  // One line per start and per request, the start line with the arguments.
  std::string record = read_file(dir_ / "record.jsonl");
  // Everything up to the first newline is the start line. It is parsed alone because the whole
  // file is one JSON object per line and not a single document.
  auto first = json::parse(record.substr(0, record.find('\n')));
  EXPECT_EQ(first["args"][0], "-m");
  EXPECT_EQ(first["args"].back(), "--no-mmproj-offload");
  EXPECT_NE(record.find(R"("path":"/v1/chat/completions")"), std::string::npos);
  // The word occurs in the first chat alone, so finding it proves that the content of the request
  // was recorded and not just its path.
  EXPECT_NE(record.find(R"("content":"describe")"), std::string::npos);
}

TEST_F(StandinTest, ScriptedHttpFailureLeavesHealthAlone) {
  // start() returns without a failure only if the server became healthy, so it already covers the
  // health half of this test. The loop covers the two model paths.
  start({"LLAMA_STANDIN_FAIL=http-500"});
  for (const char* path : {"/v1/embeddings", "/v1/chat/completions"}) {
    SCOPED_TRACE(path);
    // One body has the fields of both paths, so the 500 comes from the script and not from a field
    // that is missing.
    auto r = post(path, R"({"input":"x","messages":[]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
  }
}

// start() is of no use here, since it waits for health and these processes end before they serve
// anything. A successful spawn means just that the process was created.
TEST_F(StandinTest, RefusesUnknownArgumentsAndMissingModels) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_line;
  };
  const Case cases[] = {
      {"unknown flag", {"-m", model_.string(), "--flash"}, "error: invalid argument: --flash"},
      {"missing model",
       {"-m", (dir_ / "none.bin").string(), "--port", "1"},
       "error: failed to open model file '" + (dir_ / "none.bin").string() + "'"},
      {"other host", {"-m", model_.string(), "--host", "0.0.0.0"}, "error: this stand-in listens on 127.0.0.1 only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = spawn_llama_server(standin("llama-server"), c.args);
    ASSERT_TRUE(s);
    auto st = platform::wait_exit(s->process, 10000);
    ASSERT_TRUE(st);
    EXPECT_EQ(platform::describe_exit(*st), "exit code 1");
    // The last lines may be collected slightly after the process has ended, so the text is polled
    // too. The exit code is the same in all three cases, and the line tells which check refused.
    ASSERT_TRUE(eventually([&] { return s->tail->text().find(c.want_line) != std::string::npos; })) << s->tail->text();
  }
}
