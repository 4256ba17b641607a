// Videos and audio through the enrichment run and understand_one, with real
// ffmpeg, the llama-server stand-in and the whisper-cli stand-in: the
// timeline, speech and on-screen text of a video, a video whose frames all
// fail at the engine, audio without whisper-cli, and an operator's note on an
// audio file.
#include <algorithm>

#include "app/engine/server.h"
#include "app/enrich/pipeline_version.h"
#include "support/enrich_run.h"

namespace tessiva {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class DescribeMediaTest : public testing::EnrichRunTest {
 protected:
  void SetUp() override {
    EnrichRunTest::SetUp();
    st().tools.ffmpeg = testing::FFMPEG;
    st().tools.whisper_cli = testing::standin("whisper-cli");
    fs::create_directories(st().tools.whisper_model.parent_path());
    testing::write_file(st().tools.whisper_model, "not a real speech model");
    env_.set("WHISPER_STANDIN_SEGMENTS", R"([[0, 1500, "Hello there."]])");
  }

  // Six seconds in three different pictures (test card, bars, colour bands)
  // over a tone.
  fs::path three_shot_video(const fs::path& file) {
    fs::create_directories(file.parent_path());
    testing::run_tool({testing::FFMPEG,
                       "-v",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc=d=2:s=160x120:r=10",
                       "-f",
                       "lavfi",
                       "-i",
                       "smptebars=d=2:s=160x120:r=10",
                       "-f",
                       "lavfi",
                       "-i",
                       "rgbtestsrc=d=2:s=160x120:r=10",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=f=440:d=6",
                       "-filter_complex",
                       "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]",
                       "-map",
                       "[v]",
                       "-map",
                       "3:a",
                       "-c:v",
                       "libx264",
                       "-pix_fmt",
                       "yuv420p",
                       "-c:a",
                       "aac",
                       "-shortest",
                       file.string()});
    return file;
  }
  fs::path tone(const fs::path& file) {
    fs::create_directories(file.parent_path());
    testing::run_tool(
        {testing::FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", file.string()});
    return file;
  }
  // The stand-in answers chat requests with these texts in turn.
  void replies(const std::vector<std::string>& texts) {
    const fs::path p = tmp() / "replies.json";
    testing::write_file(p, json(texts).dump());
    env_.set("LLAMA_STANDIN_CHAT_REPLIES", p.string());
    env_.unset("LLAMA_STANDIN_CHAT_REPLY");
  }
  std::vector<std::string> stage_labels(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : parsed("enrich:stage"))
      if (s["id"] == id) out.push_back(s["label"]);
    return out;
  }
};

TEST_F(DescribeMediaTest, TheQueueIsWorkedImagesFirstThenVideosThenAudio) {
  // Catalogued in the order audio, video, image, image.
  tone(tmp() / "a" / "tone.wav");
  index(tmp() / "a");
  three_shot_video(tmp() / "b" / "clip.mp4");
  index(tmp() / "b");
  photo(tmp() / "c" / "first.jpg");
  photo(tmp() / "c" / "second.jpg");
  index(tmp() / "c");
  auto images = cat().pending_batch(core::MediaKind::Image, 10);
  ASSERT_TRUE(images && images->size() == 2u);
  run_to_end();

  std::vector<std::string> order;
  for (const auto& p : parsed("enrich:progress"))
    if (p["id"] != "" && std::find(order.begin(), order.end(), p["filename"]) == order.end())
      order.push_back(p["filename"]);
  EXPECT_EQ(order, (std::vector<std::string>{(*images)[0].filename, (*images)[1].filename, "clip.mp4", "tone.wav"}));
  EXPECT_EQ(events("enrich:done"), std::vector<std::string>{R"({"total":4,"done":4,"cancelled":false})"});
  const std::pair<const char*, const char*> want[] = {{"first.jpg", "quarrow-local-vision-engine"},
                                                      {"second.jpg", "quarrow-local-vision-engine"},
                                                      {"clip.mp4", "quarrow-local-vision-engine"},
                                                      {"tone.wav", "whisper.cpp-base"}};
  for (const auto& [name, model] : want) {
    SCOPED_TRACE(name);
    const std::string id = id_of(name);
    EXPECT_EQ(row(id).status, core::MediaStatus::Done);
    EXPECT_EQ(row(id).model, model);
    EXPECT_EQ(column(id, "pipeline_version"), app::PIPELINE_VERSION);
    EXPECT_EQ(column(id, "attempts"), 0);
  }
}

TEST_F(DescribeMediaTest, AVideoGetsItsTimelineSpeechAndOnScreenText) {
  replies({"DESCRIPTION: The image shows a test card with a round clock face. TEXT: CH 5",
           "DESCRIPTION: Vertical stripes of colour on a studio monitor. TEXT: none",
           "DESCRIPTION: Three broad bands of red, green and blue. TEXT: ch 5",
           // Three scenes make a timeline long enough to be tidied by the model.
           "[0:00] Test card with a round clock face.\n[0:02] Vertical stripes of colour.\n[0:04] Bands of red, green "
           "and blue."});
  three_shot_video(tmp() / "clips" / "bars.mp4");
  index(tmp() / "clips");
  const std::string id = id_of("bars.mp4");
  run_to_end();

  const core::MediaRow r = row(id);
  EXPECT_EQ(r.status, core::MediaStatus::Done);
  EXPECT_EQ(r.model, "quarrow-local-vision-engine");
  ASSERT_TRUE(r.description);
  // One "[m:ss] text" line per described scene, openings stripped.
  EXPECT_EQ(r.description->rfind("[0:0", 0), 0u) << *r.description;
  EXPECT_EQ(r.description->find("The image shows"), std::string::npos) << *r.description;
  EXPECT_NE(r.description->find("Test card with a round clock face."), std::string::npos) << *r.description;
  EXPECT_EQ(r.transcript, "Hello there.\n\nOn-screen text: CH 5");
  ASSERT_TRUE(r.transcript_segments);
  EXPECT_EQ(json::parse(*r.transcript_segments), json::parse(R"([{"start":0.0,"end":1.5,"text":"Hello there."}])"));
  EXPECT_EQ(r.captured_unix, std::nullopt);

  const auto labels = stage_labels(id);
  ASSERT_GE(labels.size(), 4u);
  EXPECT_EQ(labels[0], "Listening for speech");
  EXPECT_EQ(labels[1], "Picking out scenes");
  EXPECT_EQ(labels[2].rfind("Describing scene 1 of ", 0), 0u) << labels[2];
  EXPECT_EQ(labels.back() == "Tidying up the description" ? labels[labels.size() - 2] : labels.back(),
            "Building the timeline");
  const auto scenes = parsed("enrich:scene");
  ASSERT_FALSE(scenes.empty());
  EXPECT_EQ(scenes[0]["index"], 1);
  EXPECT_NEAR(scenes[0]["duration_secs"].get<double>(), 6.0, 0.2);
  // The run's caption is the start of the timeline.
  const auto progress = parsed("enrich:progress");
  EXPECT_EQ(progress.back()["caption"].get<std::string>().rfind("[0:0", 0), 0u);
}

TEST_F(DescribeMediaTest, AVideoWhoseFramesAllFailAtTheEngineIsRetriedNeverDone) {
  three_shot_video(tmp() / "clips" / "dead.mp4");
  index(tmp() / "clips");
  const std::string id = id_of("dead.mp4");
  chat_script(json::array({{{"status", 500}}}));
  for (int run_no = 1; run_no <= 3; ++run_no) {
    SCOPED_TRACE(run_no);
    run_to_end();
    const core::MediaRow r = row(id);
    EXPECT_EQ(r.status, core::MediaStatus::Error);
    EXPECT_EQ(r.error.value_or("").rfind("local AI engine HTTP 500", 0), 0u) << r.error.value_or("");
    EXPECT_EQ(r.description, std::nullopt);
    EXPECT_EQ(column(id, "attempts"), 0);
  }
  auto queue = cat().pending_batch(std::nullopt, 10);
  ASSERT_TRUE(queue && queue->size() == 1u);
  // Once the engine answers again the video is described.
  chat_script(json::array());
  run_to_end();
  EXPECT_EQ(row(id).status, core::MediaStatus::Done);
  EXPECT_TRUE(row(id).description);
}

TEST_F(DescribeMediaTest, AudioWithoutWhisperLeavesTheQueueAfterThreeFailures) {
  st().tools.whisper_cli = tmp() / "no-such-whisper-cli";
  tone(tmp() / "sound" / "tone.wav");
  index(tmp() / "sound");
  const std::string id = id_of("tone.wav");
  for (int run_no = 1; run_no <= 3; ++run_no) {
    run_to_end();
    EXPECT_EQ(row(id).error, "whisper-cli is not bundled in this build");
    EXPECT_EQ(column(id, "attempts"), run_no);
  }
  auto queue = cat().pending_batch(std::nullopt, 10);
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->empty());
  clear_events();
  run_to_end();
  EXPECT_EQ(events("enrich:done"), std::vector<std::string>{R"({"total":0,"done":0,"cancelled":false})"});
}

TEST_F(DescribeMediaTest, AudioIsTranscribedAndANoteBecomesItsDescription) {
  tone(tmp() / "sound" / "story.wav");
  index(tmp() / "sound");
  const std::string id = id_of("story.wav");
  run_to_end();
  const core::MediaRow r = row(id);
  EXPECT_EQ(r.status, core::MediaStatus::Done);
  EXPECT_EQ(r.model, "whisper.cpp-base");
  EXPECT_EQ(r.description, std::nullopt);
  EXPECT_EQ(r.transcript, "Hello there.");
  EXPECT_EQ(parsed("enrich:progress").back()["caption"], "Hello there.");
  EXPECT_TRUE(stage_labels(id).empty());

  struct Case {
    std::string context;
    json want;
  };
  const Case cases[] = {
      {"Grandpa telling the story of the flood", "Grandpa telling the story of the flood"},
      {"  None ", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    const json card = ok("understand_one", json{{"id", id}, {"context", c.context}}.dump());
    EXPECT_EQ(card["description"], c.want);
    EXPECT_EQ(card["transcript"], "Hello there.");
    EXPECT_EQ(card["error"], nullptr);
  }
}

}  // namespace
}  // namespace tessiva

namespace tessiva {
namespace {

// A speech model that cannot be fetched because its server is unreachable is
// a passing trouble, not a fault of the file: the audio item keeps its
// attempts and stays in the queue however many runs fail on it.
TEST_F(DescribeMediaTest, AudioWhoseSpeechModelServerIsUnreachableKeepsItsAttempts) {
  fs::remove(st().tools.whisper_model);
  // The discard port: nobody listens there, and no other test can take it
  // the way it could take a port that was free a moment ago.
  env_.set("TESSIVA_SPEECH_MODEL_URL", "http://127.0.0.1:9/ggml-base.bin");
  tone(tmp() / "sound" / "tone.wav");
  index(tmp() / "sound");
  const std::string id = id_of("tone.wav");
  for (int run_no = 1; run_no <= 4; ++run_no) {
    SCOPED_TRACE(run_no);
    run_to_end();
    EXPECT_EQ(row(id).error.value_or("").rfind("whisper model unavailable: download whisper model: ", 0), 0u)
        << row(id).error.value_or("");
    EXPECT_EQ(column(id, "attempts"), 0);
  }
}

}  // namespace
}  // namespace tessiva
