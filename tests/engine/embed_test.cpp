// The embeddings client against a small scripted server on 127.0.0.1.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/engine/embed.h"
#include "app/base/http_client.h"

namespace tessiva::app {
namespace {

// Answers every input with [len, 1]; a batch (list input) is refused with 500
// when fail_batches is set, and a single input equal to fail_single gets 500.
// With batch_tokens set, a request holding an input of more tokens than that is
// refused whole as the real server does; a token here is one byte, as a
// vocabulary of byte pieces counts it.
class FakeServer {
 public:
  // The checks run in a fixed order: the batch refusal, the token limit, the single-text refusal,
  // then the answer. The port is bound before the thread starts, so url() is valid as soon as the
  // constructor returns.
  FakeServer() {
    srv_.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body);
      // Handlers run on the server's own threads while the test reads through bodies(), hence the
      // lock. The body is stored before any check, so refused requests are counted too.
      std::lock_guard lock(mu_);
      bodies_.push_back(body);
      const auto& in = body["input"];
      // The comma with void() gives the expression type void, which lets a handler without a
      // return value set the status and leave in one statement. No body is set, so the client sees
      // the status alone.
      if (in.is_array() && fail_batches) return res.status = 500, void();
      if (batch_tokens > 0) {
        // A single string is wrapped in a list of one, so both request shapes pass through the
        // same check. One input over the limit refuses the whole request, its short neighbours
        // included.
        for (const auto& s : in.is_array() ? in : nlohmann::json::array({in})) {
          const size_t tokens = s.get<std::string>().size();
          if (tokens <= batch_tokens) continue;
          res.status = 500;
          const std::string message = "input (" + std::to_string(tokens) +
                                      " tokens) is too large to process. increase the physical batch size "
                                      "(current batch size: " +
                                      std::to_string(batch_tokens) + ")";
          res.set_content(
              nlohmann::json{{"error", {{"code", 500}, {"message", message}, {"type", "server_error"}}}}.dump(),
              "application/json");
          return;
        }
      }
      // The comparison is with the complete input as sent, so a test must include the prefix in
      // fail_single.
      if (in.is_string() && in.get<std::string>() == fail_single) {
        res.status = fail_status;
        res.set_content(fail_body, "application/json");
        return;
      }
      nlohmann::json data = nlohmann::json::array();
      // The first number is the byte length of the input, prefix included, so a test can tell from
      // a vector which text it was made for and how far that text was cut.
      auto add = [&](const std::string& s) { data.push_back({{"embedding", {s.size(), 1}}}); };
      if (in.is_array())
        for (auto& s : in) add(s.get<std::string>());
      else
        add(in.get<std::string>());
      res.set_content(nlohmann::json{{"data", data}}.dump(), "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeServer() {
    // stop makes the listening call return, and only then can join finish. Without the join,
    // destroying a running std::thread would end the test program.
    srv_.stop();
    th_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<nlohmann::json> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // These switches are plain fields read by the handler, so they are to be set before the first
  // request is sent.
  bool fail_batches = false;
  size_t batch_tokens = 0;
  std::string fail_single;
  int fail_status = 500;
  std::string fail_body;  // the body of the single-text refusal

 private:
  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<nlohmann::json> bodies_;
};

TEST(EmbedBatching, CutsByCountAndBytes) {
  struct Case {
    const char* name;
    std::vector<size_t> lens;
    // Each pair is the index of a chunk's first text and the number of texts in it: {32, 1} is one
    // text starting at index 32.
    std::vector<std::pair<size_t, size_t>> want;
  };
  // A chunk closes at 32 texts or 4096 bytes, whichever comes first: 4000 + 96 is exactly 4096 and
  // stays together, 4000 + 97 does not. A text that is over the limit by itself still gets a chunk
  // of its own and is not dropped.
  std::vector<Case> cases{
      {"exactly 4096 bytes fit", {4000, 96}, {{0, 2}}},
      {"one byte over splits", {4000, 97}, {{0, 1}, {1, 1}}},
      {"33 one-byte texts", std::vector<size_t>(33, 1), {{0, 32}, {32, 1}}},
      {"64 one-byte texts", std::vector<size_t>(64, 1), {{0, 32}, {32, 32}}},
      {"long first text alone", {5000, 10}, {{0, 1}, {1, 1}}},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (size_t n : c.lens) texts.emplace_back(n, 'a');
    EXPECT_EQ(batch_texts_for_embedding(texts), c.want);
  }
}

TEST(EmbedCut, NeverSplitsACharacter) {
  std::string ascii(6000, 'a');
  EXPECT_EQ(cut_utf8(ascii, 5800).size(), 5800u);
  // The sign takes the three bytes at 5799 to 5801. A cut at 5800 would keep only its first byte,
  // so the cut moves back to 5799.
  std::string mixed = std::string(5799, 'a') + "\xE2\x82\xAC" + "tail";  // euro sign over the mark
  EXPECT_EQ(cut_utf8(mixed, 5800), std::string(5799, 'a'));
  EXPECT_EQ(cut_utf8("short", 5800), "short");
}

TEST(EmbedClient, PrefixesAndSingleTextsCutLikeTheBatches) {
  FakeServer fake;
  HttpClient http;
  // A long transcript: the single path sends what the batches send, cut at
  // the same character boundary.
  const std::string big = std::string(5799, 'x') + "\xC3\xA9" + std::string(400, 'y');
  ASSERT_TRUE(embed_text(http, fake.url(), big));
  AppState st;
  st.http = std::make_shared<HttpClient>();
  ASSERT_TRUE(embed_document(st, fake.url(), big));
  ASSERT_TRUE(embed_query(st, fake.url(), "  cats  "));
  ASSERT_TRUE(embed_query(st, fake.url(), std::string(6000, 'q')));
  ASSERT_TRUE(embed_text_batch(http, fake.url(), {big}));
  // Each call above waits for its answer before the next one starts, so the bodies stand in call
  // order and can be checked by index.
  auto b = fake.bodies();
  ASSERT_EQ(b.size(), 5u);
  const std::string cut = "search_document: " + std::string(5799, 'x');
  EXPECT_EQ(b[0], (nlohmann::json{{"input", cut}}));
  EXPECT_EQ(b[1], (nlohmann::json{{"input", cut}}));
  // Three spaces follow the colon: one belongs to the prefix and two to the query, which is sent
  // untrimmed.
  EXPECT_EQ(b[2], (nlohmann::json{{"input", "search_query:   cats  "}}));
  // The limit of 5800 applies to the text before the prefix is added, so this input is 14 + 5800
  // bytes long.
  EXPECT_EQ(b[3], (nlohmann::json{{"input", "search_query: " + std::string(5800, 'q')}}));
  // A batch of one is still sent as a list, not as a bare string.
  EXPECT_EQ(b[4], (nlohmann::json{{"input", nlohmann::json::array({cut})}}));
}

TEST(EmbedClient, BatchSendsCutPrefixedTextsInRequestsOfAtMost32) {
  FakeServer fake;
  HttpClient http;
  std::vector<std::string> texts(34, "a");
  texts[0] = std::string(5799, 'b') + "\xC3\xA9";  // 5801 bytes; the cut drops the whole é
  auto got = embed_text_batch(http, fake.url(), texts);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ((*got).size(), 34u);
  auto b = fake.bodies();
  // 5799 bytes + 31 more texts would exceed 4096, so the long one goes alone.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["input"], nlohmann::json::array({"search_document: " + std::string(5799, 'b')}));
  // The 33 short texts left after the long one reach the count limit long before the byte limit,
  // so they go as 32 and 1.
  EXPECT_EQ(b[1]["input"].size(), 32u);
  EXPECT_EQ(b[2]["input"].size(), 1u);
  // 17 is the length of the document prefix, and 5799 is what the cut leaves of the 5801 bytes.
  EXPECT_EQ((*got)[0], (std::vector<float>{float(17 + 5799), 1}));
}

TEST(EmbedClient, RefusedBatchFallsBackToSingleTexts) {
  FakeServer fake;
  fake.fail_batches = true;
  fake.fail_single = "search_document: bad";
  HttpClient http;
  // The call as a whole succeeds although one text failed. Its place stays in the result without a
  // vector, so results keep lining up with the inputs: 20 is 17 + 3 for "one" and 22 is 17 + 5 for
  // "three".
  auto got = embed_text_batch(http, fake.url(), {"one", "bad", "three"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ((*got).size(), 3u);
  EXPECT_EQ((*got)[0], (std::vector<float>{20, 1}));
  EXPECT_FALSE((*got)[1].has_value());
  EXPECT_EQ((*got)[2], (std::vector<float>{22, 1}));
  EXPECT_EQ(fake.bodies().size(), 4u);  // the batch, then one request per text
}

TEST(EmbedClient, RefusalsCarryTheServersOwnMessage) {
  const std::string too_large =
      "input (2251 tokens) is too large to process. increase the physical batch size (current batch size: 2048)";
  // The three-byte sign starts at offset 299, so a limit of 300 bytes would cut into it and only
  // the 299 letters before it are quoted.
  const std::string long_text = std::string(299, 'h') + "\xE2\x82\xAC" + std::string(100, 't');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // The message is taken from the JSON error if there is one, otherwise from the start of the body
  // with surrounding spaces removed. An empty body leaves no colon behind the status.
  const Case cases[] = {
      {"the JSON error message",
       500,
       R"({"error":{"code":500,"message":")" + too_large + R"(","type":"server_error"}})",
       "local AI engine embeddings HTTP 500 Internal Server Error: " + too_large},
      {"no message in the JSON: the body itself",
       503,
       R"({"status":"loading"})",
       R"(local AI engine embeddings HTTP 503 Service Unavailable: {"status":"loading"})"},
      {"a long plain body: its first 300 bytes, whole characters only",
       500,
       long_text,
       "local AI engine embeddings HTTP 500 Internal Server Error: " + std::string(299, 'h')},
      {"an empty body: the status alone", 500, "", "local AI engine embeddings HTTP 500 Internal Server Error"},
      {"an unnamed status", 599, "  odd  ", "local AI engine embeddings HTTP 599 <unknown status code>: odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.fail_single = "search_document: bad";
    fake.fail_status = c.status;
    fake.fail_body = c.body;
    HttpClient http;
    // This call sends its input as given, neither prefixed nor cut, so the prefix is written out
    // here to match fail_single.
    auto r = request_embeddings(http, fake.url(), "search_document: bad");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(EmbedClient, TextWithTooManyTokensIsEmbeddedByItsOpening) {
  // The byte cut does not bound the tokens: the server refuses a text over its
  // batch, and the text is sent again cut to half until it fits.
  const std::string prefix = "search_document: ";
  struct Case {
    const char* name;
    size_t batch_tokens;
    std::string text;
    std::vector<size_t> want_sent;  // bytes of text after the prefix, per request
    std::string want_error;         // empty: a vector of the last text sent
  };
  // The reported refusal is that of the last try, not the first: 379 is 17 bytes of prefix and the
  // final 362 bytes of text.
  const std::string too_large_at_10 =
      "local AI engine embeddings HTTP 500 Internal Server Error: input (379 tokens) is too large to process. "
      "increase the physical batch size (current batch size: 10)";
  // With a limit of 2048, 17 + 2900 is still too much and 17 + 1450 fits, so three requests are
  // sent. In the split-character case half of 5800 falls inside the two-byte character, so 2899
  // bytes are sent, and half of that rounds down to 1449.
  const Case cases[] = {
      {"a text that fits is sent once", 2048, std::string(1000, 'a'), {1000}, ""},
      {"a long transcript is cut until it fits", 2048, std::string(12000, 'w'), {5800, 2900, 1450}, ""},
      {"a cut never splits a character", 2048, std::string(2899, 'x') + "\xC3\xA9" + std::string(3000, 'y'),
       {5800, 2899, 1449}, ""},
      {"a server that takes almost nothing: four shorter tries, then its refusal", 10, std::string(5800, 'z'),
       {5800, 2900, 1450, 725, 362}, too_large_at_10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.batch_tokens = c.batch_tokens;
    HttpClient http;
    auto r = embed_text(http, fake.url(), c.text);
    std::vector<size_t> sent;
    for (const auto& b : fake.bodies()) {
      const std::string input = b["input"].get<std::string>();
      // Finding the prefix at position 0 means the input starts with it; shortened retries must
      // carry it too.
      ASSERT_EQ(input.rfind(prefix, 0), 0u);
      // Each try must be an unchanged opening of the original text, since only the end may be cut
      // away.
      EXPECT_EQ(input.substr(prefix.size()), c.text.substr(0, input.size() - prefix.size()));
      sent.push_back(input.size() - prefix.size());
    }
    EXPECT_EQ(sent, c.want_sent);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, (std::vector<float>{float(prefix.size() + c.want_sent.back()), 1}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want_error);
    }
  }
}

TEST(EmbedClient, RefusedBatchWithALongTextStillGivesItAVector) {
  FakeServer fake;
  fake.batch_tokens = 2048;
  HttpClient http;
  auto got = embed_text_batch(http, fake.url(), {std::string(5000, 'l'), "short"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ((*got).size(), 2u);
  // The long text is halved twice: 17 + 2500 is still over 2048, 17 + 1250 is not.
  EXPECT_EQ((*got)[0], (std::vector<float>{float(17 + 1250), 1}));
  EXPECT_EQ((*got)[1], (std::vector<float>{float(17 + 5), 1}));
}

TEST(EmbedClient, OtherRefusalsAreNotRetried) {
  FakeServer fake;
  // Status and error type are the same as in the refusal for too many tokens, and only the message
  // differs, so the retry has to depend on the message. A shortened second try would no longer
  // equal fail_single and would succeed, which the checks below would catch.
  fake.fail_single = "search_document: " + std::string(3000, 'q');
  fake.fail_body = R"({"error":{"code":500,"message":"the model crashed","type":"server_error"}})";
  HttpClient http;
  auto r = embed_text(http, fake.url(), std::string(3000, 'q'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local AI engine embeddings HTTP 500 Internal Server Error: the model crashed");
  EXPECT_EQ(fake.bodies().size(), 1u);
}

TEST(EmbedClient, SingleTextErrors) {
  FakeServer fake;
  fake.fail_single = "search_document: bad";
  HttpClient http;
  auto r = embed_text(http, fake.url(), "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local AI engine embeddings HTTP 500 Internal Server Error");
  // Nothing is expected to listen on this port, so no HTTP answer arrives at all. Only the start
  // of the error is compared, because the rest comes from the failed connection.
  auto refused = embed_text(http, "http://127.0.0.1:1", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("local AI engine embeddings request failed: ", 0), 0u);
}

}  // namespace
}  // namespace tessiva::app
