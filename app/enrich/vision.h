// The enrichment's client of the local vision server: the four prompts, the
// chat request bodies (a photo or video frame, and the timeline rewrite), and
// the streamed chat exchange that forwards every piece of text to the front end
// while the model writes, then splits a finished answer into its sections.
// Starting the engine belongs to app/engine; cleaning texts to caption_clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/enrich/caption_clean.h"
#include "app/enrich/enrich_sink.h"
#include "core/result.h"

namespace tessiva::app {

class HttpClient;

// ---- Prompts (exact texts; lines joined by "\n", no final line break)
extern const std::string_view PHOTO_PROMPT;     // 967 characters
extern const std::string_view FRAME_PROMPT;     // 628 characters
extern const std::string_view CONTEXT_SUFFIX;   // "\n\n" + the context lead-in, ending with a space
extern const std::string_view TIMELINE_PROMPT;  // 740 characters

// The running engine's vision server as its requests need it: the base URL,
// and whether the engine runs on the processor alone (smaller answers, longer
// waits). Handed down from the engine the caller was given, never guessed.
struct VisionServer {
  std::string url;
  bool on_cpu = false;
};

// What is being described: a photo or one video frame. It picks the prompt and
// the token limit, and is logged as "Full" or "Scene".
enum class VisionDetail { Full, Scene };
const char* to_text(VisionDetail d);

// ---- Request settings
inline constexpr int64_t VISION_TEMPERATURE = 0;
inline constexpr double VISION_REPEAT_PENALTY = 1.12;
inline constexpr int64_t VISION_REPEAT_LAST_N = 128;
inline constexpr double VISION_FREQUENCY_PENALTY = 0.25;
inline constexpr int64_t TIMELINE_MAX_TOKENS = 400;
inline constexpr std::chrono::seconds CHAT_TIME_LIMIT{120};
inline constexpr std::chrono::seconds CHAT_TIME_LIMIT_CPU{240};
// How long one wait for the next piece of a streamed answer lasts before the
// cancel flag is looked at again.
inline constexpr std::chrono::milliseconds CHAT_POLL_INTERVAL{250};
// A streamed answer's body may hold at most this many bytes. The longest real
// answer (400 tokens) stays far below; a server that sends more is broken.
inline constexpr size_t CHAT_MAX_BODY_BYTES = 4u << 20;

// max_tokens of a vision request: photo 300 (160 on the CPU), frame 110 (70).
int64_t vision_max_tokens(VisionDetail d, bool on_cpu);
// The whole-exchange limit of a chat request: 120 s, or 240 s on the CPU.
std::chrono::milliseconds chat_time_limit(bool on_cpu);

// ---- Bodies (pure). Members of every object in ascending name order.
// The prompt for `d`; with a context that non_empty_text keeps, the prompt,
// CONTEXT_SUFFIX and the trimmed context.
std::string vision_prompt(VisionDetail d, const std::optional<std::string>& context);
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);
// {"frequency_penalty","max_tokens","messages":[{"content":[{"image_url":{"url":
// "data:image/jpeg;base64,…"},"type":"image_url"},{"text":prompt,"type":"text"}],
// "role":"user"}],"repeat_last_n","repeat_penalty","stream":true,"temperature"}.
std::string vision_request_body(std::string_view jpeg, VisionDetail d, const std::optional<std::string>& context,
                                bool on_cpu);
// The timeline rewrite: one user message whose content is TIMELINE_PROMPT, two
// line feeds and the timeline; max_tokens 400, repeat_penalty 1.12, streamed,
// temperature 0 (no repeat_last_n, no frequency_penalty).
std::string timeline_request_body(std::string_view timeline);

// ---- The streamed answer (pure)
// The text piece one stream line carries: the line (a trailing "\n" allowed) is
// decoded as UTF-8 with invalid bytes replaced by U+FFFD and trimmed; a line
// "data: {json}" whose choices[0].delta.content is a string gives that string
// (also when empty). Every other line ([DONE], comments, other fields, a null
// content, an empty choices list, text that is not JSON) gives none.
std::optional<std::string> chat_stream_delta(std::string_view line);

// Splits a byte stream into lines across chunk boundaries: bytes without a
// final line feed wait for the next chunk (and are dropped when the stream
// ends), so a line, or a character, cut between two chunks is read whole.
class ChatStreamReader {
 public:
  // The deltas of the lines this chunk completes, in order.
  std::vector<std::string> feed(std::string_view chunk);

 private:
  std::string buffer_;
};

// ---- Requests. Both block the calling worker thread (never the GTK thread)
// for up to the time limit; the HTTP client is lent by the caller.

// POSTs `body_json` to base_url + "/v1/chat/completions" and reads the answer
// as it is streamed, waiting at most CHAT_POLL_INTERVAL at a time and looking
// at the sink's cancel flag after every wait (also before the response head).
// Every delta goes to emit_enrich_stream when a sink is given. Returns the
// whole answer exactly as accumulated (not trimmed). Errors:
//   "local AI engine request failed: {client error}"  (not sent, refused, no head)
//   "local AI engine HTTP {code} {reason}[: {message}]" (status outside 200-299;
//                                                      "<unknown status code>" for an unnamed code;
//                                                      the server's own message, engine_error_message)
//   "local AI engine stream failed: {client error}"   (body broken off, time limit,
//                                                      more than CHAT_MAX_BODY_BYTES)
//   "local AI engine returned an empty response"      (nothing but white space)
//   CANCELLED_BY_OPERATOR                             (the sink's flag was set)
// `time_limit` covers the whole exchange; by default chat_time_limit(false)
// (callers that know the engine runs on the CPU pass chat_time_limit(true)).
Result<std::string> stream_chat_completion(const std::string& body_json, const std::string& base_url,
                                           const HttpClient& client, const EnrichSink* sink,
                                           std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Asks the vision model about one JPEG (a photo: Full, a video frame: Scene)
// with the optional operator context, streaming through `sink`. Logs
// "vision: request sent ({kb} KB jpeg, detail {Full|Scene})", then
// "vision: replied after {s.s}s, {n} chars" or "vision: FAILED after {s.s}s -
// {error}" to the application log. Returns the trimmed answer split by
// parse_caption_sections, each section cut to CAPTION_MAX_BYTES (a longer
// reply logs one line with its length); errors are stream_chat_completion's,
// unchanged. The server's tier sets max_tokens and the time limit.
Result<CaptionSections> ask_vision_model(std::string_view jpeg, VisionDetail detail,
                                         const std::optional<std::string>& context, const EnrichSink* sink,
                                         const VisionServer& server, const HttpClient& client);

}  // namespace tessiva::app
