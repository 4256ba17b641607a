// Vision requests without a server: the prompts, the exact request bodies, and
// reading a streamed answer across chunk boundaries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/enrich/vision.h"

namespace tessiva::app {
namespace {

using json = nlohmann::json;

// The sizes are bytes and pin the wording: a prompt edited by even one character usually shows up
// here, and the numbers must then be changed along with it.
TEST(VisionPrompts, ExactLengthsAndShape) {
  EXPECT_EQ(PHOTO_PROMPT.size(), 967u);
  EXPECT_EQ(FRAME_PROMPT.size(), 628u);
  EXPECT_EQ(CONTEXT_SUFFIX.size(), 106u);
  EXPECT_EQ(TIMELINE_PROMPT.size(), 740u);
  for (std::string_view p : {PHOTO_PROMPT, FRAME_PROMPT, TIMELINE_PROMPT}) {
    // Text is appended to the prompts with its own blank line in front, so a line feed at the end
    // of a prompt would add an extra empty line to the request.
    EXPECT_NE(p.back(), '\n');
  }
  EXPECT_EQ(std::count(PHOTO_PROMPT.begin(), PHOTO_PROMPT.end(), '\n'), 2);
  EXPECT_EQ(std::count(TIMELINE_PROMPT.begin(), TIMELINE_PROMPT.end(), '\n'), 8);
  EXPECT_TRUE(CONTEXT_SUFFIX.starts_with("\n\nThe person who took this photo adds context"));
  // The trailing space belongs to the suffix: the user's context is joined on directly behind it.
  EXPECT_TRUE(CONTEXT_SUFFIX.ends_with("correct what you see: "));
}

// The context is trimmed before it is judged. "  None " becomes "None" and " \n" becomes empty,
// and both leave the prompt as it is, without the suffix. A real context is added in its trimmed
// form.
TEST(VisionPrompts, ContextIsAddedOnlyWhenItSaysSomething) {
  struct Case {
    const char* name;
    VisionDetail detail;
    std::optional<std::string> context;
    std::string want;
  };
  const Case cases[] = {
      {"photo, no context", VisionDetail::Full, std::nullopt, std::string(PHOTO_PROMPT)},
      {"frame, no context", VisionDetail::Scene, std::nullopt, std::string(FRAME_PROMPT)},
      {"None is no context", VisionDetail::Full, "  None ", std::string(PHOTO_PROMPT)},
      {"blank is no context", VisionDetail::Scene, " \n", std::string(FRAME_PROMPT)},
      {"context trimmed and added", VisionDetail::Full, "  Grandma's 90th birthday\n",
       std::string(PHOTO_PROMPT) + std::string(CONTEXT_SUFFIX) + "Grandma's 90th birthday"},
      {"frames take context too", VisionDetail::Scene, "Lisbon",
       std::string(FRAME_PROMPT) + std::string(CONTEXT_SUFFIX) + "Lisbon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vision_prompt(c.detail, c.context), c.want);
  }
}

TEST(VisionRequestBody, GoldenBodyAndTokenLimits) {
  // Every byte value, so the Base64 alphabet and padding are all exercised.
  std::string jpeg;
  // 256 bytes are 85 groups of three and one byte over, so the encoded text ends in two padding
  // signs.
  for (int i = 0; i < 256; ++i) jpeg.push_back(static_cast<char>(i));
  const std::string body = vision_request_body(jpeg, VisionDetail::Full, "None", false);
  // Keys stand in alphabetical order because nlohmann's json sorts them when it writes an object.
  // The prompt is put in through dump(), which brings its own quotes and escapes, so the raw text
  // around it has none. The image part comes before the text part.
  const std::string want =
      R"({"frequency_penalty":0.25,"max_tokens":300,"messages":[{"content":[{"image_url":{"url":"data:image/jpeg;base64,)" +
      base64_encode(jpeg) + R"("},"type":"image_url"},{"text":)" + json(std::string(PHOTO_PROMPT)).dump() +
      R"(,"type":"text"}],"role":"user"}],"repeat_last_n":128,"repeat_penalty":1.12,"stream":true,"temperature":0})";
  EXPECT_EQ(body, want);

  struct Case {
    VisionDetail detail;
    bool on_cpu;
    int64_t want;
  };
  // On the CPU the answer is cut shorter, 300 to 160 tokens for a full description and 110 to 70
  // for a scene, while the time limit checked below doubles from 120 to 240 s.
  const Case cases[] = {{VisionDetail::Full, false, 300},
                        {VisionDetail::Full, true, 160},
                        {VisionDetail::Scene, false, 110},
                        {VisionDetail::Scene, true, 70}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.detail)) + (c.on_cpu ? " cpu" : " gpu"));
    const json j = json::parse(vision_request_body("x", c.detail, std::nullopt, c.on_cpu));
    EXPECT_EQ(j["max_tokens"], c.want);
    // Index 1 is the text part; index 0 holds the image.
    EXPECT_EQ(j["messages"][0]["content"][1]["text"], vision_prompt(c.detail, std::nullopt));
  }
  EXPECT_EQ(chat_time_limit(false), std::chrono::seconds(120));
  EXPECT_EQ(chat_time_limit(true), std::chrono::seconds(240));
}

TEST(VisionRequestBody, TimelineRewrite) {
  // Without an image the content is a plain string, not a list of parts. The timeline follows the
  // prompt after a blank line, and its line feeds must arrive escaped inside the JSON string.
  const std::string body = timeline_request_body("[0:00] A dog\n[0:05] A dog runs");
  EXPECT_EQ(body, R"({"max_tokens":400,"messages":[{"content":)" +
                      json(std::string(TIMELINE_PROMPT) + "\n\n[0:00] A dog\n[0:05] A dog runs").dump() +
                      R"(,"role":"user"}],"repeat_penalty":1.12,"stream":true,"temperature":0})");
}

TEST(Base64, Rfc4648Vectors) {
  // One byte over gives two padding signs, two bytes over give one, full groups none. The last
  // case has bytes above 127: ff fe fd splits into 63, 63, 59, 61, which is "//79". It fails if a
  // signed char is extended when shifted, or if the URL-safe alphabet is used.
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(base64_encode(in), want);
}

// An empty string and nullopt mean different things: the first is a delta that adds no text, the
// second a line that carries no delta at all. Finish and usage chunks, comments, the [DONE] mark
// and broken JSON all give nullopt and must not throw, as one odd line may not end the stream.
TEST(ChatStreamDelta, OnlyStringContentOfTheFirstChoice) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"content", R"(data: {"choices":[{"index":0,"delta":{"content":"Hi "}}]})", "Hi "},
      {"no space after the colon", R"(data:{"choices":[{"delta":{"content":"x"}}]})", "x"},
      {"line feed and blanks", "  data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}  \r\n", "y"},
      {"empty content is a delta", R"(data: {"choices":[{"delta":{"content":""}}]})", ""},
      {"role chunk with null content", R"(data: {"choices":[{"delta":{"role":"assistant","content":null}}]})",
       std::nullopt},
      {"finish chunk", R"(data: {"choices":[{"finish_reason":"stop","delta":{}}],"timings":{"prompt_n":9}})",
       std::nullopt},
      {"usage chunk", R"(data: {"choices":[],"usage":{"total_tokens":3}})", std::nullopt},
      {"unknown keys are fine", R"(data: {"x":1,"choices":[{"delta":{"content":"z","tool":[1]},"logprobs":null}]})",
       "z"},
      {"content of the second choice only", R"(data: {"choices":[{"delta":{}},{"delta":{"content":"no"}}]})",
       std::nullopt},
      {"number content", R"(data: {"choices":[{"delta":{"content":5}}]})", std::nullopt},
      {"choices not a list", R"(data: {"choices":{"delta":{"content":"no"}}})", std::nullopt},
      {"done", "data: [DONE]", std::nullopt},
      {"empty payload", "data:   ", std::nullopt},
      {"not JSON", "data: {\"choices\":[", std::nullopt},
      {"JSON but not an object", "data: [1,2]", std::nullopt},
      {"comment", ": keep-alive", std::nullopt},
      {"event field", "event: message", std::nullopt},
      {"blank", "", std::nullopt},
      {"invalid bytes become U+FFFD", "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xc3\"}}]}", "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_stream_delta(c.line), c.want);
  }
}

TEST(ChatStreamReader, LinesAcrossChunkBoundaries) {
  const std::string a = R"(data: {"choices":[{"delta":{"content":"Un "}}]})";
  const std::string b = R"(data: {"choices":[{"delta":{"content":"café ☕"}}]})";
  // The blank lines between the events reach the reader as lines too and must add nothing to the
  // result.
  const std::string stream = a + "\n\n" + b + "\n\ndata: [DONE]\n\n";
  // Every way of cutting the stream in two, and one byte at a time, reads the
  // same two deltas in order: lines wait for their line feed, so a character
  // cut between chunks is read whole.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A new reader for each cut, because a reader keeps the unfinished line between calls. Cutting
    // at 0 or at the full size feeds it one empty chunk, which has to be harmless.
    ChatStreamReader r;
    auto first = r.feed(stream.substr(0, cut));
    auto second = r.feed(stream.substr(cut));
    first.insert(first.end(), second.begin(), second.end());
    // é takes two bytes and ☕ three, so some of the cuts fall inside a character. Decoding each
    // chunk by itself would turn those halves into U+FFFD.
    EXPECT_EQ(first, (std::vector<std::string>{"Un ", "café ☕"}));
  }
  ChatStreamReader bytewise;
  std::vector<std::string> got;
  for (char ch : stream) {
    // Most calls return an empty list here; a delta appears only with the byte that is the line
    // feed.
    for (auto& d : bytewise.feed(std::string(1, ch))) got.push_back(d);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Un ", "café ☕"}));

  // Two lines in one chunk come out in order; an unterminated last line waits.
  ChatStreamReader r;
  // The third copy of the line is complete JSON but has no line feed yet, so it is held back. The
  // single line feed fed next releases it.
  EXPECT_EQ(r.feed(a + "\n" + b + "\n" + a), (std::vector<std::string>{"Un ", "café ☕"}));
  EXPECT_EQ(r.feed("\n"), (std::vector<std::string>{"Un "}));
}

}  // namespace
}  // namespace tessiva::app
