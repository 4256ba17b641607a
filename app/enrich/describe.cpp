// Description by kind: the photo road, the video road and the audio road.
#include "app/enrich/describe.h"

#include <bit>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "app/base/applog.h"
#include "app/enrich/caption_clean.h"
#include "app/enrich/exif_metadata.h"
#include "app/enrich/model_image.h"
#include "app/enrich/scenes.h"
#include "app/enrich/speech.h"
#include "app/enrich/vision.h"
#include "app/media/video_meta.h"
#include "app/platform/paths.h"
#include "core/text.h"

namespace tessiva::app {

// The whole text is compared, so a text that only contains the cancel words still counts as an
// Engine failure. The photo road returns this kind with its error; the video road uses it to count
// which frames failed at the engine.
FailureKind vision_failure_kind(const Error& e) {
  return e.text() == CANCELLED_BY_OPERATOR ? FailureKind::Cancelled : FailureKind::Engine;
}

namespace {

// The speech-model download stops as soon as the item's road is stopped, so a
// cancelled run never leaves a download behind holding the file.
DownloadOptions speech_download_options(const EnrichSink* sink) {
  DownloadOptions opts;
  // The callback keeps the bare sink pointer, so the options must not be used after the sink is
  // gone. Without a sink no stop callback is set.
  if (sink) opts.should_stop = [sink] { return sink->is_cancelled(); };
  return opts;
}

// Works in a fixed order: picture, model, EXIF. A failed load or model request returns before the
// EXIF block is needed, so a failed photo yields no position or capture time from here.
ItemResult<ItemDescription> describe_photo(const std::optional<std::string>& prepared, const HttpClient& client,
                                           const VisionServer& vision, const core::MediaFile& item,
                                           const std::optional<std::string>& context, const EnrichSink* sink,
                                           const std::optional<PhotoMetadata>& exif) {
  StageClock clock{sink};
  std::string jpeg;
  if (prepared) {
    jpeg = *prepared;
  } else {
    auto loaded = load_image_for_model(item.path, vision.on_cpu);
    if (!loaded) return ItemError{FailureKind::Other, loaded.error().text()};
    jpeg = std::move(*loaded);
  }
  emit_enrich_stage(clock, STAGE_DESCRIBING_PHOTO);
  auto reply = ask_vision_model(jpeg, VisionDetail::Full, context, sink, vision, client);
  if (!reply) return ItemError{vision_failure_kind(reply.error()), reply.error().text()};
  emit_enrich_stage(clock, STAGE_READING_DETAILS);
  // The road's caller may have read the EXIF block already (for its progress
  // event); a photo's file is not read a second time for it.
  const PhotoMetadata meta = exif ? *exif : read_exif_metadata(item.path);
  ItemDescription out;
  out.gps_lat = meta.latitude;
  out.gps_lon = meta.longitude;
  out.captured_unix = meta.captured_unix;
  out.description = std::move(reply->description);
  // The legible text found in the photo takes the transcript field, the same one that holds speech
  // for audio and both for video.
  out.transcript = std::move(reply->text);
  out.model = VISION_MODEL_LABEL;
  return out;
}

// One described video frame, in frame order.
struct SceneCaption {
  double ts_secs = 0;
  std::string description;          // empty when the reply had none
  std::optional<std::string> text;  // the frame's legible text
};

// Returns nothing when the file can't be opened or the read breaks; an empty file gives an empty
// string instead.
std::optional<std::string> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The error code overload keeps a failed removal from throwing, and the code is dropped: a folder
// left behind does not change the item's result.
void remove_folder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Counts lines that still have something after trimming. For "a\n\nb\n" the starts are 0, 2, 3 and
// 5: "a" counts, the empty line does not, "b" counts, and the empty piece after the last newline
// does not, giving 2.
size_t non_blank_lines(std::string_view text) {
  size_t n = 0;
  size_t start = 0;
  // A start equal to the size is still a valid position for substr and yields an empty line; the
  // step to end + 1 then passes the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_unicode(line).empty()) ++n;
    start = end + 1;
  }
  return n;
}

// The timeline rewritten shorter by the language model, when it answers with
// enough of it; otherwise the timeline as it was.
std::string tidy_timeline(const std::string& timeline, const HttpClient& client, const VisionServer& vision,
                          const EnrichSink* sink) {
  if (non_blank_lines(timeline) < TIMELINE_REWRITE_MIN_LINES) return timeline;
  auto reply = stream_chat_completion(timeline_request_body(timeline), vision.url, client, sink,
                                      chat_time_limit(vision.on_cpu));
  // Any failure of the request keeps the full timeline, so the rewriting can't fail the item.
  if (!reply) return timeline;
  // Loops are collapsed before the size is checked, so repeated output does not use up the
  // caption's bytes. The log line below still gives the size of the raw reply.
  std::string tidy = collapse_decode_loops(trim_unicode(*reply));
  if (tidy.size() > CAPTION_MAX_BYTES) {
    applog::append_line("vision: timeline reply of " + std::to_string(reply->size()) +
                        " bytes is longer than a caption; kept " + std::to_string(CAPTION_MAX_BYTES) + " bytes");
    tidy = std::string(cut_at_char_boundary(tidy, CAPTION_MAX_BYTES));
  }
  // Sizes are in bytes, after any cut. For a timeline of 1000 bytes a rewrite of 200 is taken and
  // one of 199 is dropped. An empty reply never wins: three non-blank lines take at least 5 bytes,
  // so the threshold is at least 1.
  return tidy.size() >= timeline.size() / 5 ? tidy : timeline;
}

// Fills one result step by step. The captions gathered from the frames feed both the timeline and
// the on-screen text, and speech is joined in at the end. Only a noticed cancel or engine failures
// that leave no caption return an error; other failed steps leave their part empty.
ItemResult<ItemDescription> describe_video(const HttpClient& client, const VisionServer& vision,
                                           const platform::ToolPaths& tools, const core::MediaFile& item,
                                           const std::optional<std::string>& context, const EnrichSink* sink) {
  StageClock clock{sink};
  const auto cancelled = [&] { return sink && sink->is_cancelled(); };
  ChildLimits limits;
  if (sink) limits.cancel = sink->cancel;
  const std::string ffmpeg = tools.ffmpeg.string();

  ItemDescription out;
  out.model = VISION_MODEL_LABEL;
  const VideoMetadata meta = probe_video_metadata(ffmpeg, item.path);
  if (meta.gps) {
    out.gps_lat = meta.gps->first;
    out.gps_lon = meta.gps->second;
  }

  // Speech first; any failure only leaves the video without it.
  const bool have_whisper = platform::is_regular_file(tools.whisper_cli);
  emit_enrich_stage(clock, have_whisper && !platform::is_regular_file(tools.whisper_model) ? STAGE_GETTING_SPEECH_MODEL
                                                                                           : STAGE_LISTENING);
  std::optional<Transcript> speech;
  // The whisper-cli check comes first, so no model is downloaded when there is no program to use
  // it.
  if (have_whisper && ensure_speech_model(tools.whisper_model, speech_download_options(sink))) {
    auto t =
        transcribe_media(ffmpeg, tools.whisper_cli.string(), tools.whisper_model.string(), item.path, sink, limits);
    if (t) speech = std::move(*t);
  }
  // Errors of the download and the transcription are dropped above, so a cancel during either has
  // to be noticed here, before scene detection starts.
  if (cancelled()) return ItemError{FailureKind::Cancelled, CANCELLED_BY_OPERATOR};

  emit_enrich_stage(clock, STAGE_PICKING_SCENES);
  std::vector<SceneCaption> captions;
  auto scenes = detect_scenes(ffmpeg, item.path, limits, vision.on_cpu);
  if (scenes) {
    const auto& [folder, frames] = *scenes;
    const uint64_t n = frames.size();
    // The hash of the last frame that got a reply, not of the previous frame, so slow changes add
    // up. If B is 4 bits from A and C is 8 bits from A, B is skipped, and C is still compared with
    // A and described, since 8 is over the limit of 6.
    std::optional<uint64_t> reference;
    uint64_t skipped = 0, described = 0, engine_failures = 0;
    std::optional<std::string> engine_error;
    for (uint64_t i = 0; i < n; ++i) {
      const SceneFrame& frame = frames[i];
      if (cancelled()) {
        remove_folder(folder);
        return ItemError{FailureKind::Cancelled, CANCELLED_BY_OPERATOR};
      }
      auto bytes = read_bytes(frame.path);
      // A frame that can't be read counts neither as skipped nor as an engine failure.
      if (!bytes) continue;
      std::optional<uint64_t> hash;
      // A frame that can't be decoded has no hash: it can't be matched to a shot, so it goes to
      // the model, and it leaves the reference as it was.
      if (auto image = decode_image_oriented(frame.path)) hash = frame_dhash(*image);
      if (hash && reference && std::popcount(*hash ^ *reference) <= SAME_SHOT_MAX_BITS) {
        ++skipped;
        continue;
      }
      // Counts frames sent to the model, whether or not they get an answer. The stage label uses
      // the frame's position instead: when the third of 10 frames is skipped, the next one is the
      // third described but reads "scene 4 of 10".
      ++described;
      if (sink) emit_enrich_scene(*sink, described, n, skipped, frame.ts_secs, meta.duration_secs);
      emit_enrich_stage(clock, "Describing scene " + std::to_string(i + 1) + " of " + std::to_string(n));
      auto reply = ask_vision_model(*bytes, VisionDetail::Scene, context, sink, vision, client);
      if (!reply) {
        // A cancelled request is not counted as an engine failure; the check at the top of the
        // loop ends the road before a further frame is sent.
        if (vision_failure_kind(reply.error()) == FailureKind::Engine) {
          ++engine_failures;
          if (!engine_error) engine_error = reply.error().text();
        }
        continue;
      }
      // A reply without a description is kept too, because its legible text may still belong in
      // the transcript.
      captions.push_back(SceneCaption{frame.ts_secs, reply->description.value_or(""), reply->text});
      // Set only after a reply. If a frame's request fails, a later frame of the same shot is
      // therefore still sent instead of being skipped as already described.
      if (hash) reference = hash;
    }
    if (skipped > 0) {
      applog::stderr_line("enrich: skipped " + std::to_string(skipped) + " of " + std::to_string(n) +
                          " frames as the same shot");
    }
    // Comes before the engine check, so the frames' folder is also removed when that check returns
    // an error.
    remove_folder(folder);
    // Frames that all went unanswered because the engine failed say nothing
    // about the video: the item is retried rather than stored without scenes.
    if (captions.empty() && engine_failures > 0 && !cancelled()) {
      // The text is present whenever the failure count is above zero, as both are set in the same
      // branch. A single caption is enough to keep the item.
      return ItemError{FailureKind::Engine, *engine_error};
    }
  }

  emit_enrich_stage(clock, STAGE_BUILDING_TIMELINE);
  std::vector<TimelineEntry> lines;
  for (const auto& c : captions) lines.push_back(TimelineEntry{c.ts_secs, strip_caption_opening(c.description)});
  // A timeline without content becomes an absent description, and the rewriting step is then
  // passed over.
  out.description = non_empty_text(format_timeline(merge_similar_scene_lines(lines)));
  if (out.description) {
    emit_enrich_stage(clock, STAGE_TIDYING);
    out.description = tidy_timeline(*out.description, client, vision, sink);
  }

  std::vector<std::optional<std::string>> texts;
  for (const auto& c : captions) texts.push_back(c.text);
  const std::vector<std::string> on_screen = unique_texts(texts);
  std::string transcript;
  const std::optional<std::string> spoken = speech ? non_empty_text(speech->text) : std::nullopt;
  if (spoken) transcript = *spoken;
  if (!on_screen.empty()) {
    // Speech comes first, then a blank line, then the labelled screen texts. Speech "hello" with
    // texts "EXIT" and "GATE 4" gives "hello", a blank line, and the label followed by "EXIT |
    // GATE 4". Without speech the transcript starts at the label.
    if (!transcript.empty()) transcript += "\n\n";
    transcript += ON_SCREEN_TEXT_LABEL;
    for (size_t i = 0; i < on_screen.size(); ++i) transcript += (i ? " | " : "") + on_screen[i];
  }
  if (!transcript.empty()) out.transcript = std::move(transcript);

  if (!out.description && !out.transcript) {
    applog::stderr_line("enrich: nothing readable in " + item.path + " - recorded as processed with no content");
    // This is a success, not an error, so no failure is recorded; the result still carries the
    // model label and any position found.
    return out;
  }
  // The segments cover speech only; the on-screen text added to the transcript has no entry in
  // them.
  if (speech) out.transcript_segments = speech->segments_json;
  return out;
}

// Speech is all an audio file can yield, so the failures that the video road passes over end the
// item here.
ItemResult<ItemDescription> describe_audio(const platform::ToolPaths& tools, const core::MediaFile& item,
                                           const std::optional<std::string>& context, const EnrichSink* sink) {
  if (!platform::is_regular_file(tools.whisper_cli)) {
    return ItemError{FailureKind::Other, "whisper-cli is not bundled in this build"};
  }
  if (auto ready = ensure_speech_model(tools.whisper_model, speech_download_options(sink)); !ready) {
    // The cancel text is looked at before the error's kind, so a stopped download is reported as
    // Cancelled whatever kind it carries.
    if (ready.error().text() == CANCELLED_BY_OPERATOR) return ItemError{FailureKind::Cancelled, CANCELLED_BY_OPERATOR};
    const FailureKind kind =
        ready.error().kind() == Error::Kind::Transient ? FailureKind::Transient : FailureKind::Other;
    return ItemError{kind, "whisper model unavailable: " + ready.error().text()};
  }
  ChildLimits limits;
  if (sink) limits.cancel = sink->cancel;
  auto t = transcribe_media(tools.ffmpeg.string(), tools.whisper_cli.string(), tools.whisper_model.string(), item.path,
                            sink, limits);
  if (!t) {
    const bool stopped = t.error().text() == CANCELLED_BY_OPERATOR;
    return ItemError{stopped ? FailureKind::Cancelled : FailureKind::Other, t.error().text()};
  }
  ItemDescription out;
  // The note does not reach the transcription; it is only stored as the description, and a blank
  // one is left out.
  if (context) out.description = non_empty_text(*context);
  // A recording without speech is a success with no transcript.
  out.transcript = non_empty_text(t->text);
  out.transcript_segments = t->segments_json;
  out.model = TRANSCRIPT_MODEL_LABEL;
  return out;
}

}  // namespace

// Picks the road by kind and passes each one only what it uses: the prepared picture and the EXIF
// facts go to photos alone, and audio needs neither the vision server nor the HTTP client.
ItemResult<ItemDescription> describe_item(const std::optional<std::string>& jpeg, const HttpClient& client,
                                          const VisionServer& vision, const platform::ToolPaths& tools,
                                          const core::MediaFile& item, const std::optional<std::string>& context,
                                          const EnrichSink* sink, const std::optional<PhotoMetadata>& exif) {
  switch (item.kind) {
    case core::MediaKind::Image: return describe_photo(jpeg, client, vision, item, context, sink, exif);
    case core::MediaKind::Video: return describe_video(client, vision, tools, item, context, sink);
    case core::MediaKind::Audio: return describe_audio(tools, item, context, sink);
  }
  // Reached only when the kind holds a value outside the three cases. The switch has no default,
  // so compilers can warn when a new kind is not handled.
  return ItemError{FailureKind::Other, "unknown media kind"};
}

}  // namespace tessiva::app
