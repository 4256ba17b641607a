// The streamed chat exchange against the llama-server stand-in: replies cut
// anywhere, junk, missing [DONE], error statuses, dropped connections, silence
// with cancellation and time limits, oversized and invalid replies; and the
// vision request with its log lines and recorded body.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <future>
#include <thread>

#include "app/engine/engine.h"
#include "app/enrich/model_image.h"
#include "app/enrich/vision.h"
#include "support/vision_standin.h"
#include "support/media.h"

namespace tessiva::app {
namespace {

using testing::json;

// Drives the streamed chat client against one scripted server that the whole suite shares. A test
// hands the server its rules, sends a request directly or through the vision call, and then
// compares the returned text or error with what the server was told to do. Side effects are
// checked too: pieces forwarded to the event recorder, request bodies the server recorded, and
// lines in the application log. The server and its directory live as long as the suite, while log
// directory, HTTP client, recorder and cancel flag are new for each test. Rules must be set before
// the request they are meant for.
class VisionStream : public ::testing::Test {
 protected:
  // The directory comes first because the server is given its path; teardown goes the other way,
  // so the server is gone before its directory.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    server_ = new testing::VisionServer(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a dead server gives one
    // clear failure instead of many odd ones.
    ASSERT_TRUE(server_->healthy());
    // The log goes to this test's own directory, so vision_log_lines() can expect exact line
    // counts.
    applog::init(log_dir_.path() / "tessiva.log");
    server_->clear_record();
  }

  // The body of a chat request (no image: the stand-in does not look at it).
  static std::string ask(const std::string& prompt) {
    return json{{"messages", json::array({{{"role", "user"}, {"content", prompt}}})}, {"stream", true}}.dump();
  }
  // The fixture's sink carries cancel_, so once a test has set that flag this helper no longer
  // suits an ordinary reply.
  Result<std::string> stream(const std::string& prompt, std::optional<std::chrono::milliseconds> limit = {}) {
    return stream_chat_completion(ask(prompt), server_->url(), http_, &sink_, limit);
  }
  // The application log's "vision: " lines (the server's own lines come as "llama: ").
  std::vector<std::string> vision_log_lines() {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(log_dir_.path() / "tessiva.log"));
    for (std::string line; std::getline(in, line);) {
      // Drops everything up to and including the first "] ", so that only the message is compared;
      // a later "] " inside the message stays.
      line = line.substr(line.find("] ") + 2);
      if (line.starts_with("vision: ")) out.push_back(line);
    }
    return out;
  }

  static testing::TempDir* dir_;
  static testing::VisionServer* server_;
  testing::TempDir log_dir_;
  HttpClient http_;
  testing::EventRecorder events_;
  CancelFlag cancel_ = new_cancel_flag();
  // Must stay declared after events_ and cancel_: members are initialised in declaration order,
  // and this initialiser uses both.
  EnrichSink sink_{events_.app(), "00000000000000aa", cancel_};
};

testing::TempDir* VisionStream::dir_ = nullptr;
testing::VisionServer* VisionStream::server_ = nullptr;

TEST_F(VisionStream, RepliesReadWholeHoweverTheyAreCut) {
  const std::string reply = "TEXT: OUVERT\nDESCRIPTION: Un café ☕ au soleil.";
  struct Case {
    const char* name;
    json rule;
  };
  // The same reply is expected from each rule, whatever the size of the writes. The junk rule
  // mixes comments, other fields, broken JSON, an empty choices list, null content and a bare
  // number, none of which may add text or end the stream.
  const Case cases[] = {
      {"one frame per write", {{"reply", reply}}},
      {"writes of 7 bytes, lines cut mid-way", {{"reply", reply}, {"write_bytes", 7}, {"pause_ms", 1}}},
      {"one byte at a time, characters cut", {{"reply", reply}, {"write_bytes", 1}}},
      {"junk lines ignored",
       {{"reply", reply},
        {"junk",
         {": keep-alive", "event: message", "data: {\"choices\":[", "data: {\"choices\":[]}",
          "data:", "data: {\"choices\":[{\"delta\":{\"content\":null}}]}", "data: 42", "id: 7", ""}}}},
      {"no [DONE]", {{"reply", reply}, {"done", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script(json::array({c.rule}));
    // A recorder per case keeps the pieces of one reply from being joined to those of the case
    // before.
    testing::EventRecorder events;
    const EnrichSink sink{events.app(), "00000000000000aa", cancel_};
    auto r = stream_chat_completion(ask("describe"), server_->url(), http_, &sink);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, reply);
    // Every word's piece, in order, exactly as sent.
    std::string joined;
    for (const auto& d : events.deltas()) joined += d;
    EXPECT_EQ(joined, reply);
    // The first piece stops after the first space even when the bytes arrive singly, so pieces
    // follow the frames and not the network writes.
    EXPECT_EQ(events.deltas().front(), "TEXT: ");
  }
}

TEST_F(VisionStream, RawBodiesInvalidBytesAndUnterminatedLines) {
  // The bytes c3 a9 are a valid "é", while ff can occur nowhere in UTF-8. Only the bad byte may be
  // replaced, by ef bf bd, and the "!" after it must survive.
  const std::string invalid = "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xc3\xa9 \xff!\"}}]}\n\n";
  struct Case {
    const char* name;
    std::string body;
    size_t write_bytes;
    std::string want;
  };
  // In the unterminated case the second frame is complete JSON but has no line end, so its text is
  // dropped and the call still succeeds with "kept ".
  const Case cases[] = {
      {"invalid byte becomes U+FFFD", invalid + "data: [DONE]\n\n", 0, "café \xef\xbf\xbd!"},
      {"valid character cut between writes", invalid + "data: [DONE]\n\n", 37, "café \xef\xbf\xbd!"},
      {"unterminated last line lost",
       testing::delta_frame("kept ") + "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}", 5, "kept "},
      {"two lines in one write", testing::delta_frame("a ") + testing::delta_frame("b"), 0, "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script(
        json::array({{{"raw_file", server_->raw_file("raw.sse", c.body)}, {"write_bytes", c.write_bytes}}}));
    auto r = stream("x");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(VisionStream, FailuresAndTheirTexts) {
  // These are well-formed frames, so nothing but their size can fail the read: 10 MiB is 10485760
  // bytes against the cap of 4194304 in the expected text.
  std::string huge;
  while (huge.size() < (10u << 20)) huge += testing::delta_frame(std::string(1000, 'x'));
  struct Case {
    const char* name;
    json rule;
    // Holds the whole message when exact is true, and only its start when the rest is left open,
    // as for a dropped connection.
    std::string want_prefix;
    bool exact;
  };
  // Blank pieces count as no answer at all: "", " " and a tab with a line end together give the
  // empty response error. A dropped connection is an error even though part of the reply may
  // already have arrived.
  const Case cases[] = {
      {"status 503", {{"status", 503}}, "local AI engine HTTP 503 Service Unavailable: scripted failure", true},
      {"unknown status", {{"status", 599}}, "local AI engine HTTP 599 <unknown status code>: scripted failure", true},
      {"the server's own message",
       {{"status", 400},
        {"message", "the request exceeds the available context size, try increasing it"}},
       "local AI engine HTTP 400 Bad Request: the request exceeds the available context size, try increasing it",
       true},
      {"only blank deltas", {{"pieces", {"", " ", "\t\n"}}}, "local AI engine returned an empty response", true},
      {"not JSON at all",
       {{"raw_file", server_->raw_file("bad.sse", "data: <html>oops</html>\n\nnot even a data line\n")}},
       "local AI engine returned an empty response",
       true},
      {"connection dropped mid-stream",
       {{"reply", "one two three"}, {"drop_after_bytes", 300}},
       "local AI engine stream failed: ",
       false},
      {"reply of 10 MB",
       {{"raw_file", server_->raw_file("huge.sse", huge)}},
       "local AI engine stream failed: response body larger than 4194304 bytes",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script(json::array({c.rule}));
    auto r = stream("x");
    ASSERT_FALSE(r);
    if (c.exact) {
      EXPECT_EQ(r.error().text(), c.want_prefix);
    } else {
      EXPECT_TRUE(r.error().text().starts_with(c.want_prefix)) << r.error().text();
    }
  }

  server_->script(json::array());
  // The extra path makes the server itself answer 404, so this error carries the server's own
  // message rather than a scripted one.
  auto missing = stream_chat_completion(ask("x"), server_->url() + "/nowhere", http_, &sink_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "local AI engine HTTP 404 Not Found: File Not Found");

  // The discard port: nobody listens there, and no other test can take it
  // the way it could take a port that was free a moment ago.
  auto refused = stream_chat_completion(ask("x"), "http://127.0.0.1:9", http_, &sink_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("local AI engine request failed: ")) << refused.error().text();
  // Leaving out the first letter accepts both "Connect" and "connect".
  EXPECT_NE(refused.error().text().find("onnect"), std::string::npos) << refused.error().text();
}

TEST_F(VisionStream, CancelWhileTheServerIsSilent) {
  struct Case {
    const char* name;
    json rule;
  };
  // One silence falls inside the body and the other before any response head, because the client
  // waits in a different phase in each. Both last 30 s, longer than the 20 s allowed below, so
  // waiting them out fails the test.
  const Case cases[] = {
      {"silent after the role chunk", {{"reply", "never sent"}, {"silent_after_bytes", 100}, {"silent_ms", 30000}}},
      {"silent before the head", {{"reply", "never sent"}, {"head_delay_ms", 30000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script(json::array({c.rule}));
    // A flag stays set once stored, so each case needs its own.
    CancelFlag flag = new_cancel_flag();
    const EnrichSink sink{events_.app(), "00000000000000aa", flag};
    // Counted before the request starts; otherwise a fast request could already be included and
    // the loop below would wait for another.
    const size_t asked = server_->bodies().size();
    // The launch policy forces a separate thread, since a deferred call would run only at get(),
    // after the flag is set. The end time is taken on that thread, right after the call returns.
    auto pending = std::async(std::launch::async, [&] {
      auto r = stream_chat_completion(ask("x"), server_->url(), http_, &sink);
      return std::make_pair(std::move(r), std::chrono::steady_clock::now());
    });
    // The server has the request: from here on it is silent.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The 60 s deadline only keeps the test from hanging here; the checks after get() decide the
    // result.
    while (server_->bodies().size() == asked && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto set_at = std::chrono::steady_clock::now();
    flag->store(true);
    auto [r, ended_at] = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cancelled by operator");
    EXPECT_LT(ended_at - set_at, std::chrono::seconds(20)) << "the cancel waited for the silence to end";
  }

  // Without a sink nothing is forwarded and no flag can stop the request.
  server_->script(json::array({{{"reply", "still here"}, {"pause_ms", 5}}}));
  // Setting the flag that sink_ carries shows that a request with a null sink does not look at it.
  cancel_->store(true);
  const size_t before = events_.count();
  auto r = stream_chat_completion(ask("x"), server_->url(), http_, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "still here");
  EXPECT_EQ(events_.count(), before);
}

TEST_F(VisionStream, TimeLimitCoversTheWholeExchange) {
  // The 5 s limit runs out well within the 30 s silence. The error says "stream failed" here
  // because the head has arrived, and "request failed" in the second half, where it has not.
  server_->script(json::array({{{"reply", "late"}, {"silent_after_bytes", 100}, {"silent_ms", 30000}}}));
  auto during = stream("x", std::chrono::seconds(5));
  ASSERT_FALSE(during);
  EXPECT_TRUE(during.error().text().starts_with("local AI engine stream failed: ")) << during.error().text();

  server_->script(json::array({{{"reply", "late"}, {"head_delay_ms", 30000}}}));
  auto before_head = stream("x", std::chrono::seconds(5));
  ASSERT_FALSE(before_head);
  EXPECT_TRUE(before_head.error().text().starts_with("local AI engine request failed: ")) << before_head.error().text();
}

TEST_F(VisionStream, AskVisionModelSendsTheBodyAndSplitsTheAnswer) {
  // The match text picks the rule by what the prompt contains, so the photo request gets the reply
  // and the scene request gets the 503.
  server_->script(json::array(
      {{{"match", "personal media library"}, {"reply", "  TEXT: none\nDESCRIPTION: A red bus on a street.\n"}},
       {{"match", "labelling one frame"}, {"status", 503}}}));
  // 1500 bytes are logged as 1 KB because the division by 1024 rounds down; the 2048 bytes of the
  // second request give exactly 2.
  const std::string jpeg(1500, '\xab');
  auto photo = ask_vision_model(jpeg, VisionDetail::Full, std::string("  Our trip "), &sink_, VisionServer{server_->url()},
                                http_);
  ASSERT_TRUE(photo) << photo.error().text();
  // A text section reading "none" comes back as no text, not as the word itself.
  EXPECT_EQ(*photo, (CaptionSections{"A red bus on a street.", std::nullopt}));

  auto frame =
      ask_vision_model(std::string(2048, 'x'), VisionDetail::Scene, std::nullopt, &sink_, VisionServer{server_->url()},
                       http_);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "local AI engine HTTP 503 Service Unavailable: scripted failure");

  // The body on the wire is exactly the one built for the request.
  const auto bodies = server_->bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The expected body is built with "Our trip" although the call was given spaces around it, so
  // the context must be trimmed before it is sent.
  EXPECT_EQ(bodies[0], json::parse(vision_request_body(jpeg, VisionDetail::Full, std::string("Our trip"), false)));
  EXPECT_EQ(bodies[0]["messages"][0]["content"][1]["text"],
            std::string(PHOTO_PROMPT) + std::string(CONTEXT_SUFFIX) + "Our trip");
  EXPECT_EQ(bodies[1]["max_tokens"], 110);

  const auto lines = vision_log_lines();
  // Two requests with two lines each: one when sent, one when it ends, whether it succeeded or
  // failed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "vision: request sent (1 KB jpeg, detail Full)");
  EXPECT_TRUE(lines[1].starts_with("vision: replied after 0.")) << lines[1];
  // The 49 are 2 spaces, 10 characters, a line end, 35 characters and a last line end.
  EXPECT_TRUE(lines[1].ends_with("s, 49 chars")) << lines[1];  // counted before trimming
  EXPECT_EQ(lines[2], "vision: request sent (2 KB jpeg, detail Scene)");
  EXPECT_TRUE(lines[3].starts_with("vision: FAILED after 0.")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("s - local AI engine HTTP 503 Service Unavailable: scripted failure")) << lines[3];
}

TEST_F(VisionStream, APhotoGoesAtMostAtTheSizeTheTierAllows) {
  const std::string path = log_dir_ / "big.png";
  testing::run_tool({"convert", "-size", "1600x1200", "gradient:red-blue", path});
  server_->script(json::array({{{"reply", "DESCRIPTION: a gradient"}}}));
  for (const bool on_cpu : {false, true}) {
    SCOPED_TRACE(on_cpu ? "cpu" : "graphics card");
    // The count of one body below holds only if the previous pass's request is forgotten.
    server_->clear_record();
    auto jpeg = load_image_for_model(path, on_cpu);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    auto r = ask_vision_model(*jpeg, VisionDetail::Full, std::nullopt, &sink_, VisionServer{server_->url(), on_cpu},
                              http_);
    ASSERT_TRUE(r) << r.error().text();
    const auto bodies = server_->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["messages"][0]["content"][0]["image_url"]["url"],
              "data:image/jpeg;base64," + base64_encode(*jpeg));
    EXPECT_EQ(bodies[0]["max_tokens"], on_cpu ? 160 : 300);
    // libvips reads from the caller's memory without copying it, so the JPEG must stay alive until
    // the image is released.
    VipsImage* sent = vips_image_new_from_buffer(jpeg->data(), jpeg->size(), "", nullptr);
    ASSERT_NE(sent, nullptr);
    // The 4:3 source keeps its shape: 1600x1200 scaled by 0.64 is 1024x768, and by 0.4 it is
    // 640x480.
    EXPECT_EQ(sent->Xsize, on_cpu ? 640 : 1024);
    EXPECT_EQ(sent->Ysize, on_cpu ? 480 : 768);
    g_object_unref(sent);
  }
}

}  // namespace
}  // namespace tessiva::app
