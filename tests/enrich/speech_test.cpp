// Speech transcription: the pure readers (non-speech lines, whisper-cli's JSON,
// the stored segment form, live lines), then whole transcriptions of clips
// generated with real ffmpeg through the whisper-cli stand-in: the JSON road
// with live text, the plain-text fallback, cancellation, time-outs, output
// that goes on after a broken line, and media without sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>

#include "app/base/applog.h"
#include "app/engine/thread_split.h"
#include "app/enrich/speech.h"
#include "app/platform/user_temp.h"
#include "support/media.h"
#include "support/scoped_env.h"
#include "support/standins.h"
#include "support/temp_dir.h"

namespace tessiva::testing {
namespace {

using app::TranscriptSegment;

// ---- Pure readers

TEST(NonSpeechLine, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  // A line is non-speech when it is blank, made of music notes and white space, or one bracket
  // pair around the whole trimmed line. "(a) and (b)" also begins and ends with brackets but holds
  // speech between two pairs, so it must count as text. Empty, nested and unclosed brackets count
  // as text too.
  const Case cases[] = {
      {"", true},
      {"   \t ", true},
      {"\xe2\x99\xaa \xe2\x99\xaa", true},             // ♪ ♪
      {"\xe2\x99\xab\xe2\x80\x83\xe2\x99\xaa", true},  // ♫, em space, ♪
      {"  (music) ", true},
      {"[ Silence ]", true},
      {"[BLANK_AUDIO]", true},
      {"(a) and (b)", false},
      {"[a] [b]", false},
      {"((nested))", false},
      {"()", false},
      {"[]", false},
      {"(x", false},
      {"Hello.", false},
      {"\xe2\x99\xaa la la \xe2\x99\xaa", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::is_non_speech_line(c.text), c.want);
  }
}

TEST(WhisperLiveText, Table) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  // A live line needs a bracketed time stamp at its start; other console output, such as the
  // timings line, gives no value. The stamp ends at the first closing bracket, so a later one in
  // the spoken text survives, as in "a ] b". The rest is trimmed, and a marker such as
  // "(applause)" gives no value either.
  const Case cases[] = {
      {"[00:00:00.000 --> 00:00:02.000]   Hello there.  ", "Hello there."},
      {"  [00:00:02.000 --> 00:00:04.000]  (applause)", std::nullopt},
      {"[00:00:04.000 --> 00:00:05.000]  a ] b", "a ] b"},
      {"[no closing bracket", std::nullopt},
      {"whisper_print_timings: total time = 10 ms", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(app::whisper_live_text(c.line), c.want);
  }
}

// Wraps comma-separated segment objects in a whole document. The `systeminfo` and `result` keys
// are there so that each case also shows that unrelated keys are skipped.
std::string transcription(const std::string& segments) {
  return R"({"systeminfo":"x","result":{"language":"en"},"transcription":[)" + segments + "]}";
}

TEST(WhisperJson, ReadsSegments) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<TranscriptSegment> want;
  };
  // Offsets are milliseconds and may be fractional: 1230 becomes 1.23 s and 9500.5 becomes 9.5005
  // s. The `timestamps` strings are not used. Some literals need the `R"j(` delimiter because
  // their text contains a bracket followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {"texts trimmed, markers dropped, times in seconds",
       transcription(R"({"timestamps":{"from":"00:00:01,230"},"offsets":{"from":1230,"to":4560},"text":" Hello."},)"
                     R"({"offsets":{"from":4560,"to":6000},"text":"  (music) "},)"
                     R"({"offsets":{"from":6000,"to":7000},"text":"\u266a \u266a"},)"
                     R"({"offsets":{"from":7000,"to":8000},"text":"[ Silence ]"},)"
                     R"j({"offsets":{"from":8000,"to":9500.5},"text":"(a) and (b)"})j"),
       {{1.23, 4.56, "Hello."}, {8.0, 9.5005, "(a) and (b)"}}},
      {"only markers", transcription(R"j({"offsets":{"from":0,"to":1},"text":"(music)"})j"), {}},
      {"no segments", transcription(""), {}},
      {"extra keys anywhere, also doubled",
       R"({"transcription":[{"offsets":{"from":0,"to":1000,"x":1,"x":2},)"
       R"("text":"Hi","tokens":[{"text":"a"},{"text":"b"}]}],"extra":[1]})",
       {{0.0, 1.0, "Hi"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = app::parse_whisper_json(c.json);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(WhisperJson, RefusesWhatTheTranscriptCannotBeReadFrom) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // the text begins so
  };
  // A known field that is missing, doubled or of the wrong type refuses the whole document, rather
  // than dropping one segment. Doubled keys that the reader does not use are accepted, as the `x`
  // keys in the test above show.
  const Case cases[] = {
      {"segment without offsets", transcription(R"({"text":"Hi"})"), "parse whisper json: missing field `offsets`"},
      {"segment without text", transcription(R"({"offsets":{"from":0,"to":1}})"),
       "parse whisper json: missing field `text`"},
      {"offsets without to", transcription(R"({"offsets":{"from":0},"text":"a"})"),
       "parse whisper json: missing field `to`"},
      {"no transcription", R"({"result":{}})", "parse whisper json: missing field `transcription`"},
      {"doubled text", transcription(R"({"offsets":{"from":0,"to":1},"text":"a","text":"b"})"),
       "parse whisper json: duplicate field `text`"},
      {"doubled from", transcription(R"({"offsets":{"from":0,"from":1,"to":2},"text":"a"})"),
       "parse whisper json: duplicate field `from`"},
      {"doubled transcription", R"({"transcription":[],"transcription":[]})",
       "parse whisper json: duplicate field `transcription`"},
      {"segment of the wrong shape", transcription("[1,2]"),
       "parse whisper json: invalid type: a sequence, expected struct JsonSegment"},
      {"offsets of the wrong shape", transcription(R"({"offsets":[0,1],"text":"a"})"),
       "parse whisper json: invalid type: a sequence, expected struct JsonOffsets"},
      {"root of the wrong shape", "[]", "parse whisper json: invalid type: a sequence, expected struct JsonTranscript"},
      {"time as text", transcription(R"({"offsets":{"from":"0","to":1},"text":"a"})"),
       "parse whisper json: invalid type: a string"},
      {"text after the value", transcription("") + " x", "parse whisper json: "},
      {"cut short", R"({"transcription": [)", "parse whisper json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = app::parse_whisper_json(c.json);
    ASSERT_FALSE(got.ok());
    // The comparison is by prefix, because some cases pin only the start of the message: for
    // trailing text and for a document cut short, what follows "parse whisper json: " is left
    // open.
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
  }
  // White space after the value is fine.
  EXPECT_TRUE(app::parse_whisper_json(transcription("") + " \n\t").ok());
}

TEST(SegmentsJson, StoredForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> segments;
    std::string want;
  };
  const Case cases[] = {
      {"none", {}, "[]"},
      {"whole and fractional seconds",
       {{0.0, 2.5, "Hi"}, {12.34, 60, "there"}},
       R"([{"start":0.0,"end":2.5,"text":"Hi"},{"start":12.34,"end":60.0,"text":"there"}])"},
      {"shortest round trip", {{1.23, 4.56, "x"}}, R"([{"start":1.23,"end":4.56,"text":"x"}])"},
      {"escapes and UTF-8 kept",
       {{0, 1, "say \"hi\"\\\n\xc3\xa9"}},
       R"([{"start":0.0,"end":1.0,"text":"say \"hi\"\\\n)"
       "\xc3\xa9"
       R"("}])"},
      {"not finite as null", {{inf, std::nan(""), "x"}}, R"([{"start":null,"end":null,"text":"x"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::segments_to_json(c.segments), c.want);
  }
}

// ---- Whole transcriptions through the stand-in

class TranscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"WHISPER_STANDIN_SEGMENTS", "WHISPER_STANDIN_MODE", "WHISPER_STANDIN_JSON",
                          "WHISPER_STANDIN_LINE_DELAY_MS", "WHISPER_STANDIN_STDERR", "WHISPER_STANDIN_FLOOD_KIB"})
      env_.unset(v);
    env_.set("WHISPER_STANDIN_RECORD", record_);
    env_.set("WHISPER_STANDIN_PIDFILE", pidfile_);
    write_file(model_, "model");
    bus_ = std::make_shared<platform::EventBus>();
    // Collects the live text that `transcribe()` sends through the sink. `mu_` guards `deltas_`
    // here and in `deltas()`, so the list can be filled on a thread other than the test's own.
    bus_->subscribe([this](const platform::Event& e) {
      if (e.name != "enrich:stream") return;
      std::lock_guard lock(mu_);
      deltas_.push_back(nlohmann::json::parse(e.payload_json)["delta"].get<std::string>());
      // Raising the flag inside the event callback places the cancellation after whisper-cli has
      // produced text. `transcribe()` hands the same flag to the sink, so the running
      // transcription sees it.
      if (cancel_on_first_delta_) flag_->store(true);
    });
  }
  void TearDown() override {
    // Each test of this fixture also checks that no temporary file stays behind, whether it
    // succeeded, failed or was cancelled. The clean-up below comes after the check, so that one
    // test's leftovers are reported once and do not fail the next test.
    EXPECT_EQ(our_temp_entries(), std::vector<std::string>{});
    if (auto dir = platform::user_temp_dir())
      for (auto& n : our_temp_entries()) platform::remove_entry_nofollow(*dir, n);
  }

  // A clip with a 440 Hz tone of `secs` seconds (and a picture when `video`).
  std::string media(const std::string& name, int secs, bool video) {
    // The sound comes from ffmpeg's own generator, so no sample files are needed. The output
    // container follows from the extension of `name`, which is how the tests get MP4, M4A and WAV
    // from the same call.
    std::vector<std::string> argv = {FFMPEG,  "-hide_banner", "-loglevel",
                                     "error", "-y",           "-f",
                                     "lavfi", "-i",           "sine=f=440:sample_rate=44100:d=" + std::to_string(secs)};
    if (video) {
      for (std::string a : {"-f", "lavfi", "-i"}) argv.push_back(a);
      // The picture has the same length as the tone, and `-shortest` ends the file with the
      // shorter stream. Both sides of the frame are even because yuv420p halves the colour planes
      // in each direction.
      argv.push_back("color=c=black:s=64x48:r=5:d=" + std::to_string(secs));
      for (std::string a : {"-pix_fmt", "yuv420p", "-shortest"}) argv.push_back(a);
    }
    argv.push_back(dir_ / name);
    run_tool(argv);
    return dir_ / name;
  }

  Result<app::Transcript> transcribe(const std::string& path, const app::ChildLimits& limits = {}) {
    // The sink lives on this stack frame and is passed by pointer, so it has to outlast the call.
    // It ties together the bus that `SetUp()` listens on, the item id and the cancel flag.
    app::EnrichSink sink{app::AppHandle{bus_, nullptr}, "item1", flag_};
    return app::transcribe_media(FFMPEG, standin("whisper-cli"), model_, path, &sink, limits);
  }

  // The recorded whisper-cli runs, each as its argument line.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream in(read_file(record_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> deltas() {
    std::lock_guard lock(mu_);
    return deltas_;
  }

  // Must stay ahead of the three paths below: members are initialised in the order of declaration,
  // and those paths are built from this directory.
  TempDir dir_;
  ScopedEnv env_;
  std::string record_ = dir_ / "whisper.log";
  std::string pidfile_ = dir_ / "whisper.pid";
  std::string model_ = dir_ / "ggml-base.bin";
  std::shared_ptr<platform::EventBus> bus_;
  app::CancelFlag flag_ = app::new_cancel_flag();
  std::mutex mu_;
  std::vector<std::string> deltas_;
  bool cancel_on_first_delta_ = false;
};

// Each entry is start in ms, end in ms and text. The middle one is a marker and must vanish from
// the text, the segments and the live deltas, which leaves a gap from 1.5 s to 3.0 s in the
// expected times.
constexpr const char* kScript = R"([[0,1500," Hello."],[1500,3000,"  (music) "],[3000,4560,"World"]])";

TEST_F(TranscribeTest, JsonRoadGivesSegmentsAndLiveTextOfASoundTrack) {
  env_.set("WHISPER_STANDIN_SEGMENTS", kScript);
  // The stand-in accepts only a 16 kHz mono 16-bit WAV, so a video's 44.1 kHz
  // tone getting through shows the sound track was converted.
  auto got = transcribe(media("clip.mp4", 3, true));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->text, "Hello. World");
  ASSERT_TRUE(got->segments_json);
  EXPECT_EQ(*got->segments_json,
            R"([{"start":0.0,"end":1.5,"text":"Hello."},{"start":3.0,"end":4.56,"text":"World"}])");
  // Each delta ends in a space, so that a listener can append them one after another, whereas the
  // final text has no trailing space. The marker segment sends no delta at all.
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Hello. ", "World "}));

  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  const std::string pid = std::to_string(::getpid());
  const std::regex json_run("-m " + model_ + " -f (/\\S+/trovenix_wav_" + pid + "_[0-9]+)\\.wav -oj -of (\\S+) -t " +
                            std::to_string(app::machine_thread_split().whisper));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r[0], m, json_run)) << r[0];
  // The first group is the WAV's path without its extension, the second the `-of` argument. Their
  // equality shows that the JSON is written beside the WAV under the same unique name, which
  // includes this process's id.
  EXPECT_EQ(m[1].str(), m[2].str());
}

TEST_F(TranscribeTest, DefaultScriptFollowsTheLengthOfTheSoundTrack) {
  // Audio-only input; 12 s give the stand-in's segments at 0, 5 and 10 s.
  auto got = transcribe(media("talk.m4a", 12, false));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->text, "Segment 1. Segment 2. Segment 3.");
  ASSERT_TRUE(got->segments_json);
  EXPECT_TRUE(got->segments_json->starts_with(R"([{"start":0.0,"end":5.0,"text":"Segment 1."})"))
      << *got->segments_json;
}

TEST_F(TranscribeTest, UnreadableJsonFallsBackToPlainTextWithoutSegments) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Case cases[] = {
      {"malformed JSON", {{"WHISPER_STANDIN_MODE", "bad-json"}}},
      {"no JSON file", {{"WHISPER_STANDIN_MODE", "no-json"}}},
      {"segment without offsets", {{"WHISPER_STANDIN_JSON", R"({"transcription":[{"text":"Hello."}]})"}}},
  };
  const std::string clip = media("clip.wav", 5, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so that each case's settings end with the case. Otherwise
    // "no-json" would still be in force when the third case supplies its own JSON.
    ScopedEnv env;
    env.set("WHISPER_STANDIN_SEGMENTS", kScript);
    for (auto& [k, v] : c.env) env.set(k, v);
    // Starts the record afresh, so that the count of two below covers this case's runs and not
    // those of earlier cases.
    fs::remove(record_);
    auto got = transcribe(clip);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->text, "Hello. World");
    // The plain-text run is made with `-nt`, which prints no times, so there is nothing to build
    // segments from. The text itself is the same as on the JSON road, with the marker left out.
    EXPECT_EQ(got->segments_json, std::nullopt);
    const auto r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].find(" -oj -of ") != std::string::npos) << r[0];
    // The second run reads a WAV again but asks for no JSON file: `-nt` takes the place of `-oj
    // -of`, and the thread count stays the same.
    EXPECT_TRUE(r[1].ends_with(".wav -nt -t " + std::to_string(app::machine_thread_split().whisper))) << r[1];
  }
}

// A run that fails is not repeated: the item gets the one line that names the
// cause, the application log the whole output.
TEST_F(TranscribeTest, AFailedRunGivesOneLineAndLogsItsWholeOutput) {
  const std::string clip = media("clip.wav", 2, false);
  const fs::path log = dir_ / "tessiva.log";
  app::applog::init(log);
  const std::string model_gone_cause = "whisper_init_from_file_with_params_no_state: failed to open '" + model_ + "'";
  struct Case {
    const char* name;
    std::string mode, stderr_text;
    bool remove_model;
    std::string want;
    std::vector<std::string> logged;
  };
  // The item's error takes one trimmed line, while the log keeps each line with its spaces. A line
  // that reports a failure is preferred, in any letter case, and the first such line wins: the
  // "ERROR not all tensors" line is chosen over the later "error:" line and over "bye".
  const Case cases[] = {
      {"a line without error words", "fail", "  whisper: out of memory \n", false,
       "whisper-cli exited with an error: whisper: out of memory", {"whisper:   whisper: out of memory "}},
      {"the first line that reports the failure", "fail-json",
       "whisper_init: loading\nwhisper_model_load: ERROR not all tensors loaded\nerror: failed to initialize\nbye",
       false, "whisper-cli exited with an error: whisper_model_load: ERROR not all tensors loaded",
       {"whisper: whisper_init: loading", "whisper: whisper_model_load: ERROR not all tensors loaded",
        "whisper: error: failed to initialize", "whisper: bye"}},
      {"nothing printed", "fail", "", false, "whisper-cli exited with an error: it printed nothing", {}},
      // The stand-in fails like the real program when the model is gone.
      {"the model file missing", "", "", true, "whisper-cli exited with an error: " + model_gone_cause,
       {"whisper: whisper_init_from_file_with_params_no_state: loading model from '" + model_ + "'",
        "whisper: " + model_gone_cause, "whisper: error: failed to initialize whisper context"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (!c.mode.empty()) env.set("WHISPER_STANDIN_MODE", c.mode);
    env.set("WHISPER_STANDIN_STDERR", c.stderr_text);
    // Nothing writes the model back within this test, so the case that removes it has to stay last
    // in the table.
    if (c.remove_model) fs::remove(model_);
    fs::remove(record_);
    // The log is emptied per case by removing the file, so the lines gathered below belong to this
    // run alone.
    fs::remove(log);
    auto got = transcribe(clip);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(runs().size(), 1u) << "a failed run is not repeated";
    std::vector<std::string> lines;
    std::istringstream in(read_file(log));
    // Keeps the lines from whisper and cuts everything up to the first "] ", so that the
    // comparison does not depend on what the logger puts in front.
    for (std::string line; std::getline(in, line);)
      if (line.find("] whisper: ") != std::string::npos) lines.push_back(line.substr(line.find("] ") + 2));
    ASSERT_FALSE(lines.empty());
    // The first logged line is a summary with the same cause as the item's error but a different
    // introduction, so the error's own introduction is cut off before comparing. The program's
    // output follows in its original order; when nothing was printed, the summary stands alone.
    EXPECT_EQ(lines[0], "whisper: whisper-cli failed - " + c.want.substr(std::string("whisper-cli exited with an error: ").size()));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.logged);
  }
  {
    // A program that cannot be started is reported as a spawn failure with the system's reason,
    // not as an exit with an error. The model is already gone here, but the start fails before it
    // matters.
    app::EnrichSink sink{app::AppHandle{bus_, nullptr}, "item1", flag_};
    auto got = app::transcribe_media(FFMPEG, dir_ / "no-whisper-cli", model_, clip, &sink);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "whisper-cli spawn failed: No such file or directory");
  }
}

TEST(WhisperFailureCause, Table) {
  struct Case {
    const char* name;
    std::string err;
    std::string want;
  };
  // The first line that reports a failure wins; without one, the last line that is not blank is
  // taken. In both cases white space and carriage returns around it are removed, so "a\r\nError:
  // b\r\n" gives "Error: b". Blank output gets a fixed text instead of an empty cause.
  const Case cases[] = {
      {"first failure line", "load\nx: failed to read\nerror: later\n", "x: failed to read"},
      {"no failure line: the last", "one\n  two  \n\n", "two"},
      {"carriage returns", "a\r\nError: b\r\n", "Error: b"},
      {"nothing", " \n\n", "it printed nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::whisper_failure_cause(c.err), c.want);
  }
}

TEST_F(TranscribeTest, CancelKillsWhisperAndLeavesNoTempFile) {
  env_.set("WHISPER_STANDIN_SEGMENTS", kScript);
  env_.set("WHISPER_STANDIN_MODE", "hang");  // prints one line, then sleeps ten minutes
  cancel_on_first_delta_ = true;
  const auto started = std::chrono::steady_clock::now();
  auto got = transcribe(media("clip.wav", 5, false));
  // Ended long before the stand-in's ten-minute hang: whisper was killed,
  // not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "cancelled by operator");
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Hello. "}));
  // No fallback run, and the process is gone.
  EXPECT_EQ(runs().size(), 1u);
  const pid_t pid = std::stoi(read_file(pidfile_));
  // Signal 0 delivers nothing and just looks the process up. ESRCH means that it was also waited
  // for: a killed child that nobody has reaped would still be found, and the call would return 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(TranscribeTest, CancelBeforeTheStartRunsNothing) {
  // The flag is already up when the transcription begins, so the cancellation has to be noticed
  // before whisper-cli is started. The empty record below shows that.
  flag_->store(true);
  auto got = transcribe(media("clip.wav", 2, false));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "cancelled by operator");
  EXPECT_EQ(runs().size(), 0u);
}

TEST_F(TranscribeTest, DeadlineKillsWhisperWithoutAFallback) {
  env_.set("WHISPER_STANDIN_MODE", "hang");
  // The sound track is extracted first, so the deadline is whisper-cli's
  // alone: a slow ffmpeg on a busy machine cannot use it up.
  auto wav = app::extract_audio_wav(FFMPEG, media("clip.wav", 5, false));
  ASSERT_TRUE(wav.ok()) << wav.error().text();
  app::ChildLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  app::EnrichSink sink{app::AppHandle{bus_, nullptr}, "item1", flag_};
  auto got = app::run_whisper(standin("whisper-cli"), model_, *wav, &sink, limits);
  // `extract_audio_wav` leaves the WAV to its caller, and `run_whisper` is called directly here,
  // so the test has to delete it. This stands before the assertions because a failed ASSERT leaves
  // the test at once, and `TearDown()` would then report the file as well.
  fs::remove(*wav);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("whisper-cli timed out after ")) << got.error().text();
  EXPECT_EQ(runs().size(), 1u);
  const pid_t pid = std::stoi(read_file(pidfile_));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(TranscribeTest, OutputAfterABrokenLineIsStillReadSoTheJsonRoadSucceeds) {
  // After its first segment the stand-in prints a line of invalid UTF-8 and
  // then a megabyte more: were its output closed at the broken line, it would
  // die of SIGPIPE and the fallback would run.
  env_.set("WHISPER_STANDIN_SEGMENTS", kScript);
  env_.set("WHISPER_STANDIN_MODE", "bad-utf8");
  auto got = transcribe(media("clip.wav", 5, false));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->text, "Hello. World");
  EXPECT_TRUE(got->segments_json);
  // Live text stops at the broken line, so "World" is not streamed. It still appears in the final
  // text, which comes from the JSON file and not from the console output.
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Hello. "}));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(TranscribeTest, MediaWithoutSoundFailsBeforeWhisperRuns) {
  run_tool({FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:r=5:d=2",
            "-pix_fmt", "yuv420p", dir_ / "silent.mp4"});
  std::string noise(4000, '\0');
  // Fills the file with a fixed arithmetic pattern instead of random bytes, so that each run of
  // the test gives ffmpeg the same unreadable input.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  write_file(dir_ / "damaged.mp4", noise);
  // A video without a sound track, a damaged file and a missing one all end in the same message.
  // The temporary entries are checked inside the loop, so that a leftover is blamed on the input
  // that caused it.
  for (const char* name : {"silent.mp4", "damaged.mp4", "missing.mp4"}) {
    SCOPED_TRACE(name);
    auto got = transcribe(dir_ / name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "ffmpeg found no decodable audio track");
    EXPECT_EQ(our_temp_entries(), std::vector<std::string>{});
  }
  EXPECT_EQ(runs().size(), 0u);
  auto got = app::transcribe_media(dir_ / "no-ffmpeg", standin("whisper-cli"), model_, dir_ / "silent.mp4", nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "ffmpeg spawn failed: No such file or directory");
}

TEST_F(TranscribeTest, WithoutASinkNothingIsStreamed) {
  env_.set("WHISPER_STANDIN_SEGMENTS", kScript);
  auto got = app::transcribe_media(FFMPEG, standin("whisper-cli"), model_, media("clip.wav", 5, false), nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->text, "Hello. World");
  // The bus still has its listener, so an empty list means that no event was sent and not that
  // nobody was listening.
  EXPECT_EQ(deltas(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessiva::testing
