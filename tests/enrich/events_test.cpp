// The enrichment run's event payloads, and the engine stage it reports.
#include "app/enrich/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/engine/events.h"

namespace tessiva::app {
namespace {

TEST(EventPayloads, EnrichRecords) {
  // An empty, cancelled run still reports every key, with its zero counts written out.
  EXPECT_EQ(to_json(EnrichDone{0, 0, true}), R"({"total":0,"done":0,"cancelled":true})");

  EnrichProgress p;
  p.done = 2;
  p.total = 9;
  p.id = "00000000000000ab";
  p.path = "/photos/a \"b\".jpg";
  p.filename = "a \"b\".jpg";
  p.kind = "image";
  EXPECT_EQ(to_json(p),
            R"({"done":2,"total":9,"id":"00000000000000ab","path":"/photos/a \"b\".jpg","filename":"a \"b\".jpg",)"
            R"("kind":"image","caption":null,"gps":null,"captured":null})");

  p.caption = "A dog";
  // JSON has no way to write NaN, so null must stand in its slot while the pair keeps its two
  // places and the good 2.5 survives.
  p.gps = std::array<double, 2>{std::numeric_limits<double>::quiet_NaN(), 2.5};
  p.captured = -5;
  const std::string j = to_json(p);
  // The closing brace in the fragment pins captured as the last key, and the negative number must
  // keep its sign.
  EXPECT_NE(j.find(R"("caption":"A dog","gps":[null,2.5],"captured":-5})"), std::string::npos) << j;

  EXPECT_EQ(to_json(EngineStage{"Starting the vision model"}), R"({"label":"Starting the vision model"})");
}

TEST(EventPayloads, VideoFaces) {
  EXPECT_EQ(to_json(EnrichVideoFaces{"v1", {}}), R"({"id":"v1","sightings":[]})");

  VideoFaceSighting s;
  s.face_id = "f1";
  s.ts_secs = 12.0;
  s.x = 0.25f;
  s.y = 0.1f;
  s.w = 0.5f;
  s.h = 1.0f;
  // Whole floats must print with a decimal part (1 as 1.0), 0.1f as plain 0.1, and infinity as
  // null; the name left unset becomes null too.
  s.lm = {{{0.1f, 0.2f}, {1, 2}, {std::numeric_limits<float>::infinity(), 3}, {4, 5}, {6, 7}}};
  EXPECT_EQ(to_json(EnrichVideoFaces{"v1", {s}}),
            R"({"id":"v1","sightings":[{"face_id":"f1","ts_secs":12.0,"x":0.25,"y":0.1,"w":0.5,"h":1.0,)"
            R"("lm":[[0.1,0.2],[1.0,2.0],[null,3.0],[4.0,5.0],[6.0,7.0]],"name":null}]})");
}

}  // namespace
}  // namespace tessiva::app
