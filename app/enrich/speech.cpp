// Speech transcription: the speech model fetched once through the model-file
// downloader, the sound track cut out by ffmpeg, whisper-cli's JSON attempt
// with live lines and its plain-text fallback, and the segments' stored form.
#include "app/enrich/speech.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app/base/applog.h"
#include "app/base/json_writer.h"
#include "app/engine/models.h"
#include "app/engine/server.h"
#include "app/engine/thread_split.h"
#include "app/media/video.h"
#include "app/platform/paths.h"
#include "core/db.h"
#include "core/identity.h"
#include "core/text.h"

namespace tessiva::app {

namespace fs = std::filesystem;

namespace {

// The whisper.cpp base model of the public model repository's main branch;
// the real host is configured through TESSIVA_SPEECH_MODEL_URL.
constexpr const char* DEFAULT_SPEECH_MODEL_URL = "https://models.example/whisper.cpp/resolve/main/ggml-base.bin";

// whisper-cli's plain-text run prints the whole transcript at once; keep all of it.
constexpr size_t WHISPER_TEXT_CAPTURE_BYTES = 64u << 20;
constexpr size_t WHISPER_STDERR_CAPTURE_BYTES = 1u << 20;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// limits.cancel, or the sink's flag when the limits carry none.
ChildLimits with_sink_flag(const ChildLimits& limits, const EnrichSink* sink) {
  ChildLimits out = limits;
  if (!out.cancel && sink) out.cancel = sink->cancel;
  return out;
}

// UTF-8 code points of `s`; false at the first invalid sequence.
bool code_points(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string errno_text(int e) { return std::strerror(e); }

// ---- whisper-cli's JSON transcript, read strictly: the keys we use must each
// be there once with the right shape; any other key at any level is skipped.

// What the object being read is, by where it sits.
enum class Node { Root, Segments, Segment, Offsets, Other };

struct Frame {
  Node node;
  std::string last_key;
  std::set<std::string> seen;
};

const std::set<std::string>& known_keys(Node n) {
  static const std::set<std::string> root = {"transcription"};
  static const std::set<std::string> segment = {"offsets", "text"};
  static const std::set<std::string> offsets = {"from", "to"};
  static const std::set<std::string> none;
  switch (n) {
    case Node::Root: return root;
    case Node::Segment: return segment;
    case Node::Offsets: return offsets;
    default: return none;
  }
}

Error json_error(const std::string& why) { return Error::message("parse whisper json: " + why); }

// Parses the whole text (nothing but white space may follow the value) and
// notes the first doubled key among the ones we read.
Result<nlohmann::json> parse_noting_doubles(std::string_view text, std::optional<std::string>& doubled) {
  std::vector<Frame> stack;
  // What an object or array opened now is, by its parent and the key before it.
  auto opened = [&](bool object) {
    if (stack.empty()) return object ? Node::Root : Node::Other;
    const Frame& parent = stack.back();
    if (!object) return parent.node == Node::Root && parent.last_key == "transcription" ? Node::Segments : Node::Other;
    if (parent.node == Node::Segments) return Node::Segment;
    if (parent.node == Node::Segment && parent.last_key == "offsets") return Node::Offsets;
    return Node::Other;
  };
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start: stack.push_back({opened(true), {}, {}}); break;
      case E::array_start: stack.push_back({opened(false), {}, {}}); break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key:
        if (!stack.empty()) {
          Frame& f = stack.back();
          f.last_key = parsed.get<std::string>();
          if (known_keys(f.node).count(f.last_key) && !f.seen.insert(f.last_key).second && !doubled)
            doubled = f.last_key;
        }
        break;
      case E::value: break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, cb);
  } catch (const nlohmann::json::exception& e) {
    return json_error(e.what());
  }
}

std::string shape_of(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a sequence";
  return "a map";
}

Result<double> millis(const nlohmann::json& offsets, const char* key) {
  auto it = offsets.find(key);
  if (it == offsets.end()) return json_error(std::string("missing field `") + key + "`");
  if (!it->is_number())
    return json_error("invalid type: " + shape_of(*it) + ", expected f64 at `" + key + "` of struct JsonOffsets");
  return it->get<double>();
}

}  // namespace

// ---- Pure helpers

bool is_non_speech_line(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return true;
  std::vector<char32_t> cps;
  if (!code_points(t, cps)) return false;
  bool only_notes = true;
  for (char32_t c : cps)
    if (!(is_white_space(c) || c == 0x266A || c == 0x266B)) only_notes = false;
  if (only_notes) return true;
  if (cps.size() <= 2) return false;
  const bool round = cps.front() == U'(' && cps.back() == U')';
  const bool square = cps.front() == U'[' && cps.back() == U']';
  if (!round && !square) return false;
  for (size_t i = 1; i + 1 < cps.size(); ++i)
    if (cps[i] == U'[' || cps[i] == U'(') return false;
  return true;
}

std::optional<std::string> whisper_live_text(std::string_view line) {
  const std::string_view t = trim_unicode(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  const size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view text = trim_unicode(t.substr(close + 1));
  if (is_non_speech_line(text)) return std::nullopt;
  return std::string(text);
}

Result<std::vector<TranscriptSegment>> parse_whisper_json(std::string_view json_text) {
  std::optional<std::string> doubled;
  TRY_ASSIGN(parsed, parse_noting_doubles(json_text, doubled));
  if (doubled) return json_error("duplicate field `" + *doubled + "`");
  const nlohmann::json& root = *parsed;
  if (!root.is_object()) return json_error("invalid type: " + shape_of(root) + ", expected struct JsonTranscript");
  auto list = root.find("transcription");
  if (list == root.end()) return json_error("missing field `transcription`");
  if (!list->is_array()) return json_error("invalid type: " + shape_of(*list) + ", expected a sequence");
  std::vector<TranscriptSegment> out;
  for (const auto& seg : *list) {
    if (!seg.is_object()) return json_error("invalid type: " + shape_of(seg) + ", expected struct JsonSegment");
    auto offsets = seg.find("offsets");
    if (offsets == seg.end()) return json_error("missing field `offsets`");
    if (!offsets->is_object())
      return json_error("invalid type: " + shape_of(*offsets) + ", expected struct JsonOffsets");
    auto text = seg.find("text");
    if (text == seg.end()) return json_error("missing field `text`");
    if (!text->is_string()) return json_error("invalid type: " + shape_of(*text) + ", expected a string");
    TRY_ASSIGN(from, millis(*offsets, "from"));
    TRY_ASSIGN(to, millis(*offsets, "to"));
    const std::string& raw = text->get_ref<const std::string&>();
    const std::string_view trimmed = trim_unicode(raw);
    if (is_non_speech_line(trimmed)) continue;
    out.push_back({*from / 1000, *to / 1000, std::string(trimmed)});
  }
  return out;
}

std::string segments_to_json(const std::vector<TranscriptSegment>& segments) {
  JsonWriter w;
  w.begin_array();
  for (const auto& s : segments)
    w.begin_object().key("start").f64(s.start).key("end").f64(s.end).key("text").str(s.text).end_object();
  w.end_array();
  return w.take().text;
}

// ---- The speech model

std::string speech_model_url() {
  const char* env = std::getenv("TESSIVA_SPEECH_MODEL_URL");
  return env && *env ? env : DEFAULT_SPEECH_MODEL_URL;
}

Result<void> ensure_speech_model(const fs::path& model_path, const DownloadOptions& opts) {
  if (platform::is_regular_file(model_path)) return {};
  const fs::path dir = model_path.parent_path();
  if (dir.empty()) return Error::message("whisper model path has no parent directory");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::message("create " + dir.string() + ": " + ec.message());

  // Two first-time callers (the run and an on-request understanding) share
  // one download: the second waits here and finds the finished file.
  std::lock_guard lock(download_file_lock(model_path));
  if (platform::is_regular_file(model_path)) return {};

  const std::string url = speech_model_url();
  applog::append_line("whisper: downloading speech model from " + url);
  fs::path part = model_path;
  part.replace_extension("part");
  TRY_ASSIGN(got, fetch_into_part(url, part, SPEECH_MODEL_LABEL, {}, opts, model_path.filename().string()));
  // Complete only at the announced size (Content-Range's total for a resumed
  // file); a shorter or longer file is never used, and its part file stays
  // for the next attempt to continue or restart.
  if ((got->total != 0 || got->cut) && got->bytes != got->total)
    return Error::message(std::string("download ") + SPEECH_MODEL_LABEL + ": got " + std::to_string(got->bytes) +
                          " bytes, expected " + std::to_string(got->total));
  fs::rename(part, model_path, ec);
  if (ec) {
    remove_quietly(part);
    return Error::message("finalize whisper model: " + ec.message());
  }
  applog::append_line("whisper: speech model ready");
  return {};
}

// ---- Transcription

Result<std::string> extract_audio_wav(const std::string& ffmpeg_path, const std::string& media_path,
                                      const ChildLimits& limits) {
  auto where = make_enrich_temp_dir("wav", "wav");
  if (!where) return Error::message("create temp wav: " + where.error().text());
  const fs::path wav = *where;
  // The name is claimed exclusively before ffmpeg writes into it.
  const int fd = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::message("create temp wav: " + errno_text(errno));
  ::close(fd);

  platform::ChildOptions opts = child_options(limits);
  auto run = platform::run_child(
      ffmpeg_path, {"-y", "-i", ffmpeg_input(media_path), "-vn", "-ar", "16000", "-ac", "1", "-f", "wav", wav.string()},
      opts);
  if (!run) {
    remove_quietly(wav);
    return Error::message("ffmpeg spawn failed: " + run.error().text());
  }
  if (run->end == platform::ChildEnd::Cancelled) {
    remove_quietly(wav);
    return Error::message(CANCELLED_BY_OPERATOR);
  }
  if (run->end == platform::ChildEnd::TimedOut) {
    remove_quietly(wav);
    return Error::message("ffmpeg extracting the sound track " + platform::describe_end(*run, opts));
  }
  std::error_code ec;
  const auto size = fs::file_size(wav, ec);
  if (!run->success() || ec || size == 0) {
    remove_quietly(wav);
    return Error::message("ffmpeg found no decodable audio track");
  }
  return wav.string();
}

namespace {

// A failed run: its whole standard error goes to the application log, and
// its one-line cause becomes the error.
Error whisper_failed(const std::string& err) {
  const std::string text = core::utf8_lossy(err);
  const std::string cause = whisper_failure_cause(text);
  applog::append_line("whisper: whisper-cli failed - " + cause);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_unicode(line).empty()) applog::append_line("whisper: " + std::string(line));
  }
  return Error::message("whisper-cli exited with an error: " + cause);
}

std::vector<std::string> whisper_args(std::vector<std::string> args) {
  args.insert(args.end(), {"-t", std::to_string(machine_thread_split().whisper)});
  return args;
}

// The JSON attempt: live lines through the sink, then the transcript file.
// `stopped` tells the caller not to try again (cancelled, out of time, or the
// program failed).
struct JsonAttempt {
  Result<Transcript> result;
  bool stopped = false;
};

JsonAttempt run_whisper_json(const std::string& cli, const std::string& model, const std::string& wav,
                             const std::string& base, const fs::path& json_path, const EnrichSink* sink,
                             const ChildLimits& limits) {
  platform::ChildOptions opts = child_options(limits);
  opts.capture_stderr = true;
  opts.max_capture_bytes = WHISPER_STDERR_CAPTURE_BYTES;
  bool live = sink != nullptr;
  opts.on_stdout_line = [&](std::string_view line) {
    // A line that is not UTF-8 ends the live text; the rest of the output is
    // still read, so whisper-cli finishes normally.
    if (!live) return;
    // Once the flag is set nothing more is shown; the runner ends the process.
    if (!core::valid_utf8(line) || sink->is_cancelled()) {
      live = false;
      return;
    }
    if (auto text = whisper_live_text(line)) emit_enrich_stream(*sink, *text + " ");
  };
  auto run = platform::run_child(cli, whisper_args({"-m", model, "-f", wav, "-oj", "-of", base}), opts);
  if (!run) return {Error::message("whisper-cli spawn failed: " + run.error().text())};
  if (run->end == platform::ChildEnd::Cancelled) {
    remove_quietly(json_path);
    return {Error::message(CANCELLED_BY_OPERATOR), true};
  }
  if (run->end == platform::ChildEnd::TimedOut) {
    remove_quietly(json_path);
    return {Error::message("whisper-cli " + platform::describe_end(*run, opts)), true};
  }
  if (!run->success()) {
    // The program itself failed: a second run would fail the same way.
    remove_quietly(json_path);
    return {whisper_failed(run->err), true};
  }
  std::ifstream in(json_path, std::ios::binary);
  if (!in) {
    const int e = errno;
    return {Error::message("read whisper json " + json_path.string() + ": " + errno_text(e))};
  }
  std::ostringstream body;
  body << in.rdbuf();
  in.close();
  remove_quietly(json_path);
  const std::string text = body.str();
  if (!core::valid_utf8(text))
    return {Error::message("read whisper json " + json_path.string() + ": stream did not contain valid UTF-8")};
  auto segments = parse_whisper_json(text);
  if (!segments) return {segments.error()};
  Transcript t;
  for (size_t i = 0; i < segments->size(); ++i) {
    if (i) t.text.push_back(' ');
    t.text += (*segments)[i].text;
  }
  t.segments_json = segments_to_json(*segments);
  return {std::move(t)};
}

// The plain-text run: the whole output at the end, no timestamps, no segments.
Result<Transcript> run_whisper_plain(const std::string& cli, const std::string& model, const std::string& wav,
                                     const ChildLimits& limits) {
  platform::ChildOptions opts = child_options(limits);
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  opts.max_capture_bytes = WHISPER_TEXT_CAPTURE_BYTES;
  auto run = platform::run_child(cli, whisper_args({"-m", model, "-f", wav, "-nt"}), opts);
  if (!run) return Error::message("whisper-cli spawn failed: " + run.error().text());
  if (run->end == platform::ChildEnd::Cancelled) return Error::message(CANCELLED_BY_OPERATOR);
  if (run->end == platform::ChildEnd::TimedOut)
    return Error::message("whisper-cli " + platform::describe_end(*run, opts));
  if (!run->success()) return whisper_failed(run->err);
  const std::string out = core::utf8_lossy(run->out);
  std::string joined;
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string_view line(out.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (!is_non_speech_line(line)) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(line);
    }
    if (nl == out.size()) break;
  }
  return Transcript{std::string(trim_unicode(joined)), std::nullopt};
}

}  // namespace

std::string whisper_failure_cause(std::string_view err) {
  std::optional<std::string_view> first_failure, last;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    if (nl == std::string_view::npos) nl = err.size();
    std::string_view line = trim_unicode(err.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    last = line;
    if (!first_failure && is_failure_line(line)) first_failure = line;
  }
  if (first_failure) return std::string(*first_failure);
  if (last) return std::string(*last);
  return "it printed nothing";
}

Result<Transcript> run_whisper(const std::string& whisper_cli_path, const std::string& model_path,
                               const std::string& wav_path, const EnrichSink* sink, const ChildLimits& limits) {
  const ChildLimits bounded = with_sink_flag(limits, sink);
  fs::path base = wav_path;
  base.replace_extension();
  fs::path json_path = base;
  json_path += ".json";
  remove_quietly(json_path);
  auto first = run_whisper_json(whisper_cli_path, model_path, wav_path, base.string(), json_path, sink, bounded);
  remove_quietly(json_path);
  if (first.result || first.stopped) return std::move(first.result);
  // A transcript file that is missing or unreadable after a run that went
  // well is dropped: plain text still gives the words, only without times.
  return run_whisper_plain(whisper_cli_path, model_path, wav_path, bounded);
}

Result<Transcript> transcribe_media(const std::string& ffmpeg_path, const std::string& whisper_cli_path,
                                    const std::string& model_path, const std::string& media_path,
                                    const EnrichSink* sink, const ChildLimits& limits) {
  const ChildLimits bounded = with_sink_flag(limits, sink);
  TRY_ASSIGN(wav, extract_audio_wav(ffmpeg_path, media_path, bounded));
  auto result = run_whisper(whisper_cli_path, model_path, *wav, sink, bounded);
  remove_quietly(*wav);
  return result;
}

}  // namespace tessiva::app
