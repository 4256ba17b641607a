// The face pass and the pet pass of a photo on the real runtime with generated
// models: face ids, the overlap rule, what a re-scan keeps, replaces and never
// duplicates, crops, and failures that leave the catalog as it was.
#include "app/people/face_pass.h"

#include <cmath>

#include "app/people/region_pass.h"
#include "support/library.h"
#include "support/people.h"
#include "support/catalog_access.h"

namespace tessiva::testing {
namespace {

namespace fs = std::filesystem;
using app::FoundFace;


// ---- Face ids and overlap

TEST(FaceId, WorkedValuesAndACounterPerCall) {
  app::face_id_counter().reset_for_tests(0);
  EXPECT_EQ(app::new_face_id("abc", 0), "733fe63eda4f1b5f");
  EXPECT_EQ(app::new_face_id("abc", 0), "6d6943d08e8ed035");
  EXPECT_EQ(app::face_id_counter().peek(), 2u);
  // Other subject and album ids draw from their own counter.
  EXPECT_EQ(core::process_id_counter().peek(), core::process_id_counter().peek());
}

TEST(FaceOverlap, IntersectionOverUnionInFloats) {
  struct Case {
    const char* name;
    std::array<float, 8> boxes;
    std::optional<float> want;
  } cases[] = {
      {"same box", {10, 10, 20, 20, 10, 10, 20, 20}, 1.0f},
      {"apart", {0, 0, 10, 10, 20, 20, 10, 10}, 0.0f},
      {"exactly 0.4", {0, 0, 10, 10, 0, 0, 4, 10}, 0.4f},
      {"half of the second", {0, 0, 10, 10, 0, 0, 20, 10}, 0.5f},
      {"both empty", {5, 5, 0, 0, 5, 5, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& b = c.boxes;
    EXPECT_EQ(app::box_overlap_iou(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]), c.want);
  }
  // 0.4 itself is an overlap.
  EXPECT_TRUE(*app::box_overlap_iou(0, 0, 10, 10, 0, 0, 4, 10) >= app::KEPT_FACE_OVERLAP_IOU);
}

// ---- The passes

// A 640 × 640 photo. Faces sit in rows the animal detector does not read
// (from y 480); a dog, when asked for, in its top row with its box at
// (0.5, 0.25) of size 0.25 × 0.25.
struct Photo {
  Canvas c{640, 640, 10, 10, 10};
  // A face of stride 32 at cell (row, col), `v` its log-size in stride units.
  Photo& face(uint32_t row, uint32_t col, float v = 0.25f) {
    paint_face_cell(c, 32, row, col, 255, {0.5f, 0.5f, v, v}, FACE_KPS);
    return *this;
  }
  Photo& dog() {
    paint_dog(c, 3, 0.5f, 0.25f, 0.25f, 0.25f);
    return *this;
  }
};

class FacePassTest : public OnnxTest {
 protected:
  void SetUp() override {
    OnnxTest::SetUp();
    auto cat = core::Catalog::open(st_->db_path.string());
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
    fs::create_directories(st_->thumbs_dir);
  }
  core::Catalog& cat() { return *cat_; }
  std::string db() const { return st_->db_path.string(); }
  std::string crops() const { return st_->thumbs_dir.string(); }

  std::vector<FoundFace> scan(const Photo& p, uint64_t created = 1000) {
    auto r = app::scan_item_faces(*st_, db(), crops(), "item", p.c.image(), created);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : std::vector<FoundFace>{};
  }
  uint64_t scan_regions(const Photo& p) {
    auto r = app::scan_item_regions(*st_, db(), "item", p.c.image(), 1000);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : 0;
  }
  std::vector<core::FaceRow> rows() {
    auto r = cat().faces_of_item("item");
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<core::FaceRow>{};
  }
  size_t count(core::EmbedKind kind) {
    size_t n = 0;
    for (const auto& r : rows()) n += r.embed_kind == kind;
    return n;
  }
  // A stored row with the box of `f` moved by dx, widened to w.
  core::FaceRow put(const std::string& id, float x, float y, float w, float h, core::EmbedKind kind,
                    std::optional<std::string> subject = std::nullopt, bool ignored = false) {
    core::FaceRow row;
    row.id = id;
    row.item_id = "item";
    row.subject_id = std::move(subject);
    row.x = x;
    row.y = y;
    row.w = w;
    row.h = h;
    row.embed_kind = kind;
    row.vec = {1, 0, 0};
    row.ignored = ignored;
    EXPECT_TRUE(cat().put_face(row));
    return row;
  }
  bool crop_exists(const std::string& id) { return fs::exists(st_->thumbs_dir / ("face-" + id + ".jpg")); }

  std::optional<core::Catalog> cat_;
};

TEST_F(FacePassTest, StoresWideFacesWithTheirCropsAndDropsNarrowOnes) {
  install_face();
  // Stride-32 widths are 32 × e^v: v = 0.25 gives 41.1 px, v = 0.21875 39.8 px.
  const auto found = scan(Photo().face(16, 2).face(16, 10, 0.21875f), 4242);
  ASSERT_EQ(found.size(), 1u);
  const FoundFace& f = found[0];
  EXPECT_NEAR(f.w, 32 * std::exp(0.25f), 1e-3);
  EXPECT_NEAR(f.x, 2.5f * 32 - f.w / 2, 1e-3);
  EXPECT_EQ(f.row.x, f.x);
  EXPECT_EQ(f.row.w, f.w);
  EXPECT_EQ(f.row.det_score, f.det_score);
  EXPECT_NEAR(f.landmarks[0][0], (0.25f + 2) * 32, 1e-3);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const auto& row = stored[0];
  EXPECT_EQ(row.id, f.row.id);
  EXPECT_EQ(row.id.size(), 16u);
  EXPECT_EQ(row.subject_id, std::nullopt);
  EXPECT_EQ(row.embed_kind, core::EmbedKind::Face);
  EXPECT_EQ(row.vec.size(), 3u);
  EXPECT_FALSE(row.auto_tagged || row.ignored || row.verified);
  EXPECT_EQ(row.ts_secs, std::nullopt);
  EXPECT_EQ(row.created_unix, 4242);
  EXPECT_TRUE(crop_exists(row.id));
}

TEST_F(FacePassTest, ARescanReplacesUnconfirmedFacesAndKeepsEverythingElse) {
  install_face();
  const auto first = scan(Photo().face(16, 2));
  ASSERT_EQ(first.size(), 1u);
  const std::string old_id = first[0].row.id;
  ASSERT_TRUE(crop_exists(old_id));
  // An unassigned region of the pet pass, and a row far away the user named.
  put("00000000000000a1", 400, 10, 60, 60, core::EmbedKind::Region);
  put("00000000000000a2", 500, 100, 50, 50, core::EmbedKind::Face, "anna");

  const auto second = scan(Photo().face(16, 2));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].row.id, old_id);
  EXPECT_FALSE(crop_exists(old_id));
  EXPECT_TRUE(crop_exists(second[0].row.id));
  std::vector<std::string> ids;
  for (const auto& r : rows()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"00000000000000a1", "00000000000000a2", second[0].row.id}));

  // No faces at all: the unconfirmed face goes, the region and the named face stay.
  EXPECT_TRUE(scan(Photo()).empty());
  ids.clear();
  for (const auto& r : rows()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"00000000000000a1", "00000000000000a2"}));
}

TEST_F(FacePassTest, DetectionsOverlappingAKeptRowReportItAndStoreNothing) {
  install_face();
  // Two narrow faces side by side (32 px each, never stored on their own).
  const Photo two = Photo().face(16, 6, 0).face(16, 7, 0);
  EXPECT_TRUE(scan(two).empty());
  struct Case {
    const char* name;
    std::optional<std::string> subject;
    bool ignored;
    bool rejected;
  } cases[] = {
      {"named", "anna", false, false},
      {"dismissed", std::nullopt, true, false},
      {"rejected for a subject, so the rejection outlives the re-scan", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("DELETE FROM faces; DELETE FROM face_rejections;"));
    // The kept row spans both: each detection covers half of it (IoU 0.5).
    put("00000000000000b1", 6 * 32, 16 * 32, 64, 32, core::EmbedKind::Face, c.subject, c.ignored);
    if (c.rejected) {
      ASSERT_TRUE(core::CatalogAccess::db(cat()).run(
          "INSERT INTO face_rejections(face_id, subject_id) VALUES (?1, 'anna')", std::string("00000000000000b1")));
    }
    const auto found = scan(two);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].row.id, "00000000000000b1");
    EXPECT_EQ(found[1].row.id, "00000000000000b1");
    EXPECT_NE(found[0].x, found[1].x);  // each keeps its own detection's box
    EXPECT_EQ(found[0].row.subject_id, c.subject);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_FALSE(crop_exists("00000000000000b1"));  // kept rows' crops are not rewritten
  }
  // An unassigned, unrejected region does not keep a face.
  ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("DELETE FROM faces; DELETE FROM face_rejections;"));
  put("00000000000000b2", 6 * 32, 16 * 32, 64, 32, core::EmbedKind::Region);
  EXPECT_TRUE(scan(two).empty());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(FacePassTest, APetAndAFaceKeepTheirRowsAcrossRepeatedPasses) {
  install_face();
  install_region();
  const Photo photo = Photo().face(16, 2).dog();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // The item road's order: the pet pass, then the face pass on the same photo.
    EXPECT_EQ(scan_regions(photo), pass == 0 ? 1u : 0u);
    EXPECT_EQ(scan(photo).size(), 1u);
    EXPECT_EQ(count(core::EmbedKind::Region), 1u);
    EXPECT_EQ(count(core::EmbedKind::Face), 1u);
  }
  const auto region = rows()[0];
  EXPECT_EQ(region.embed_kind, core::EmbedKind::Region);
  EXPECT_NEAR(region.x, 0.375f * 640, 0.05);
  EXPECT_NEAR(region.w, 160.0f, 0.05);
  EXPECT_NEAR(region.det_score, 1 / (1 + std::exp(-2.4375f)), 1e-5);
  EXPECT_EQ(region.vec.size(), 384u);
  EXPECT_EQ(region.created_unix, 1000);
  // A box the user drew over the dog counts as the dog for later passes too,
  // and a dog somewhere else is new.
  ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("DELETE FROM faces WHERE embed_kind = 'region'"));
  auto drawn = app::insert_manual_region(cat(), "item", 0.375f * 640 + 5, 0.125f * 640, 150, 160,
                                         std::vector<float>(384, 0.5f), 77);
  ASSERT_TRUE(drawn) << drawn.error().text();
  EXPECT_EQ(drawn->det_score, 1.0f);
  EXPECT_EQ(drawn->embed_kind, core::EmbedKind::Region);
  EXPECT_EQ(drawn->created_unix, 77);
  EXPECT_EQ(scan_regions(photo), 0u);
  Photo moved = Photo();
  paint_dog(moved.c, 3, 0.125f, 0.5f, 0.125f, 0.125f);
  EXPECT_EQ(scan_regions(moved), 1u);
  EXPECT_EQ(count(core::EmbedKind::Region), 2u);
  // A detection whose box lies wholly beyond the picture clamps to no area:
  // nothing is stored, however often the pass runs.
  Photo beyond = Photo();
  paint_dog(beyond.c, 3, 1.5f, 0.5f, 0.25f, 0.25f);
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(scan_regions(beyond), 0u);
  EXPECT_EQ(count(core::EmbedKind::Region), 2u);
}

TEST_F(FacePassTest, FailuresLeaveTheCatalogAsItWas) {
  put("00000000000000c1", 0, 0, 50, 50, core::EmbedKind::Face);
  // No face model: the engine's text, nothing deleted.
  auto none = app::scan_item_faces(*st_, db(), crops(), "item", Photo().face(16, 2).c.image(), 1);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("failed to open face model"), std::string::npos) << none.error().text();
  EXPECT_EQ(rows().size(), 1u);
  auto no_region = app::scan_item_regions(*st_, db(), "item", Photo().dog().c.image(), 1);
  ASSERT_FALSE(no_region);
  EXPECT_EQ(rows().size(), 1u);

  // A drawn box that cannot be stored is refused with the catalog's text.
  ASSERT_TRUE(core::CatalogAccess::db(cat()).exec("CREATE TRIGGER refuse BEFORE INSERT ON faces BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto drawn = app::insert_manual_region(cat(), "item", 1, 2, 3, 4, {1, 2}, 5);
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().text(), "sqlite: refused");
  // The face pass deleted the old face before the insert failed.
  install_face();
  auto refused = app::scan_item_faces(*st_, db(), crops(), "item", Photo().face(16, 2).c.image(), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sqlite: refused");
  EXPECT_TRUE(rows().empty());
}

TEST_F(FacePassTest, ACropFolderThatCannotBeWrittenIsNoFailure) {
  install_face();
  fs::remove_all(st_->thumbs_dir);
  write_file(st_->thumbs_dir, "a file where the folder should be");
  StderrCapture err;
  const auto found = scan(Photo().face(16, 2));
  const std::string text = err.text();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(text.rfind("faces: crop cache for item: ", 0), 0u) << text;
}

}  // namespace
}  // namespace tessiva::testing
