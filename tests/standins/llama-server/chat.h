// The stand-in's chat completions, shaped as the real server answers them, and
// the per-prompt script through which tests make a reply misbehave: cut into
// small writes, paused, silent, broken off, mixed with junk lines, answered
// with an error status, or replaced by raw bytes.
//
// LLAMA_STANDIN_CHAT_SCRIPT names a JSON array of rules, read at every chat
// request (a test may rewrite it between requests). The first rule whose
// "match" occurs in the request's prompt text (every text of every message;
// a rule without "match" matches any request) and whose "from_request" (N:
// only the server's Nth chat request and later ones, counted from 1) is met
// shapes the answer:
//   "status": N           answer status N with an error body, no reply
//   "message": "..."      the error body's message with "status" (default "scripted failure")
//   "reply": "text"       the reply, sent as one piece per word (with its space)
//   "pieces": ["a", ""]   the reply's content pieces exactly as given
//   "finish_reason": "x"  finish reason of the final chunk (default "stop", or
//                         "length" when max_tokens cut the pieces)
//   "junk": ["line", …]   raw lines (each sent with one "\n") after the role chunk
//   "done": false         leave out the final "data: [DONE]"
//   "raw_file": "path"    the file's bytes are the whole body, as they are
//   "write_bytes": N      the body goes out in writes of N bytes (default: one
//                         write per frame), so lines and characters are cut
//   "pause_ms": N         pause after every write
//   "head_delay_ms": N    pause before the response head
//   "silent_after_bytes": N, "silent_ms": M   after N body bytes, nothing for M ms
//   "drop_after_bytes": N close the connection after N body bytes (mid-stream)
// Without a script (or without a matching rule) the reply comes from
// LLAMA_STANDIN_CHAT_REPLIES / LLAMA_STANDIN_CHAT_REPLY as before.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

using ojson = nlohmann::ordered_json;

// The server's error body: {"error":{"message","type","code"}}.
std::string error_body(int code, const std::string& message, const std::string& type);

// One request's answer plan.
struct ChatRule {
  std::optional<int> status;
  std::string message = "scripted failure";
  std::optional<std::string> reply;
  std::optional<std::vector<std::string>> pieces;
  std::optional<std::string> finish_reason;
  std::vector<std::string> junk;
  bool done = true;
  std::optional<std::string> raw_body;  // the bytes of "raw_file"
  size_t write_bytes = 0;
  long pause_ms = 0;
  long head_delay_ms = 0;
  std::optional<size_t> silent_after_bytes;
  long silent_ms = 0;
  std::optional<size_t> drop_after_bytes;
};

// The first rule of the script matching `prompt`, the server's chat request
// number `request` (from 1), if any.
std::optional<ChatRule> find_chat_rule(const std::string& prompt, uint64_t request);

// Every text of every message of a chat request, joined by "\n".
std::string prompt_text(const nlohmann::json& body);

// What the server needs to know to write chunks.
struct ChatContext {
  std::string model;
  std::string id;         // "chatcmpl-…"
  long long created = 0;  // Unix seconds
  size_t prompt_tokens = 0;
};

// The SSE body of a streamed reply made of `pieces`.
std::string streamed_reply(const ChatContext& c, const std::vector<std::string>& pieces, const std::string& finish,
                           bool include_usage, const std::vector<std::string>& junk, bool done);
// The JSON of a whole (not streamed) reply.
std::string whole_reply(const ChatContext& c, const std::string& content, size_t completion_tokens,
                        const std::string& finish);

// Sends `body` through `res` as a chunked event stream, shaped by `rule`.
void send_stream(httplib::Response& res, std::string body, const ChatRule& rule);

}  // namespace standin
