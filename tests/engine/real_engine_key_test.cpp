// The real llama-server, when it has been built (./run builds it into
// build/app/engine/), refuses a request without the start's key and takes a
// text of more tokens than one batch by its opening. Skipped with a message
// when the program or a model for it is not at hand.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/http_client.h"
#include "app/engine/embed.h"
#include "app/engine/engine.h"
#include "app/engine/engine_http.h"
#include "app/engine/server.h"

namespace tessiva::app {
namespace {

namespace fs = std::filesystem;

// TESSIVA_REAL_LLAMA_SERVER, else the program ./run placed beside the build.
fs::path real_llama_server() {
  if (const char* p = std::getenv("TESSIVA_REAL_LLAMA_SERVER"); p && *p) return p;
  return fs::path(TESSIVA_BINARY).parent_path() / "app" / "engine" / "llama-server";
}

// One real embedding server with a fresh key; the test is skipped when the
// program or a model for it is not at hand.
class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path exe = real_llama_server();
    const char* model = std::getenv("TESSIVA_REAL_LLAMA_MODEL");
    if (!fs::is_regular_file(exe))
      GTEST_SKIP() << "the real llama-server is not built (" << exe.string()
                   << "; ./run or scripts/build-engine.sh builds it, TESSIVA_REAL_LLAMA_SERVER names another)";
    if (!model || !fs::is_regular_file(model))
      GTEST_SKIP() << "no model for the real llama-server: set TESSIVA_REAL_LLAMA_MODEL to a GGUF file";
    auto port = pick_free_port();
    ASSERT_TRUE(port.ok()) << port.error().text();
    key_ = new_engine_api_key();
    auto server = spawn_llama_server(exe.string(), embed_server_args(model, *port, ServerExtras{1, key_}));
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_.emplace(std::move(*server));
    auto healthy = wait_healthy(*port, 120, &server_->process);
    ASSERT_TRUE(healthy.ok()) << healthy.error().text() << " - " << describe_start_failure(*server_->tail);
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override { forget_engine_key(base_); }

  std::string key_;
  std::string base_;
  std::optional<SpawnedServer> server_;
};

TEST_F(RealEngine, RefusesARequestWithoutTheKey) {
  HttpClient http;
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/v1/embeddings";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = R"({"input":"search_document: a red house"})";
  auto refused = http.send(req);
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(engine_error_message(refused->body), "Invalid API Key");

  remember_engine_key(base_, key_);
  add_engine_key(req);
  auto served = http.send(req);
  ASSERT_TRUE(served.ok()) << served.error().text();
  EXPECT_EQ(served->status, 200) << served->body;
}

TEST_F(RealEngine, TextOfMoreTokensThanABatchGetsTheVectorOfItsOpening) {
  remember_engine_key(base_, key_);
  // Single digits between blanks: within the byte cut, but more than 2048
  // tokens for any vocabulary.
  std::string digits;
  for (int i = 0; digits.size() < EMBED_TEXT_MAX_BYTES; ++i) digits += std::to_string(i % 10) + " ";
  HttpClient http;
  auto whole = request_embeddings(http, base_, std::string(SEARCH_DOCUMENT_PREFIX) +
                                                   std::string(cut_utf8(digits, EMBED_TEXT_MAX_BYTES)));
  ASSERT_FALSE(whole) << "the server took the whole text; this check needs a text it refuses";
  EXPECT_NE(whole.error().text().find("too large to process"), std::string::npos) << whole.error().text();
  auto opening = embed_text(http, base_, digits);
  ASSERT_TRUE(opening) << opening.error().text();
  EXPECT_FALSE(opening->empty());
}

}  // namespace
}  // namespace tessiva::app
