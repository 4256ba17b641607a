// The people engine's passes on the enrichment road, with generated face and
// animal models and the llama-server stand-in: a photo's pet and face rows
// across repeated runs, the CPU tier without the animal pass, and a known
// face tagged and named on a new photo.
#include <vips/vips.h>

#include "app/engine/engine.h"
#include "support/enrich_run.h"
#include "support/people.h"

namespace tessiva::testing {
namespace {

// A graphics card with room for the model: the engine does not run on the CPU.
constexpr const char* CARD = "Available devices:\n  Vulkan0: Test Graphics (8192 MiB, 7000 MiB free)\n";

class PhotoPassesTest : public EnrichRunTest {
 protected:
  void SetUp() override {
    EnrichRunTest::SetUp();
    fs::path generated;
    const std::string why = generated_models_dir(generated);
    ASSERT_TRUE(why.empty()) << why;
    for (auto [variant, name] : {std::pair{"face_detect_cells", "face-detect-v1.onnx"},
                                 std::pair{"face_embed_echo", "face-embed-v1.onnx"},
                                 std::pair{"object_detect_queries", "object-detect-v1.onnx"},
                                 std::pair{"subject_embed_echo", "subject-embed-v1.onnx"}}) {
      ASSERT_TRUE(install_model(generated, variant, st().onnx_models_dir, name)) << variant;
    }
  }

  // A lossless photo (the painted cells reach the detectors exactly): a face
  // 41 px wide low in the picture and, when asked for, a dog near the top.
  fs::path painted(const std::string& name, bool dog) {
    Canvas c(640, 640, 10, 10, 10);
    paint_face_cell(c, 32, 16, 2, 255, {0.5f, 0.5f, 0.25f, 0.25f}, FACE_KPS);
    if (dog) paint_dog(c, 3, 0.5f, 0.25f, 0.25f, 0.25f);
    const fs::path p = tmp() / "photos" / name;
    fs::create_directories(p.parent_path());
    EXPECT_EQ(vips_image_write_to_file(c.image().vips(), p.c_str(), nullptr), 0);
    return p;
  }
  size_t rows_of(const std::string& id, const std::string& kind) {
    auto rows = cat().faces_of_item(id);
    EXPECT_TRUE(rows);
    size_t n = 0;
    for (const auto& r : *rows) n += core::to_text(r.embed_kind) == kind;
    return n;
  }
  void requeue(const std::string& id) { sql("UPDATE media SET status = 'pending' WHERE id = '" + id + "'"); }
};

TEST_F(PhotoPassesTest, APetAndAFaceKeepTheirRowsRunAfterRun) {
  env_.set("LLAMA_STANDIN_LIST_DEVICES", CARD);
  painted("pet.png", true);
  index(tmp() / "photos");
  const std::string id = id_of("pet.png");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    clear_events();
    run_to_end();
    EXPECT_FALSE(engine_on_cpu());
    EXPECT_EQ(rows_of(id, "region"), 1u);
    EXPECT_EQ(rows_of(id, "face"), 1u);
    EXPECT_EQ(column(id, "faces_scanned"), 1);
    EXPECT_EQ(row(id).status, core::MediaStatus::Done);
    const auto faces = parsed("enrich:faces");
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0]["id"], id);
    ASSERT_EQ(faces[0]["boxes"].size(), 1u);
    EXPECT_EQ(faces[0]["boxes"][0]["known"], false);
    requeue(id);
  }
  EXPECT_EQ(log_lines("item: animal pass done, 1 found").size(), 1u);
  EXPECT_EQ(log_lines("item: animal pass done, 0 found").size(), 1u);
  EXPECT_EQ(log_lines("item: face detection done, 1 face(s)").size(), 2u);
}

TEST_F(PhotoPassesTest, OnTheCpuTierOnlyFacesAreLookedFor) {
  painted("pet.png", true);
  index(tmp() / "photos");
  run_to_end();
  EXPECT_TRUE(engine_on_cpu());
  const std::string id = id_of("pet.png");
  EXPECT_EQ(rows_of(id, "region"), 0u);
  EXPECT_EQ(rows_of(id, "face"), 1u);
  EXPECT_EQ(log_lines("item: animal pass skipped (no GPU)").size(), 1u);
}

TEST_F(PhotoPassesTest, AKnownFaceIsNamedOnANewPhotoAndFoundByName) {
  painted("first.png", false);
  index(tmp() / "photos");
  run_to_end();
  const std::string first = id_of("first.png");
  auto faces = cat().faces_of_item(first);
  ASSERT_TRUE(faces && faces->size() == 1);
  sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('00000000000000aa', 'human', 'Anna', 0)");
  sql("UPDATE faces SET subject_id = '00000000000000aa' WHERE id = '" + (*faces)[0].id + "'");

  painted("second.png", false);
  index(tmp() / "photos");
  clear_events();
  run_to_end();
  const std::string second = id_of("second.png");
  auto tagged = cat().faces_of_item(second);
  ASSERT_TRUE(tagged && tagged->size() == 1);
  EXPECT_EQ((*tagged)[0].subject_id, "00000000000000aa");
  EXPECT_TRUE((*tagged)[0].auto_tagged);
  const auto shown = parsed("enrich:faces");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["boxes"][0]["name"], "Anna");
  EXPECT_EQ(shown[0]["boxes"][0]["subject_id"], nullptr);
  // The road wrote the people text into the full-text row: the name finds it.
  EXPECT_NE(fts_body(second).find("People: Anna"), std::string::npos) << fts_body(second);
  EXPECT_EQ(card_ids(ok("search_media", R"({"query":"Anna","limit":500})")), std::vector<std::string>{second});
}

}  // namespace
}  // namespace tessiva::testing
