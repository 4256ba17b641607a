// Detection on one photo, hand-drawn regions and a subject's progression as
// the page invokes them: the real runtime with the generated ONNX models, the
// llama-server stand-in for the search-text refresh, photos written as PNG
// files and catalogued.
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "app/media/face_crops.h"
#include "support/engine_library.h"
#include "support/people.h"
#include "support/catalog_access.h"

namespace tessiva::testing {
namespace {


// Paints a stride-32 face of the cells detector at cell (row, col) of its
// 640 × 640 input on a square photo of `side` pixels, so the detection
// reads the box {0.5, 0.5, 0, 0}: 32 detector pixels wide, side / 20 photo
// pixels. Each block is painted evenly in photo pixels, so the resized
// picture samples the exact levels.
void paint_face(Canvas& c, uint32_t row, uint32_t col) {
  const double k = c.width / 640.0;
  auto at = [k](double detector_px) { return static_cast<uint32_t>(std::lround(detector_px * k)); };
  auto fill = [&](double x, double y, double size, auto paint) {
    paint(at(x), at(y), at(x + size) - at(x), at(y + size) - at(y));
  };
  const double x0 = col * 32.0, y0 = row * 32.0;
  fill(x0, y0, 32, [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h) { c.fill(x, y, w, h, 128, band_of(32), 255); });
  for (uint32_t i = 0; i < 14; ++i) {
    const float v = i < 2 ? 0.5f : i < 4 ? 0.0f : FACE_KPS[i - 4];
    fill(x0 + (i % 4) * 8.0, y0 + (i / 4) * 8.0, 8,
         [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h) { c.fill_red(x, y, w, h, red_for(v)); });
  }
}

Canvas face_photo(uint32_t side) {
  Canvas c(side, side, 10, 10, 10);
  paint_face(c, 10, 10);
  return c;
}

// A 640 × 640 photo with a dog (see paint_dog) and no face.
Canvas dog_photo() {
  Canvas c(640, 640, 10, 10, 10);
  paint_dog(c, 3, 0.5f, 0.25f, 0.25f, 0.25f);
  return c;
}

class ItemDetectionTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    const std::string why = generated_models_dir(generated_);
    ASSERT_TRUE(why.empty()) << why;
    st().tools.onnxruntime = onnx_runtime_library();
    st().onnx_models_dir = tmp() / "onnx";
    fs::create_directories(st().thumbs_dir);
  }

  void install(const std::string& variant, const std::string& name) {
    ASSERT_TRUE(install_model(generated_, variant, st().onnx_models_dir, name)) << variant;
  }
  void install_faces() {
    install("face_detect_cells", "face-detect-v1.onnx");
    install("face_embed_echo", "face-embed-v1.onnx");
  }
  void install_regions() {
    install("object_detect_queries", "object-detect-v1.onnx");
    install("subject_embed_echo", "subject-embed-v1.onnx");
  }

  // Catalogues `path` as an understood item of `kind`; the file need not exist.
  void add_media(const std::string& id, const std::string& kind, const fs::path& path,
                 std::optional<int64_t> captured = std::nullopt) {
    auto r = core::CatalogAccess::db(cat()).run(
        "INSERT INTO media(id, source, kind, path, filename, bytes, captured_unix, status, updated_unix) "
        "VALUES (?1, 'local', ?2, ?3, ?4, 1, ?5, 'done', 0)",
        id, kind, path.string(), path.filename().string(), captured);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(cat().reindex_item(id));
  }
  // Writes `canvas` as a PNG and catalogues it as the photo `id`.
  fs::path add_photo(const std::string& id, const Canvas& canvas) {
    const fs::path path = tmp() / (id + ".png");
    auto img = canvas.image();
    EXPECT_EQ(vips_pngsave(img.vips(), path.c_str(), nullptr), 0);
    add_media(id, "image", path);
    return path;
  }

  std::vector<core::FaceRow> faces(const std::string& item) {
    auto r = cat().faces_of_item(item);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : std::vector<core::FaceRow>{};
  }
  std::optional<std::string> people_text(const std::string& item) {
    auto st = core::CatalogAccess::db(cat()).prepare("SELECT people_text FROM media WHERE id = ?1");
    EXPECT_TRUE(st) << st.error().text();
    if (!st || !st->bind(1, item)) return std::nullopt;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << item;
    if (!row || !*row) return std::nullopt;
    auto text = st->opt_text(0);
    return text ? *text : std::nullopt;
  }

  fs::path generated_;
};

// ---- detect_faces_now

TEST_F(ItemDetectionTest, AFaceNarrowerThan40PxIsDroppedAndOneOf40Kept) {
  install_faces();
  struct Case {
    const char* name;
    uint32_t side;  // the face is side / 20 pixels wide
    size_t want;
  } cases[] = {
      {"40 px", 800, 1},
      {"39.9 px", 798, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("photo") + std::to_string(c.side);
    add_photo(id, face_photo(c.side));
    EXPECT_EQ(ok("detect_faces_now", R"({"itemId":")" + id + R"("})"), c.want);
    const auto rows = faces(id);
    ASSERT_EQ(rows.size(), c.want);
    if (c.want) {
      EXPECT_EQ(rows[0].w, 40.0f);
      EXPECT_EQ(rows[0].embed_kind, core::EmbedKind::Face);
      EXPECT_EQ(rows[0].subject_id, std::nullopt);
      EXPECT_TRUE(fs::exists(st().thumbs_dir / ("face-" + rows[0].id + ".jpg")));
    }
  }
}

TEST_F(ItemDetectionTest, ARerunGivesTheSameCountAndReplacesOnlyUnnamedFaces) {
  install_faces();
  // Two faces: one the user will name, one left unnamed.
  Canvas photo(800, 800, 10, 10, 10);
  paint_face(photo, 4, 4);
  paint_face(photo, 12, 12);
  add_photo("item", photo);
  ASSERT_EQ(ok("detect_faces_now", R"({"itemId":"item"})"), 2);
  auto first = faces("item");
  ASSERT_EQ(first.size(), 2u);

  auto subject = cat().create_subject(core::SubjectKind::Human, "Anna", 1);
  ASSERT_TRUE(subject) << subject.error().text();
  ASSERT_TRUE(
      core::CatalogAccess::db(cat()).run("UPDATE faces SET subject_id = ?1 WHERE id = ?2", *subject, first[0].id));
  ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("UPDATE media SET people_text = NULL"));

  EXPECT_EQ(ok("detect_faces_now", R"({"itemId":"item"})"), 2);
  const auto second = faces("item");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].id, first[0].id);  // the named face, found again, stays as it was
  EXPECT_EQ(second[0].subject_id, *subject);
  EXPECT_NE(second[1].id, first[1].id);  // the unnamed one is a new row
  EXPECT_FALSE(fs::exists(st().thumbs_dir / ("face-" + first[1].id + ".jpg")));
  // The item's people text and search vector follow the named face.
  EXPECT_EQ(people_text("item"), std::optional<std::string>("People: Anna"));
  bool embedded = false;
  for (const auto& input : embedding_inputs()) embedded |= input.dump().find("People: Anna") != std::string::npos;
  EXPECT_TRUE(embedded);
}

TEST_F(ItemDetectionTest, OnlyCataloguedPhotosAreScanned) {
  install_faces();
  install_regions();
  add_media("clip", "video", tmp() / "clip.mp4");
  add_media("song", "audio", tmp() / "song.mp3");
  struct Case {
    const char* command;
    const char* item;
    const char* want;
  } cases[] = {
      {"detect_faces_now", "nothing", "item not found"},
      {"detect_pets_now", "nothing", "item not found"},
      {"detect_faces_now", "clip", "face detection only supports images"},
      {"detect_faces_now", "song", "face detection only supports images"},
      {"detect_pets_now", "clip", "pet detection only supports images"},
      {"detect_pets_now", "song", "pet detection only supports images"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.item);
    EXPECT_EQ(err(c.command, std::string(R"({"itemId":")") + c.item + R"("})"), c.want);
  }
  EXPECT_TRUE(faces("clip").empty());
  EXPECT_TRUE(log_lines("engine: loading").empty());  // nothing was loaded for them
}

TEST_F(ItemDetectionTest, TheEngineIsReadyBeforeThePhotoIsRead) {
  const fs::path missing = tmp() / "gone.png";
  add_media("gone", "image", missing);
  // No models: the engine's load failure, not the missing file.
  for (const char* command : {"detect_faces_now", "detect_pets_now"}) {
    SCOPED_TRACE(command);
    const std::string e = err(command, R"({"itemId":"gone"})");
    EXPECT_EQ(e.rfind("failed to open face model ", 0), 0u) << e;
  }
  EXPECT_EQ(log_lines("face engine: FAILED TO LOAD - failed to open face model ").size(), 1u);
  EXPECT_EQ(log_lines("region engine: FAILED TO LOAD - failed to open face model ").size(), 1u);

  // With the models the photo is read, and a missing or damaged file is named.
  install_faces();
  install_regions();
  write_file(tmp() / "broken.png", "not a picture");
  add_media("broken", "image", tmp() / "broken.png");
  for (const char* command : {"detect_faces_now", "detect_pets_now"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(err(command, R"({"itemId":"gone"})"),
              "decode " + missing.string() + ": cannot open \"" + missing.string() + "\": No such file or directory (os error 2)");
    const std::string e = err(command, R"({"itemId":"broken"})");
    EXPECT_EQ(e.rfind("decode " + (tmp() / "broken.png").string() + ": ", 0), 0u) << e;
  }
}

// ---- detect_pets_now

TEST_F(ItemDetectionTest, APetFoundAgainIsNotStoredTwice) {
  install_regions();
  add_photo("dog", dog_photo());
  EXPECT_EQ(ok("detect_pets_now", R"({"itemId":"dog"})"), 1);
  EXPECT_EQ(ok("detect_pets_now", R"({"itemId":"dog"})"), 0);
  const auto rows = faces("dog");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].embed_kind, core::EmbedKind::Region);
  EXPECT_NEAR(rows[0].x, 0.375f * 640, 0.05);
  EXPECT_EQ(rows[0].vec.size(), 384u);
  // The face pass on the same photo leaves the region alone.
  install_faces();
  EXPECT_EQ(ok("detect_faces_now", R"({"itemId":"dog"})"), 0);
  EXPECT_EQ(faces("dog").size(), 1u);
}

// ---- add_manual_region

TEST_F(ItemDetectionTest, ADrawnBoxIsStoredAsDrawnWhateverItsPlace) {
  install_regions();
  add_photo("photo", dog_photo());
  // The embedder clamps each box to the photo (never an empty crop); the row
  // keeps the values sent.
  struct Case {
    const char* name;
    const char* box;
    std::array<float, 4> want;
  } cases[] = {
      {"inside, fractional", R"("x":100.25,"y":50.5,"w":120.75,"h":80)", {100.25f, 50.5f, 120.75f, 80}},
      {"reaching beyond the photo", R"("x":600,"y":-40,"w":500,"h":900)", {600, -40, 500, 900}},
      {"wholly outside", R"("x":5000,"y":-3000,"w":10,"h":10)", {5000, -3000, 10, 10}},
      {"negative size", R"("x":320,"y":320,"w":-20,"h":-5)", {320, 320, -20, -5}},
      {"no size", R"("x":0,"y":0,"w":0,"h":0)", {0, 0, 0, 0}},
      {"huge", R"("x":-1e30,"y":1e30,"w":1e30,"h":3e38)", {-1e30f, 1e30f, 1e30f, 3e38f}},
      {"beyond 32-bit floats", R"("x":1,"y":2,"w":1e39,"h":-1e39)", {1, 2, INFINITY, -INFINITY}},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("add_manual_region", std::string(R"({"itemId":"photo",)") + c.box + R"(,"kind":"object"})");
    ASSERT_TRUE(r) << r.error().text();
    const json reply = json::parse(r->text);
    ASSERT_TRUE(reply.is_string()) << r->text;
    const std::string id = reply;
    EXPECT_TRUE(app::is_face_id(id)) << id;
    ids.insert(id);
    auto row = cat().get_face(id);
    ASSERT_TRUE(row) << row.error().text();
    ASSERT_TRUE(row->has_value());
    const core::FaceRow& f = **row;
    EXPECT_EQ(f.item_id, "photo");
    EXPECT_EQ((std::array<float, 4>{f.x, f.y, f.w, f.h}), c.want);
    EXPECT_EQ(f.det_score, 1.0f);
    EXPECT_EQ(f.embed_kind, core::EmbedKind::Region);
    EXPECT_EQ(f.subject_id, std::nullopt);
    EXPECT_FALSE(f.auto_tagged || f.ignored || f.verified);
    EXPECT_EQ(f.ts_secs, std::nullopt);
    ASSERT_EQ(f.vec.size(), 384u);
    float norm = 0;
    for (float v : f.vec) norm += v * v;
    EXPECT_NEAR(norm, 1.0f, 1e-4);
    // Its crop is cut on demand like any region's.
    auto thumb = run("face_thumb", R"({"faceId":")" + id + R"("})");
    ASSERT_TRUE(thumb) << thumb.error().text();
    EXPECT_TRUE(fs::is_regular_file(json::parse(thumb->text).get<std::string>()));
  }
  // The same box twice is two regions.
  const std::string box = R"({"itemId":"photo","x":1,"y":2,"w":30,"h":40,"kind":"pet"})";
  const json a = ok("add_manual_region", box), b = ok("add_manual_region", box);
  EXPECT_NE(a, b);
  EXPECT_EQ(faces("photo").size(), std::size(cases) + 2);
  EXPECT_EQ(ids.size(), std::size(cases));
}

TEST_F(ItemDetectionTest, ADrawnBoxIsRefusedBeforeAnythingIsWritten) {
  add_photo("photo", dog_photo());
  add_media("clip", "video", tmp() / "clip.mp4");
  write_file(tmp() / "clip.mp4", "a video");
  auto box = [](const std::string& item, const std::string& kind) {
    return R"({"itemId":")" + item + R"(","x":1,"y":2,"w":30,"h":40,"kind":")" + kind + R"("})";
  };
  // The kind is checked first, exactly as sent.
  for (const char* kind : {"Pet", "OBJECT", "animal", ""}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(err("add_manual_region", box("nothing", kind)), std::string("unknown subject kind: ") + kind);
  }
  EXPECT_EQ(err("add_manual_region", box("nothing", "human")), "item not found");
  // The photo is decoded before the engine is loaded: a video fails there.
  EXPECT_EQ(err("add_manual_region", box("clip", "pet")),
            "decode " + (tmp() / "clip.mp4").string() + ": unsupported image format: .mp4");
  // A photo without the region models: the engine's load failure.
  const std::string e = err("add_manual_region", box("photo", "object"));
  EXPECT_EQ(e.rfind("failed to open face model ", 0), 0u) << e;
  EXPECT_TRUE(faces("photo").empty());
  EXPECT_TRUE(faces("clip").empty());
}

// ---- subject_progression

TEST_F(ItemDetectionTest, ThreeHundredDaysGiveAtMost240FramesOldestFirst) {
  constexpr int64_t T0 = 1600000000, DAY = 86400;
  auto subject = cat().create_subject(core::SubjectKind::Human, "Anna", T0);
  ASSERT_TRUE(subject) << subject.error().text();
  // Stored newest first; each day's frame file is already made, so nothing is decoded.
  for (int d = 299; d >= 0; --d) {
    const std::string item = "item" + std::to_string(d);
    add_media(item, "image", "/nowhere/" + item + ".png", T0 + d * DAY);
    char id[17];
    std::snprintf(id, sizeof id, "%016x", d + 1);
    core::FaceRow f;
    f.id = id;
    f.item_id = item;
    f.subject_id = *subject;
    f.w = f.h = 64;
    f.det_score = 0.9f;
    f.vec = {1, 0, 0};
    ASSERT_TRUE(cat().put_face(f));
    write_file(st().thumbs_dir / ("prog3-" + std::string(id) + "-512.jpg"), "frame");
  }
  const json frames = ok("subject_progression", R"({"subjectId":")" + *subject + R"("})");
  ASSERT_TRUE(frames.is_array());
  ASSERT_EQ(frames.size(), 240u);
  EXPECT_EQ(frames.front()["unix"], T0);
  EXPECT_EQ(frames.back()["unix"], T0 + 299 * DAY);
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_LT(frames[i - 1]["unix"], frames[i]["unix"]) << i;
  const json& first = frames.front();
  EXPECT_EQ(first.dump(), json::object({{"face_id", "0000000000000001"},
                                        {"item_id", "item0"},
                                        {"unix", T0},
                                        {"path", (st().thumbs_dir / "prog3-0000000000000001-512.jpg").string()}})
                              .dump());
  // Keys in the record's order, as written.
  auto text = run("subject_progression", R"({"subjectId":")" + *subject + R"("})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text.rfind(R"([{"face_id":"0000000000000001","item_id":"item0","unix":1600000000,"path":")", 0), 0u);

  const auto progress = events("progression:progress");
  ASSERT_EQ(progress.size(), 480u);  // two calls
  EXPECT_EQ(progress[0], R"({"done":1,"total":240})");
  EXPECT_EQ(progress[239], R"({"done":240,"total":240})");
}

TEST_F(ItemDetectionTest, AProgressionWithoutFacesIsEmptyAndAFailureIsRepliedVerbatim) {
  EXPECT_EQ(ok("subject_progression", R"({"subjectId":"nobody"})"), json::array());
  EXPECT_TRUE(events("progression:progress").empty());
  st().db_path = tmp();  // a folder: the catalog cannot be opened
  const std::string e = err("subject_progression", R"({"subjectId":"nobody"})");
  EXPECT_EQ(e.rfind("sqlite: ", 0), 0u) << e;
}

}  // namespace
}  // namespace tessiva::testing
