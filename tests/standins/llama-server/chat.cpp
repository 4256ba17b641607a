// Chat replies of the stand-in, in the real server's shapes and key orders.
#include "chat.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/standins/env.h"

namespace standin {

namespace {

const char* const SYSTEM_FINGERPRINT = "b0400-standin";

// A file that can't be opened yields an empty string rather than an error. For the script that
// means no rule applies; for a "raw_file" it means an empty body.
std::string read_whole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// strtod gives 0 for unset or non-numeric text, so those fall back along with zero and negative
// values. The result is therefore above zero, which timings() needs because it divides by it.
double speed(const char* name, double fallback) {
  double v = std::strtod(env_or(name, "").c_str(), nullptr);
  return v > 0 ? v : fallback;
}

// The durations are computed from the counts, not measured: at the default speeds 50 prompt tokens
// give 200 ms (4 ms each) and 10 predicted ones 400 ms (40 ms each).
ojson timings(size_t prompt_n, size_t predicted_n) {
  const double ptps = speed("LLAMA_STANDIN_PROMPT_TPS", 250), etps = speed("LLAMA_STANDIN_EVAL_TPS", 25);
  return ojson{{"prompt_n", prompt_n},
               {"prompt_ms", 1000.0 * double(prompt_n) / ptps},
               {"prompt_per_token_ms", 1000.0 / ptps},
               {"prompt_per_second", ptps},
               {"predicted_n", predicted_n},
               {"predicted_ms", 1000.0 * double(predicted_n) / etps},
               {"predicted_per_token_ms", 1000.0 / etps},
               {"predicted_per_second", etps}};
}

ojson chunk(const ChatContext& c, ojson choices) {
  return ojson{{"choices", std::move(choices)},
               {"created", c.created},
               {"id", c.id},
               {"model", c.model},
               {"system_fingerprint", SYSTEM_FINGERPRINT},
               {"object", "chat.completion.chunk"}};
}

// Passing nullptr as `finish` produces a JSON null, which marks a chunk that is not the last of
// the reply.
ojson choice(ojson finish, ojson delta) {
  return ojson::array({ojson{{"finish_reason", std::move(finish)}, {"index", 0}, {"delta", std::move(delta)}}});
}

std::string frame(const ojson& j) { return "data: " + j.dump() + "\n\n"; }

// Where the body is cut into writes, and what follows each write.
struct Write {
  std::string bytes;
  long pause_ms = 0;
  // Ends the stream after this write and its pause; plan_writes puts nothing behind such a write.
  bool drop = false;
};

// Collects end offsets, sorts them, then slices the body between neighbours. A 10-byte body with
// write_bytes 4 and silent_after_bytes 6 gets cuts 4, 6, 8, 10, so writes of 4, 2, 2 and 2 bytes,
// the silence following the second.
std::vector<Write> plan_writes(const std::string& body, const ChatRule& r) {
  std::vector<size_t> cuts;
  if (r.write_bytes > 0) {
    for (size_t at = r.write_bytes; at < body.size(); at += r.write_bytes) cuts.push_back(at);
  } else {
    // Cutting two bytes past the match keeps the blank line with the frame it ends.
    for (size_t at = body.find("\n\n"); at != std::string::npos; at = body.find("\n\n", at + 2)) cuts.push_back(at + 2);
  }
  if (r.silent_after_bytes) cuts.push_back(*r.silent_after_bytes);
  if (r.drop_after_bytes) cuts.push_back(*r.drop_after_bytes);
  // The body's end must be a cut too, or the bytes after the last boundary would not be sent.
  cuts.push_back(body.size());
  std::sort(cuts.begin(), cuts.end());
  // unique() removes only neighbouring duplicates, so it relies on the sort. A repeated offset
  // would otherwise add an empty write with its own pause.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<Write> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    cut = std::min(cut, body.size());
    if (cut < from) continue;
    Write w{body.substr(from, cut - from), r.pause_ms, false};
    // Compared with the unclamped offset, so a silence set beyond the body's end doesn't happen.
    // It adds to the regular pause.
    if (r.silent_after_bytes && cut == *r.silent_after_bytes) w.pause_ms += r.silent_ms;
    // Clamped, unlike the silence: an offset beyond the end drops the connection after the whole
    // body. With 0 the write is empty and the connection closes before any body byte.
    if (r.drop_after_bytes && cut == std::min(*r.drop_after_bytes, body.size())) {
      w.drop = true;
      out.push_back(std::move(w));
      break;
    }
    // An empty write is kept if it carries a pause, which is how silent_after_bytes 0 delays the
    // first byte.
    if (!w.bytes.empty() || w.pause_ms > 0) out.push_back(std::move(w));
    from = cut;
  }
  return out;
}

}  // namespace

std::string error_body(int code, const std::string& message, const std::string& type) {
  return ojson{{"error", ojson{{"message", message}, {"type", type}, {"code", code}}}}.dump();
}

// Each text gets its own trailing newline, and parts that are not text, such as images, are
// skipped: "Hi" followed by an image and "Describe" gives "Hi\nDescribe\n".
std::string prompt_text(const nlohmann::json& body) {
  std::string out;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return out;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("content")) continue;
    const auto& content = m["content"];
    if (content.is_string()) {
      out += content.get<std::string>() + "\n";
    } else if (content.is_array()) {
      for (const auto& part : content)
        if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
          out += part["text"].get<std::string>() + "\n";
    }
  }
  return out;
}

std::optional<ChatRule> find_chat_rule(const std::string& prompt, uint64_t request) {
  const std::string path = env_or("LLAMA_STANDIN_CHAT_SCRIPT", "");
  if (path.empty()) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which fails the
  // array check below and leaves the request to the default reply.
  const auto script = nlohmann::json::parse(read_whole(path), nullptr, false);
  if (!script.is_array()) return std::nullopt;
  for (const auto& j : script) {
    if (!j.is_object()) continue;
    // Both conditions must hold. The loop returns at the first fit, so a rule with neither
    // condition hides those after it.
    if (j.contains("match") && prompt.find(j["match"].get<std::string>()) == std::string::npos) continue;
    if (j.contains("from_request") && request < j["from_request"].get<uint64_t>()) continue;
    // Absent optional fields stay unset, so the caller can tell a missing "reply" from an empty
    // one.
    ChatRule r;
    if (j.contains("status")) r.status = j["status"].get<int>();
    if (j.contains("message")) r.message = j["message"].get<std::string>();
    if (j.contains("reply")) r.reply = j["reply"].get<std::string>();
    if (j.contains("pieces")) r.pieces = j["pieces"].get<std::vector<std::string>>();
    if (j.contains("finish_reason")) r.finish_reason = j["finish_reason"].get<std::string>();
    if (j.contains("junk")) r.junk = j["junk"].get<std::vector<std::string>>();
    r.done = j.value("done", true);
    if (j.contains("raw_file")) r.raw_body = read_whole(j["raw_file"].get<std::string>());
    r.write_bytes = j.value("write_bytes", size_t{0});
    r.pause_ms = j.value("pause_ms", 0L);
    r.head_delay_ms = j.value("head_delay_ms", 0L);
    if (j.contains("silent_after_bytes")) r.silent_after_bytes = j["silent_after_bytes"].get<size_t>();
    r.silent_ms = j.value("silent_ms", 0L);
    if (j.contains("drop_after_bytes")) r.drop_after_bytes = j["drop_after_bytes"].get<size_t>();
    return r;
  }
  return std::nullopt;
}

// Each piece counts as one token, empty ones included. Two pieces with usage and `done` make six
// frames: role, two contents, finish, usage and [DONE].
std::string streamed_reply(const ChatContext& c, const std::vector<std::string>& pieces, const std::string& finish,
                           bool include_usage, const std::vector<std::string>& junk, bool done) {
  std::string sse = frame(chunk(c, choice(nullptr, ojson{{"role", "assistant"}, {"content", nullptr}})));
  // A single newline doesn't end an event, so an SSE reader meets the junk in the same block as
  // the frame that follows.
  for (const auto& line : junk) sse += line + "\n";
  for (const auto& p : pieces) sse += frame(chunk(c, choice(nullptr, ojson{{"content", p}})));
  ojson last = chunk(c, choice(finish, ojson::object()));
  last["timings"] = timings(c.prompt_tokens, pieces.size());
  sse += frame(last);
  if (include_usage) {
    ojson usage = chunk(c, ojson::array());
    usage["usage"] = ojson{{"completion_tokens", pieces.size()},
                           {"prompt_tokens", c.prompt_tokens},
                           {"total_tokens", pieces.size() + c.prompt_tokens}};
    sse += frame(usage);
  }
  if (done) sse += "data: [DONE]\n\n";
  return sse;
}

std::string whole_reply(const ChatContext& c, const std::string& content, size_t completion_tokens,
                        const std::string& finish) {
  ojson out{{"choices", ojson::array({ojson{{"finish_reason", finish},
                                            {"index", 0},
                                            {"message", ojson{{"role", "assistant"}, {"content", content}}}}})},
            {"created", c.created},
            {"model", c.model},
            {"system_fingerprint", SYSTEM_FINGERPRINT},
            {"object", "chat.completion"},
            {"usage", ojson{{"completion_tokens", completion_tokens},
                            {"prompt_tokens", c.prompt_tokens},
                            {"total_tokens", completion_tokens + c.prompt_tokens}}},
            {"id", c.id},
            {"timings", timings(c.prompt_tokens, completion_tokens)}};
  // The replace handler substitutes invalid UTF-8 in the content, where a plain dump() would
  // throw.
  return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void send_stream(httplib::Response& res, std::string body, const ChatRule& rule) {
  // The provider runs after this function has returned, so the plan and the position live in
  // shared pointers that the lambda holds.
  auto writes = std::make_shared<std::vector<Write>>(plan_writes(body, rule));
  auto next = std::make_shared<size_t>(0);
  // httplib calls this repeatedly; each call sends one planned write, until done() ends the body
  // properly or false aborts it.
  res.set_chunked_content_provider("text/event-stream", [writes, next](size_t, httplib::DataSink& sink) {
    if (*next >= writes->size()) {
      sink.done();
      return true;
    }
    const Write& w = (*writes)[(*next)++];
    if (!w.bytes.empty() && !sink.write(w.bytes.data(), w.bytes.size())) return false;
    // Sleeping after the write hands over the bytes before the silence begins, and a drop also
    // waits out its pause first.
    if (w.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(w.pause_ms));
    return !w.drop;  // false closes the connection without the final chunk
  });
}

}  // namespace standin
