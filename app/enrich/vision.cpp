// Vision-model requests: prompts, bodies and the streamed chat exchange.
#include "app/enrich/vision.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "app/base/applog.h"
#include "app/base/http_client.h"
#include "app/base/json_writer.h"
#include "app/engine/engine_http.h"
#include "app/engine/server.h"
#include "core/text.h"

namespace tessiva::app {

// Asks the local AI engine to describe pictures through its chat endpoint and puts the answer
// together as it streams in. A request pairs a fixed prompt with the JPEG, inlined as a base64
// data URL, and the limits on tokens and time depend on whether the server runs on the CPU.
// Received bytes are cut into lines by ChatStreamReader, and chat_stream_delta takes the text out
// of each line. The pieces are joined into the reply and, when there is a sink, also passed on
// live. Only a complete reply is split into sections and shortened.
const std::string_view PHOTO_PROMPT =
    "You are describing a photo from a personal media library for a search index. State ONLY what you can actually "
    "see or read. Respond in exactly two labelled sections and nothing else.\n"
    "TEXT: transcribe the text that is clearly legible in the image, verbatim - words, numbers, names, handles, "
    "timestamps, labels. Transcribe only what you can actually read; never complete, correct, or guess unclear or "
    "partial text. If there is no legible text, write: none\n"
    "DESCRIPTION: describe only what is plainly visible - the scene, setting, notable objects, people, colors, and "
    "actions. Do NOT name or guess any proper noun you cannot literally read in the image: no invented names of "
    "places, buildings, businesses, stadiums, streets, teams, brands, people, or events, and no invented dates, "
    "years, or addresses. When you cannot read a name, describe the thing generically (for example 'a community "
    "hall', 'a sports stadium', 'a storefront'). Never invent details to sound specific.";

// Asks for the same two labels as the photo prompt, since both kinds of reply go through
// parse_caption_sections. The single sentence it wants goes with the smaller token limits for
// frames.
const std::string_view FRAME_PROMPT =
    "You are labelling one frame of a video for a search index. State ONLY what you can actually see or read. "
    "Respond in exactly two labelled sections and nothing else.\n"
    "TEXT: any text clearly legible in the frame, verbatim. Never complete, correct, or guess unclear text. If there "
    "is none, write: none\n"
    "DESCRIPTION: ONE short sentence - who or what is visible and what is happening. Do NOT name or guess any proper "
    "noun you cannot literally read in the frame: no invented names of places, businesses, teams, brands, people, or "
    "events, and no invented dates. Describe unnamed things generically. Never invent details to sound specific.";

// Appended straight after the prompt and followed directly by the note, hence the blank line at
// its start and the space at its end.
const std::string_view CONTEXT_SUFFIX =
    "\n\nThe person who took this photo adds context - treat it as ground truth and let it correct what you see: ";

// Relies on the input lines carrying [m:ss] timestamps. The text ends without a line break;
// timeline_request_body adds the blank line before the timeline.
const std::string_view TIMELINE_PROMPT =
    "Below is a timestamped list of descriptions of frames from ONE video. Each line describes the same scene "
    "moments apart, so the same things are described over and over in slightly different words.\n"
    "\n"
    "Rewrite it as a shorter timeline. Rules:\n"
    "- Keep the [m:ss] timestamps and keep them in order.\n"
    "- Merge consecutive lines that describe the same scene into one line, keeping the FIRST timestamp of the "
    "merged run.\n"
    "- Use ONLY facts that appear in the lines below. Do not add anything - no guessed names, places, brands, "
    "events, dates, or relationships between people.\n"
    "- Do not add an introduction, a conclusion, or any commentary about the video.\n"
    "- If a detail appears in only one line, keep it.\n"
    "Reply with the rewritten timeline and nothing else.";

namespace {

// Upper limits on what the model may generate. The CPU values are lower, so a photo's reply there
// ends after 160 tokens at the latest instead of 300.
constexpr int64_t PHOTO_MAX_TOKENS = 300;
constexpr int64_t PHOTO_MAX_TOKENS_CPU = 160;
constexpr int64_t FRAME_MAX_TOKENS = 110;
constexpr int64_t FRAME_MAX_TOKENS_CPU = 70;
constexpr std::string_view DATA_PREFIX = "data:";
constexpr std::string_view DONE_PAYLOAD = "[DONE]";
constexpr std::string_view JPEG_DATA_URL = "data:image/jpeg;base64,";

std::string one_decimal(double secs) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", secs);
  return buf;
}

// The steady clock is not moved by changes to the system time, so the logged durations cannot jump
// or turn negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const char* to_text(VisionDetail d) { return d == VisionDetail::Full ? "Full" : "Scene"; }

int64_t vision_max_tokens(VisionDetail d, bool on_cpu) {
  if (d == VisionDetail::Full) return on_cpu ? PHOTO_MAX_TOKENS_CPU : PHOTO_MAX_TOKENS;
  return on_cpu ? FRAME_MAX_TOKENS_CPU : FRAME_MAX_TOKENS;
}

std::chrono::milliseconds chat_time_limit(bool on_cpu) { return on_cpu ? CHAT_TIME_LIMIT_CPU : CHAT_TIME_LIMIT; }

std::string vision_prompt(VisionDetail d, const std::optional<std::string>& context) {
  std::string prompt(d == VisionDetail::Full ? PHOTO_PROMPT : FRAME_PROMPT);
  if (context) {
    // A context that holds no usable text adds nothing, so the model is not told to treat an empty
    // note as ground truth.
    if (auto note = non_empty_text(*context)) {
      prompt.append(CONTEXT_SUFFIX);
      prompt.append(*note);
    }
  }
  return prompt;
}

// Packs three bytes into 24 bits and writes them as four 6-bit characters: "Man" becomes "TWFu".
// The reserved size is exact because the division rounds down before the multiplication: 4 bytes
// give (4 + 2) / 3 * 4 = 8.
std::string base64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // char may be signed, so each byte goes through uint8_t first. Otherwise a byte of 0x80 or
    // more would be sign-extended and overwrite the bits of its neighbours.
    const uint32_t v =
        (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes are left. The missing ones count as zero bits and '=' fills the group up to
    // four characters: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(rest == 2 ? ALPHABET[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The whole picture travels inside the JSON, and base64 makes it about a third larger: a 3 MB JPEG
// adds about 4 MB to the body. The members are put in order by hand, so a new one has to be
// inserted at its alphabetical place, in the nested objects too.
std::string vision_request_body(std::string_view jpeg, VisionDetail d, const std::optional<std::string>& context,
                                bool on_cpu) {
  std::string url(JPEG_DATA_URL);
  url.append(base64_encode(jpeg));
  JsonWriter w;
  // Members in ascending name order, as the server's own writer would have them.
  w.begin_object();
  w.key("frequency_penalty").f64(VISION_FREQUENCY_PENALTY);
  w.key("max_tokens").i64(vision_max_tokens(d, on_cpu));
  w.key("messages").begin_array().begin_object();
  w.key("content").begin_array();
  w.begin_object().key("image_url").begin_object().key("url").str(url).end_object().key("type").str("image_url");
  w.end_object();
  w.begin_object().key("text").str(vision_prompt(d, context)).key("type").str("text").end_object();
  w.end_array();
  w.key("role").str("user");
  w.end_object().end_array();
  w.key("repeat_last_n").i64(VISION_REPEAT_LAST_N);
  w.key("repeat_penalty").f64(VISION_REPEAT_PENALTY);
  // stream_chat_completion depends on this. It reads only "data:" lines, so a reply sent as one
  // plain JSON object would yield no text and end as an empty response.
  w.key("stream").boolean(true);
  w.key("temperature").i64(VISION_TEMPERATURE);
  w.end_object();
  return w.take().text;
}

// Text only, so the content is a plain string instead of the array of parts used for a picture. It
// asks for streaming as well, which lets stream_chat_completion read the reply in the same way.
std::string timeline_request_body(std::string_view timeline) {
  std::string content(TIMELINE_PROMPT);
  content.append("\n\n");
  content.append(timeline);
  JsonWriter w;
  w.begin_object();
  w.key("max_tokens").i64(TIMELINE_MAX_TOKENS);
  w.key("messages").begin_array().begin_object();
  w.key("content").str(content);
  w.key("role").str("user");
  w.end_object().end_array();
  w.key("repeat_penalty").f64(VISION_REPEAT_PENALTY);
  w.key("stream").boolean(true);
  w.key("temperature").i64(VISION_TEMPERATURE);
  w.end_object();
  return w.take().text;
}

// Reads one line of the event stream: data: {"choices":[{"delta":{"content":"Hi"}}]} gives "Hi".
// Blank lines, other fields, the closing marker and chunks of another shape give none, so they are
// skipped and do not end the exchange.
std::optional<std::string> chat_stream_delta(std::string_view raw) {
  // The line and payload below are views into this string, so it has to stay alive until the
  // parsing is done.
  const std::string decoded = utf8_lossy(raw);
  const std::string_view line = trim_unicode(decoded);
  if (!line.starts_with(DATA_PREFIX)) return std::nullopt;
  const std::string_view payload = trim_unicode(line.substr(DATA_PREFIX.size()));
  if (payload.empty() || payload == DONE_PAYLOAD) return std::nullopt;
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
  // check turns into none.
  const auto chunk = nlohmann::json::parse(payload, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) return std::nullopt;
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  const auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return std::nullopt;
  const auto content = delta->find("content");
  // A chunk may carry no content or a null one, for example when it only announces the role. An
  // empty string is still returned as a piece.
  if (content == delta->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

// Network chunks can end anywhere, even inside a multi-byte character, so bytes are decoded only
// once their line is complete. If a first chunk ends in the middle of a line, the call returns
// nothing for that line, and the call that brings the line break returns its text. An unfinished
// tail waits in buffer_, so one reader must serve exactly one stream, with its chunks fed in
// order.
std::vector<std::string> ChatStreamReader::feed(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<std::string> deltas;
  size_t start = 0;
  for (size_t nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n', start)) {
    if (auto d = chat_stream_delta(std::string_view(buffer_).substr(start, nl + 1 - start))) {
      deltas.push_back(std::move(*d));
    }
    start = nl + 1;
  }
  // Consumed lines are dropped once, after the loop, because the offsets and views used in it
  // point into the buffer.
  buffer_.erase(0, start);
  return deltas;
}

namespace {

// The body of a refusal, read to its end (an error reply is one short JSON
// object); what came before a failure or a cancellation is what it said.
template <class Cancelled>
std::string error_body(HttpStream& stream, const Cancelled& cancelled) {
  std::string body;
  while (!cancelled()) {
    auto step = stream.next(CHAT_POLL_INTERVAL);
    if (!step || step->kind == HttpStream::Step::Kind::End) break;
    body.append(step->bytes);
  }
  return body;
}

}  // namespace

Result<std::string> stream_chat_completion(const std::string& body_json, const std::string& base_url,
                                           const HttpClient& client, const EnrichSink* sink,
                                           std::optional<std::chrono::milliseconds> time_limit) {
  HttpRequest req;
  req.method = "POST";
  req.url = base_url + "/v1/chat/completions";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body_json;
  // Without a limit from the caller the one for a server not on the CPU applies, so callers that
  // talk to a CPU server have to pass their own.
  req.timeout = time_limit ? *time_limit : chat_time_limit(false);
  req.max_body_bytes = CHAT_MAX_BODY_BYTES;
  add_engine_key(req);
  auto stream = client.open_stream(req);
  if (!stream) return Error::message("local AI engine request failed: " + stream.error().text());

  // Without a sink there is nothing to ask, so such a request cannot be cancelled from here.
  auto cancelled = [&] { return sink && sink->is_cancelled(); };
  ChatStreamReader reader;
  std::string reply;
  while (true) {
    auto step = stream->next(CHAT_POLL_INTERVAL);
    // Looked at after every wait; a piece that came with the cancellation is dropped.
    if (cancelled()) return Error::message(CANCELLED_BY_OPERATOR);
    if (!step) {
      const char* what =
          stream->head_received() ? "local AI engine stream failed: " : "local AI engine request failed: ";
      return Error::message(what + step.error().text());
    }
    using Kind = HttpStream::Step::Kind;
    // A wait that brought nothing goes round again, which is how a cancellation gets noticed while
    // the model is still silent.
    if (step->kind == Kind::Idle) continue;
    if (step->kind == Kind::Head) {
      if (stream->status() < 200 || stream->status() > 299) {
        const std::string said = error_body(*stream, cancelled);
        // error_body also stops early on a cancellation, so this is asked again; otherwise a
        // half-read refusal would be reported in place of the cancellation.
        if (cancelled()) return Error::message(CANCELLED_BY_OPERATOR);
        return Error::message("local AI engine " + engine_status_error(stream->status(), said));
      }
      continue;
    }
    // The end of the stream finishes the reply, not the [DONE] line, which the reader drops like
    // any other line without text.
    if (step->kind == Kind::End) break;
    for (std::string& delta : reader.feed(step->bytes)) {
      // A piece joins the reply before it is announced, so what the sink has been shown is always
      // part of the reply collected so far.
      reply.append(delta);
      if (sink) emit_enrich_stream(*sink, delta);
    }
  }
  // A reply of nothing but white space counts as a failure. Any other is returned untrimmed, and
  // ask_vision_model trims it before parsing.
  if (trim_unicode(reply).empty()) return Error::message("local AI engine returned an empty response");
  return reply;
}

// Runs one picture through the exchange and logs its start and its outcome. A cancellation takes
// the same path as an error: it is logged as failed, and its text is handed on unchanged for the
// caller to recognise.
Result<CaptionSections> ask_vision_model(std::string_view jpeg, VisionDetail detail,
                                         const std::optional<std::string>& context, const EnrichSink* sink,
                                         const VisionServer& server, const HttpClient& client) {
  const std::string body = vision_request_body(jpeg, detail, context, server.on_cpu);
  const auto start = std::chrono::steady_clock::now();
  applog::append_line("vision: request sent (" + std::to_string(jpeg.size() / 1024) + " KB jpeg, detail " +
                      to_text(detail) + ")");
  auto reply = stream_chat_completion(body, server.url, client, sink, chat_time_limit(server.on_cpu));
  if (!reply) {
    applog::append_line("vision: FAILED after " + one_decimal(seconds_since(start)) + "s - " + reply.error().text());
    return reply.error();
  }
  applog::append_line("vision: replied after " + one_decimal(seconds_since(start)) + "s, " +
                      std::to_string(reply->size()) + " chars");
  CaptionSections sections = parse_caption_sections(trim_unicode(*reply));
  // Each section is kept to a caption's length; the reply's text is never logged.
  if (reply->size() > CAPTION_MAX_BYTES) {
    // The test looks at the whole reply while the cut is made per section, so this line can appear
    // although neither section is shortened, as with two sections that each take 60 percent of the
    // limit.
    applog::append_line("vision: reply of " + std::to_string(reply->size()) + " bytes is longer than a caption; kept " +
                        std::to_string(CAPTION_MAX_BYTES) + " bytes of each section");
  }
  // A section the parser did not find stays absent. The cut falls on a character boundary, so a
  // multi-byte character is not split, and the shortened text is copied into a new string before
  // it replaces the one it was taken from.
  for (auto* section : {&sections.description, &sections.text}) {
    if (*section) **section = std::string(cut_at_char_boundary(**section, CAPTION_MAX_BYTES));
  }
  return sections;
}

}  // namespace tessiva::app
