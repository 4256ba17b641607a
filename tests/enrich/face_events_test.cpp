// The face events of enrichment: boxes of a photo's faces with the names
// tagging gave them, the per-frame videoscan event and its thumbnail, and the
// videofaces payload.
#include "app/enrich/face_events.h"

#include <vips/vips.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "support/catalog.h"
#include "support/data_url.h"
#include "support/people.h"

namespace tessiva::testing {
namespace {

using app::FoundFace;
using json = nlohmann::json;

// Builds a face in pixels, with its catalog row and its place in the picture. Without a subject it
// is a face nobody has been matched to.
FoundFace found(const std::string& id, float x, float y, float w, float h, std::optional<std::string> subject = {},
                bool ignored = false) {
  FoundFace f;
  f.row.id = id;
  f.row.item_id = "photo";
  f.row.subject_id = std::move(subject);
  f.row.ignored = ignored;
  f.row.w = w;
  f.row.vec = {1, 0};
  f.x = x;
  f.y = y;
  f.w = w;
  f.h = h;
  // The points are 100 pixels apart from the left edge of the box, so they may lie outside a small
  // one; what matters is that each has its own x to check.
  for (size_t i = 0; i < 5; ++i) f.landmarks[i] = {x + 100.0f * float(i), y + 30};
  f.det_score = 0.9f;
  return f;
}

TEST(FaceBoxes, FractionsAndWhoIsKnown) {
  const std::vector<FoundFace> faces = {
      found("0000000000000001", 1000, 600, 400, 300),                 // just tagged: named from the match
      found("0000000000000002", 0, 0, 40, 30, std::string("s_anna")),  // carries a subject
      found("0000000000000003", 0, 0, 40, 30, std::nullopt, true),    // dismissed
      found("0000000000000004", 0, 0, 40, 30),                        // nobody
      found("0000000000000005", 0, 0, 40, 30, std::string("s_gone")), // a subject no longer listed
  };
  // The first map names faces by face id, the second names subjects by subject id. For the first
  // face, 1000/4000 = 0.25 and 600/3000 = 0.2; its second landmark, at (1100, 630), becomes
  // (0.275, 0.21).
  const auto boxes = app::face_boxes(4000, 3000, faces, {{"0000000000000001", "Rex"}}, {{"s_anna", "Anna"}});
  ASSERT_EQ(boxes.size(), 5u);
  EXPECT_EQ(boxes[0].x, 0.25f);
  EXPECT_EQ(boxes[0].w, 0.1f);
  EXPECT_EQ(boxes[0].y, 0.2f);
  EXPECT_EQ(boxes[0].h, 0.1f);
  EXPECT_EQ(boxes[0].lm[1][0], 0.275f);
  EXPECT_EQ(boxes[0].lm[1][1], 0.21f);
  // A face is known when it was just matched, carries a subject or was dismissed, so known does
  // not promise a name. A subject missing from the list keeps its id and has a null name.
  struct Want {
    bool known;
    std::optional<std::string> subject_id, name;
  } want[] = {{true, std::nullopt, "Rex"},
              {true, "s_anna", "Anna"},
              {true, std::nullopt, std::nullopt},
              {false, std::nullopt, std::nullopt},
              {true, "s_gone", std::nullopt}};
  for (size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(boxes[i].known, want[i].known);
    EXPECT_EQ(boxes[i].subject_id, want[i].subject_id);
    EXPECT_EQ(boxes[i].name, want[i].name);
  }
  // The landmarks run on past this 40-pixel box: 100/4000 = 0.025 for the second, up to 0.1 for
  // the fifth.
  app::EnrichFaces payload{"photo", {boxes[1]}};
  EXPECT_EQ(app::to_json(payload),
            R"({"id":"photo","boxes":[{"id":"0000000000000002","x":0.0,"y":0.0,"w":0.01,"h":0.01,)"
            R"("lm":[[0.0,0.01],[0.025,0.01],[0.05,0.01],[0.075,0.01],[0.1,0.01]],)"
            R"("known":true,"subject_id":"s_anna","name":"Anna"}]})");
}

class FaceEventsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // The bus has to exist before the subscription below, and app_ must hold it before a test
    // emits anything.
    app_.events = std::make_shared<platform::EventBus>();
    app_.events->subscribe([this](const platform::Event& e) {
      // The same mutex guards the reads in events(), so an event may arrive on another thread.
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  // Returns copies of the payloads in order of arrival, so a test can look at them without holding
  // the lock.
  std::vector<std::string> events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload_json);
    return out;
  }
  // Stores just the row, not the box or landmarks. A failed ASSERT in here marks the test as
  // failed but returns from this helper alone.
  void put(const FoundFace& f) { ASSERT_TRUE(cat().put_face(f.row)); }

  app::AppHandle app_;
  std::mutex mu_;
  std::vector<platform::Event> events_;
};

TEST_F(FaceEventsTest, APhotosFacesAreShownWithTheNamesTaggingGave) {
  sql("INSERT INTO subjects(id, kind, name, created_unix) VALUES ('s_anna', 'human', 'Anna', 0)");
  const auto kept = found("00000000000000aa", 0, 0, 200, 200, std::string("s_anna"));
  put(kept);
  const auto fresh = found("0000000000000001", 100, 50, 80, 80);
  put(fresh);
  // Both faces have a name here, but only the kept one has a subject in its row; that difference
  // is what the boxes must show.
  const std::unordered_map<std::string, std::string> names{{kept.row.id, "Anna"}, {fresh.row.id, "Anna"}};
  // No faces, or a photo without a size: no event.
  app::emit_item_faces(app_, "photo", 400, 200, {}, names);
  // With a width of 0 the fractions could not be worked out, as the width is their divisor.
  app::emit_item_faces(app_, "photo", 0, 200, {fresh}, names);
  EXPECT_TRUE(events("enrich:faces").empty());

  // Shown: the face tagged just now keeps a null subject_id in its box.
  app::emit_item_faces(app_, "photo", 400, 200, {kept, fresh}, names);
  const auto sent = events("enrich:faces");
  ASSERT_EQ(sent.size(), 1u);
  const json boxes = json::parse(sent[0])["boxes"];
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]["subject_id"], "s_anna");
  EXPECT_EQ(boxes[0]["name"], "Anna");
  EXPECT_EQ(boxes[1]["id"], "0000000000000001");
  // 100 pixels of a width of 400.
  EXPECT_EQ(boxes[1]["x"], 0.25);
  EXPECT_EQ(boxes[1]["known"], true);
  EXPECT_EQ(boxes[1]["subject_id"], nullptr);
  EXPECT_EQ(boxes[1]["name"], "Anna");
  // Showing writes nothing: tagging is the road's own step.
  auto row = cat().get_face("0000000000000001");
  // The first test is that the lookup worked, the second that it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->subject_id, std::nullopt);
}

TEST_F(FaceEventsTest, VideoscanPerFrameThenTheFramesSightings) {
  const app::FrameFace face{0.1f, 0.2f, 0.3f, 0.4f, {}};
  const std::vector<app::VideoSighting> none;
  core::MediaFile item;
  item.id = "video";
  Canvas frame(1280, 720, 200, 100, 50);
  const auto image = frame.image();
  // Without a handle nothing is sent.
  app::emit_enrich_videoscan(nullptr, item, 1, 3, &image, {face}, none, {});
  EXPECT_TRUE(events("enrich:videoscan").empty());

  // A frame without a picture is still reported, with a null thumb, so that progress goes on.
  app::emit_enrich_videoscan(&app_, item, 2, 3, nullptr, {}, none, {});
  const app::VideoSighting seen{"0000000000000001", 4.0, {}, 0.5f, 0.25f, 0.125f, 0.25f};
  app::emit_enrich_videoscan(&app_, item, 3, 3, &image, {face}, {seen}, {{"0000000000000001", "Anna"}});
  const auto scans = events("enrich:videoscan");
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0], R"({"id":"video","frame":2,"total":3,"thumb":null,"faces":[]})");
  const json third = json::parse(scans[1]);
  EXPECT_EQ(third["frame"], 3);
  // JSON numbers are parsed as doubles, and the double 0.3 is not equal to 0.3f; reading it back
  // as a float makes an exact comparison possible.
  EXPECT_EQ(third["faces"][0]["w"].get<float>(), 0.3f);
  const auto thumb = data_url_image(third["thumb"], dir_.path());
  EXPECT_EQ(thumb.width(), 640u);
  EXPECT_EQ(thumb.height(), 360u);
  const auto faces = events("enrich:videofaces");
  // Two calls had a handle, but only the one with a sighting led to this event.
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0], R"({"id":"video","sightings":[{"face_id":"0000000000000001","ts_secs":4.0,"x":0.5,)"
                      R"("y":0.25,"w":0.125,"h":0.25,"lm":[[0.0,0.0],[0.0,0.0],[0.0,0.0],[0.0,0.0],[0.0,0.0]],)"
                      R"("name":"Anna"}]})");
}

TEST(FrameThumb, FitsIn640AndKeepsGrey) {
  TempDir dir;
  struct Case {
    // The longer side is brought down to 640 and smaller pictures are not enlarged. At 641x1 the
    // scale is 640/641, and the height must stay 1 and not drop to 0.
    uint32_t w, h, want_w, want_h;
  } cases[] = {{1280, 720, 640, 360}, {600, 400, 600, 400}, {720, 1280, 360, 640}, {641, 1, 640, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto url = app::frame_thumb_data_url(Canvas(c.w, c.h, 30, 60, 90).image());
    ASSERT_TRUE(url);
    const auto img = data_url_image(*url, dir.path());
    EXPECT_EQ(img.width(), c.want_w);
    EXPECT_EQ(img.height(), c.want_h);
    EXPECT_EQ(img.bands(), 3);
  }
  // A grey picture stays one band.
  VipsImage* grey = nullptr;
  // vips_black makes one band unless told otherwise. The closing nullptr ends the list of optional
  // arguments and is required.
  ASSERT_EQ(vips_black(&grey, 50, 40, nullptr), 0);
  VipsImage* grey8 = nullptr;
  ASSERT_EQ(vips_cast_uchar(grey, &grey8, nullptr), 0);
  // The cast image holds its own reference to its source, so the test can give up its reference
  // here.
  g_object_unref(grey);
  auto url = app::frame_thumb_data_url(app::DecodedImage(app::VipsImagePtr(grey8)));
  ASSERT_TRUE(url);
  EXPECT_EQ(data_url_image(*url, dir.path()).bands(), 1);
}

TEST(VideofacesPayload, EverySightingInOrderWithItsName) {
  // The later sighting comes first on purpose: the payload must keep the given order and not sort
  // by time.
  const std::vector<app::VideoSighting> s = {{"0000000000000002", 6.0, {}, 0, 0, 0, 0},
                                             {"0000000000000001", 2.0, {}, 0, 0, 0, 0}};
  const auto p = app::videofaces_payload("video", s, {{"0000000000000001", "Anna"}});
  EXPECT_EQ(p.id, "video");
  ASSERT_EQ(p.sightings.size(), 2u);
  EXPECT_EQ(p.sightings[0].face_id, "0000000000000002");
  // A face missing from the map stays in the list with no name.
  EXPECT_EQ(p.sightings[0].name, std::nullopt);
  EXPECT_EQ(p.sightings[1].name, "Anna");
  EXPECT_EQ(p.sightings[1].ts_secs, 2.0);
  EXPECT_TRUE(app::videofaces_payload("video", {}, {}).sightings.empty());
}

}  // namespace
}  // namespace tessiva::testing
