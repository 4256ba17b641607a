// Speech to text on the user's machine: the one-time download of the speech
// model, the 16 kHz mono sound track cut out by ffmpeg, the whisper-cli run
// (a timed JSON transcript first, plain text as the fallback) with its
// recognised lines streamed live, and the stored form of the timed segments.
// When to transcribe and what a failure means belong to the description of an
// item.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/models.h"  // DownloadOptions
#include "app/enrich/enrich_sink.h"
#include "app/enrich/scenes.h"  // ChildLimits, make_enrich_temp_dir
#include "core/result.h"

namespace tessiva::app {

// ---- Data
// One timed piece of speech.
struct TranscriptSegment {
  double start = 0;  // seconds from the start of the media
  double end = 0;    // seconds
  std::string text;  // trimmed, never empty
  bool operator==(const TranscriptSegment&) const = default;
};

// The result of one transcription.
struct Transcript {
  std::string text;  // the whole transcript
  // The segments in their stored form (segments_to_json); absent when the
  // plain-text fallback made the transcript.
  std::optional<std::string> segments_json;
};

// ---- The speech model
// The label of its download in error texts ("download whisper model: …").
inline constexpr const char* SPEECH_MODEL_LABEL = "whisper model";
// Where the model is fetched from: TESSIVA_SPEECH_MODEL_URL, or the built-in
// placeholder address. Any thread.
std::string speech_model_url();

// Makes sure the speech model file exists. Returns at once when it does;
// otherwise downloads speech_model_url() into "<model without extension>.part"
// beside it (continuing a part file left by an earlier attempt) and renames it
// into place only when the bytes received match the announced size (any size
// when none was announced). One download per file at a time, process-wide;
// a caller that waited finds the finished file. Errors: "whisper model path
// has no parent directory", "create {dir}: {cause}", the downloader's texts
// ("download whisper model: HTTP 404 Not Found", …), "download whisper model:
// got {n} bytes, expected {total}" (the part file is kept for the next
// attempt), "finalize whisper model: {cause}", and the space, size, stall and
// stop rules of fetch_into_part under `opts` (a stopped download fails with
// "cancelled by operator" and lets go of the file at once). Blocking; any
// worker thread.
Result<void> ensure_speech_model(const std::filesystem::path& model_path, const DownloadOptions& opts = {});

// ---- Transcription. Blocking; any worker thread. Every ffmpeg and whisper-cli
// run is killed when `limits` fire; the flag watched is limits.cancel or, when
// that is empty, the sink's.
// The sound track of `media_path` as a 16 kHz mono WAV in the per-user temp
// folder (make_enrich_temp_dir "wav"); the caller deletes it. Errors: "ffmpeg
// spawn failed: {cause}", "ffmpeg found no decodable audio track" (no file is
// left), CANCELLED_BY_OPERATOR.
Result<std::string> extract_audio_wav(const std::string& ffmpeg_path, const std::string& media_path,
                                      const ChildLimits& limits = {});

// whisper-cli on one WAV: "-m model -f wav -oj -of <wav without extension>
// -t {its thread share}" with the recognised "[time --> time] text" lines of
// its output sent through the sink as "enrich:stream" deltas ("text "), then
// its JSON transcript read into segments. When the run went well but its JSON
// transcript is missing or unreadable, one plain run with "-nt" (no live text)
// gives the text without segments. The JSON file is deleted. A run that fails
// is not repeated: its whole standard error goes to the application log
// ("whisper: whisper-cli failed - {cause}", then "whisper: {line}" for each
// line) and the error is "whisper-cli exited with an error: {cause}", one line
// (whisper_failure_cause). Other errors: CANCELLED_BY_OPERATOR, "whisper-cli
// spawn failed: {cause}", "whisper-cli timed out after N s" (or "N ms").
Result<Transcript> run_whisper(const std::string& whisper_cli_path, const std::string& model_path,
                               const std::string& wav_path, const EnrichSink* sink, const ChildLimits& limits = {});

// extract_audio_wav, run_whisper, and the WAV deleted whatever happened.
// Errors: those of the two steps.
Result<Transcript> transcribe_media(const std::string& ffmpeg_path, const std::string& whisper_cli_path,
                                    const std::string& model_path, const std::string& media_path,
                                    const EnrichSink* sink, const ChildLimits& limits = {});

// ---- Pure helpers
// The one line of whisper-cli's standard error that names why it failed: the
// first line that reports an error or a failure (is_failure_line), else the
// last non-blank line, else "it printed nothing". Trimmed.
std::string whisper_failure_cause(std::string_view err);

// True for text without speech: blank, only music notes (U+266A, U+266B) and
// white space, or one bracketed marker such as "(music)" or "[ Silence ]"
// (more than two characters, no "(" or "[" inside). "()" and "[]" are speech.
bool is_non_speech_line(std::string_view text);

// whisper-cli's JSON transcript ({"transcription":[{"offsets":{"from","to"},
// "text"}, …]}, milliseconds; other keys skipped) as segments: texts trimmed,
// non-speech ones dropped, times in seconds. Errors: "parse whisper json: {why}".
Result<std::vector<TranscriptSegment>> parse_whisper_json(std::string_view json_text);

// The stored form: [{"start":1.23,"end":4.56,"text":"Hello."},…] compactly,
// numbers in shortest round-trip form with a fraction (2.0), non-finite as
// null; [] for none.
std::string segments_to_json(const std::vector<TranscriptSegment>& segments);

// The text of a live output line: after the first "]" of a trimmed line that
// starts with "[", trimmed; absent for any other line and for non-speech.
std::optional<std::string> whisper_live_text(std::string_view line);

}  // namespace tessiva::app
