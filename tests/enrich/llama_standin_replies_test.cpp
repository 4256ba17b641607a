// The llama-server stand-in answers in the shapes measured on the real server,
// so the clients tested against it meet what they will meet in use: the
// loading answer, the streamed frames, whole replies, embeddings' key order,
// error statuses and the timing lines on standard error.
#include <gtest/gtest.h>

#include <httplib.h>

#include <regex>
#include <thread>

#include "support/vision_standin.h"

namespace tessiva::app {
namespace {

using testing::json;

// Cuts a server-sent event body at each blank line and returns what follows "data: " in each
// frame. "data: a\n\ndata: b\n\n" gives {"a", "b"}, and an empty body gives an empty list. A tail
// without its blank line records a failure and ends the loop, keeping the frames already read.
std::vector<std::string> data_payloads(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "frame without its blank line: " << body.substr(pos);
      break;
    }
    const std::string frame = body.substr(pos, end - pos);
    EXPECT_TRUE(frame.starts_with("data: ")) << frame;
    out.push_back(frame.substr(6));
    // Steps over both newlines. Stopping at `end` would find the same blank line again and never
    // finish.
    pos = end + 2;
  }
  return out;
}

// The object keys of `text` in the order they are written.
std::vector<std::string> key_order(const std::string& text) {
  std::vector<std::string> keys;
  // `ordered_json` keeps the order of the text; plain `nlohmann::json` sorts its keys and would
  // hide a changed order.
  const auto j = nlohmann::ordered_json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// One server process serves the whole suite, so its script and its recorded requests carry over
// from test to test. A test that needs a certain reply therefore sets its own script first.
class StandinReplies : public ::testing::Test {
 protected:
  // The directory comes first because the server is started with its path; the teardown goes the
  // other way round, so the server never outlives its directory.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    server_ = new testing::VisionServer(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // A failed assertion here skips the test's body, so a server that has died is reported once, at
  // its cause.
  void SetUp() override { ASSERT_TRUE(server_->healthy()); }
  // Port 0 means the suite's own server. The result is false when no HTTP answer came at all, so
  // callers assert it before they read the status or body.
  httplib::Result post(const std::string& path, const std::string& body, uint16_t port = 0) {
    httplib::Client c("127.0.0.1", port ? port : server_->port());
    return c.Post(path.c_str(), body, "application/json");
  }
  static testing::TempDir* dir_;
  static testing::VisionServer* server_;
};

testing::TempDir* StandinReplies::dir_ = nullptr;
testing::VisionServer* StandinReplies::server_ = nullptr;

// The scripted reply has four words but `max_tokens` is 3, so three word frames arrive and the
// finish reason is "length". Each word keeps its trailing space, which lets a client join the
// pieces as they come.
TEST_F(StandinReplies, StreamedChatFrames) {
  server_->script(json::array({{{"reply", "one two three four"}}}));
  const json ask = {{"stream", true},
                    {"max_tokens", 3},
                    {"stream_options", {{"include_usage", true}}},
                    {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  auto r = post("/v1/chat/completions", ask.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // `Post` returns once the stream has ended, so the frames are cut from the complete body.
  const auto frames = data_payloads(r->body);
  ASSERT_EQ(frames.size(), 7u);  // role, three words, finish, usage, [DONE]
  const json role = json::parse(frames[0]);
  EXPECT_EQ(role["choices"][0]["delta"]["role"], "assistant");
  EXPECT_TRUE(role["choices"][0]["delta"]["content"].is_null());
  EXPECT_EQ(json::parse(frames[1])["choices"][0]["delta"]["content"], "one ");
  EXPECT_EQ(json::parse(frames[3])["choices"][0]["delta"]["content"], "three ");
  const json finish = json::parse(frames[4]);
  EXPECT_EQ(finish["choices"][0]["finish_reason"], "length");  // max_tokens reached
  EXPECT_TRUE(finish["timings"].is_object());
  const json usage = json::parse(frames[5]);
  // The usage frame has an empty `choices` array, so a client must not read `choices[0]` in every
  // frame.
  EXPECT_EQ(usage["choices"], json::array());
  EXPECT_EQ(usage["usage"]["completion_tokens"], 3);
  EXPECT_EQ(frames[6], "[DONE]");
  EXPECT_EQ(key_order(frames[1]),
            (std::vector<std::string>{"choices", "created", "id", "model", "system_fingerprint", "object"}));

  // The timing block on standard error, under its prefixed heading.
  const std::regex heading(R"(\d+\.\d\d\.\d{3}\.\d{3} I slot print_timing: id 3 \| task \d+ \| \nprompt eval time = )");
  bool found = false;
  // Standard error reaches the test apart from the HTTP reply and may lag behind it, hence the
  // polling: 1500 rounds of 20 ms, about 30 s at most.
  for (int i = 0; i < 1500 && !found; ++i) {
    found = std::regex_search(server_->stderr_text(), heading);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found) << server_->stderr_text();
}

// Without "stream" the answer is one JSON object, with the text under `message` and not `delta`.
// No token limit is sent, so the finish reason is "stop".
TEST_F(StandinReplies, WholeChatReplyAndErrors) {
  server_->script(json::array({{{"reply", "A whole reply."}}}));
  auto r = post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const json whole = json::parse(r->body);
  EXPECT_EQ(whole["choices"][0]["message"]["content"], "A whole reply.");
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "stop");
  for (const char* key : {"id", "created", "system_fingerprint", "timings", "usage", "model"}) {
    EXPECT_TRUE(whole.contains(key)) << key;
  }

  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string error_type;
  };
  // Each error repeats its HTTP status as a number in `code`. A chat body cut off in the middle
  // counts as a server error, 500, and not as a 400.
  const Case cases[] = {
      {"malformed chat", "/v1/chat/completions", "{\"messages\":", 500, "server_error"},
      {"no embeddings here", "/v1/embeddings", R"({"input":"x"})", 501, "not_supported_error"},
      {"unknown path", "/v1/nothing", "{}", 404, "not_found_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = post(c.path, c.body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, c.status);
    const json err = json::parse(e->body)["error"];
    EXPECT_EQ(err["type"], c.error_type);
    EXPECT_EQ(err["code"], c.status);
  }
}

TEST_F(StandinReplies, RecordsEveryRequestBody) {
  // Requests of earlier tests are on record too; without this the count of one below would depend
  // on the order of the tests.
  server_->clear_record();
  server_->script(json::array({{{"reply", "ok"}}}));
  const std::string body = R"({"messages":[{"role":"user","content":"first"}],"stream":true,"temperature":0})";
  ASSERT_TRUE(post("/v1/chat/completions", body));
  const auto bodies = server_->bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Compared as parsed JSON, so spacing and key order do not matter here.
  EXPECT_EQ(bodies[0], json::parse(body));
}

// A server of its own: the embedding server, first while it loads.
TEST(StandinLoading, EveryEndpointAnswers503WhileLoadingThenEmbeddingsInOrder) {
  // Declared before the server, so it is destroyed after it and the model file stays in place
  // while the process runs.
  testing::TempDir dir;
  testing::write_file(dir.path() / "model.bin", "x");
  auto port = pick_free_port();
  ASSERT_TRUE(port);
  ::setenv("LLAMA_STANDIN_LOAD_MS", "5000", 1);  // long enough for the three requests below
  ::setenv("LLAMA_STANDIN_EMBED_DIM", "4", 1);
  // The two variables are set only around this call: this child inherits them, and processes
  // started later do not.
  auto server =
      spawn_llama_server(std::string(TESSIVA_STANDIN_DIR) + "/llama-server",
                         {"-m", (dir.path() / "model.bin").string(), "--embedding", "--host", "127.0.0.1", "--port",
                          std::to_string(*port), "-c", "2048", "-b", "2048", "-ub", "2048", "--pooling", "mean"});
  ::unsetenv("LLAMA_STANDIN_LOAD_MS");
  ::unsetenv("LLAMA_STANDIN_EMBED_DIM");
  ASSERT_TRUE(server) << server.error().text();

  httplib::Client c("127.0.0.1", *port);
  auto health = c.Get("/health");
  // Any HTTP answer ends the wait, a 503 included; only a failed connection is tried again, for
  // about 30 s of pauses.
  for (int i = 0; i < 3000 && !health; ++i) {  // until the port is open
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    health = c.Get("/health");
  }
  // Compared as text below, so key order and spacing count as well.
  const std::string loading = R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, loading);
  for (const char* path : {"/v1/embeddings", "/v1/chat/completions"}) {
    SCOPED_TRACE(path);
    auto r = c.Post(path, R"({"input":"x"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, loading);
  }

  // The requests after this need the loading to be over; before that they would get the 503 again.
  ASSERT_TRUE(wait_healthy(*port, 20, &server->process));
  auto emb = c.Post("/v1/embeddings", R"({"input":["a","b"]})", "application/json");
  ASSERT_TRUE(emb);
  ASSERT_EQ(emb->status, 200);
  // Here "data" comes last, out of alphabetical order, unlike the sorted keys of a streamed chat
  // frame.
  EXPECT_EQ(key_order(emb->body), (std::vector<std::string>{"model", "object", "usage", "data"}));
  auto bad = c.Post("/v1/embeddings", "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
}

}  // namespace
}  // namespace tessiva::app
