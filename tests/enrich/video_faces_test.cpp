// The video face pass: the sampling rule and ffmpeg's frames, the tracker
// that stores a face once per appearance, what a re-scan keeps, and the whole
// pass with its per-frame events on a real clip.
#include "app/enrich/video_faces.h"

#include <vips/vips.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/enrich/face_events.h"
#include "app/platform/child.h"
#include "app/platform/user_temp.h"
#include "support/data_url.h"
#include "support/library.h"
#include "support/media.h"
#include "support/people.h"
#include "support/catalog_access.h"

namespace tessiva::testing {
namespace {

namespace fs = std::filesystem;
using app::SampledFrame;
using app::VideoSighting;
using json = nlohmann::json;


TEST(FaceFrameSampling, IntervalAndFilter) {
  struct Case {
    const char* name;
    std::optional<double> duration;
    double interval;
    const char* filter;
  } cases[] = {
      {"ten minutes", 600, 2.0, "fps=1/2.0000,scale=min(1280\\,iw):-1"},
      {"two hours", 7200, 4.0, "fps=1/4.0000,scale=min(1280\\,iw):-1"},
      {"an hour and a bit", 3700, 3700.0 / 1800, "fps=1/2.0556,scale=min(1280\\,iw):-1"},
      {"unknown", std::nullopt, 2.0, "fps=1/2.0000,scale=min(1280\\,iw):-1"},
      {"zero", 0.0, 2.0, "fps=1/2.0000,scale=min(1280\\,iw):-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison of doubles: 3700.0 / 1800 has to come out of the function bit for bit, not
    // rounded to the four decimals the filter text shows.
    EXPECT_EQ(app::face_frame_interval(c.duration), c.interval);
    // The comma inside min() is escaped because ffmpeg reads a bare comma as the start of the next
    // filter. The min() keeps narrow videos at their own width, and -1 lets the height follow the
    // aspect ratio.
    EXPECT_EQ(app::face_frame_filter(app::face_frame_interval(c.duration)), c.filter);
  }
}

// Length does not count, only direction: {1, 0} and {2, 0} give 2 / (1 * 2) = 1. Where no cosine
// exists (different sizes, empty vectors, a zero vector that would divide by zero) the answer is
// nullopt, which callers can tell from the 0 of two unrelated directions.
TEST(SightingSimilarity, CosineOrNothing) {
  EXPECT_EQ(app::sighting_similarity({1, 0}, {2, 0}), 1.0f);
  EXPECT_EQ(app::sighting_similarity({1, 0}, {0, 3}), 0.0f);
  EXPECT_EQ(app::sighting_similarity({1, 0}, {1, 0, 0}), std::nullopt);
  EXPECT_EQ(app::sighting_similarity({}, {}), std::nullopt);
  EXPECT_EQ(app::sighting_similarity({0, 0}, {1, 0}), std::nullopt);
}

// Whether a child program answers at all (ffmpeg on PATH).
// Runs ffmpeg to make a test clip; true on success.
bool make_clip(const std::vector<std::string>& args) {
  platform::ChildOptions o;
  // A hanging ffmpeg ends as a failed clip after a minute instead of blocking the whole test run.
  o.time_limit = std::chrono::seconds(60);
  auto r = platform::run_child("ffmpeg", args, o);
  return r && r->success();
}

// Our frame folders left in the per-user temporary folder.
std::vector<std::string> frame_dirs() {
  std::vector<std::string> out;
  auto base = platform::user_temp_dir();
  if (!base) return out;
  // The process id in the prefix limits the search to folders of this test process, so another run
  // on the same machine cannot upset the before and after comparisons.
  const std::string own = "trovenix_faceframes_" + std::to_string(::getpid()) + "_";
  for (const auto& e : fs::directory_iterator(*base))
    if (e.path().filename().string().rfind(own, 0) == 0) out.push_back(e.path().string());
  return out;
}

// Fixture for scans of one item, "video". The scans receive only the database path and the
// thumbnail folder; the tests read the stored rows back through the catalog opened here and
// collect the published events in a list.
class VideoFacesTest : public OnnxTest {
 protected:
  void SetUp() override {
    OnnxTest::SetUp();
    auto cat = core::Catalog::open(st_->db_path.string());
    ASSERT_TRUE(cat) << cat.error().text();
    // The catalog sits in an optional because it can only be opened in SetUp, once the base class
    // has prepared the state and its database path.
    cat_.emplace(std::move(*cat));
    fs::create_directories(st_->thumbs_dir);
    st_->events().subscribe([this](const platform::Event& e) {
      // The list of events is written here and read in events(), both under the same mutex, so a
      // test may look at it whichever thread publishes.
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  core::Catalog& cat() { return *cat_; }
  // Returns the parsed payloads of one event name in order of arrival, as a copy, so the caller
  // works on them without holding the lock.
  std::vector<json> events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(json::parse(e.payload_json));
    return out;
  }

  // A PNG frame (lossless, so the painted cells reach the detector exactly)
  // with faces of stride 32 at the given cells, of log-size `v`.
  fs::path frame(const std::string& name, std::vector<std::pair<uint32_t, uint32_t>> cells, float v = 0.9375f) {
    Canvas c(640, 480, 10, 10, 10);
    // `v` is the logarithm of the face size in strides: the side is 32 * exp(v) px. The default
    // 0.9375 gives about 81.7 px, which is stored; 0.90625 gives about 79.2 px, which is detected
    // but not stored. Keep the default above that limit, or the tests that expect sightings find
    // none.
    for (auto [row, col] : cells) paint_face_cell(c, 32, row, col, 255, {0.5f, 0.5f, v, v}, FACE_KPS);
    const fs::path p = tmp_.path() / (name + ".png");
    // libvips returns 0 on success, and its variable argument list of options must end with a null
    // pointer.
    EXPECT_EQ(vips_image_write_to_file(c.image().vips(), p.c_str(), nullptr), 0);
    return p;
  }

  // What one call of the report callback said. The picture is reduced to whether there was one and
  // the faces to their number, while the fresh sightings are copied so they can be checked after
  // the scan.
  struct Report {
    uint64_t frame, total;
    bool image;
    size_t faces;
    std::vector<VideoSighting> fresh;
  };
  std::vector<VideoSighting> scan(const std::vector<SampledFrame>& frames, std::vector<Report>* reports = nullptr) {
    app::FrameReport report = [reports](uint64_t k, uint64_t n, const app::DecodedImage* img,
                                        const std::vector<app::FrameFace>& faces,
                                        const std::vector<VideoSighting>& fresh) {
      if (reports) reports->push_back({k, n, img != nullptr, faces.size(), fresh});
    };
    // The item id is the same on each call, so a second scan in one test is a re-scan and works on
    // the rows the first one left. 5555 is the creation time that the stored rows must carry.
    auto r = app::scan_frames_for_sightings(*st_, st_->db_path.string(), st_->thumbs_dir.string(), "video", frames,
                                             report, 5555);
    // The message is only evaluated when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<VideoSighting>{};
  }
  std::vector<core::FaceRow> rows() {
    auto r = cat().faces_of_item("video");
    EXPECT_TRUE(r);
    return r ? *r : std::vector<core::FaceRow>{};
  }

  std::optional<core::Catalog> cat_;
  std::mutex mu_;
  std::vector<platform::Event> events_;
};

// Frames every 2 s: the face in [from, to] seconds, none otherwise.
std::vector<SampledFrame> timeline(const fs::path& face, const fs::path& empty, double until,
                                   std::vector<std::pair<double, double>> on_screen) {
  std::vector<SampledFrame> out;
  // Both ends count: until = 62 makes 32 frames, at 0, 2, ... 62, and the span {0, 10} shows the
  // face in six of them.
  for (double t = 0; t <= until; t += 2) {
    bool on = false;
    for (auto [a, b] : on_screen) on = on || (t >= a && t <= b);
    out.push_back({on ? face : empty, t});
  }
  return out;
}

// The gap is measured from the last frame that showed the face, not from the stored sighting: a
// face on screen for a minute stays one sighting although its later frames are more than 40 s
// after the stored one. Last seen at 10 s and back at 40 s is still the same appearance; back at
// 50 s is a new one. The tolerated gap therefore lies between 30 s and 40 s.
TEST_F(VideoFacesTest, OneSightingPerAppearance) {
  install_face();
  const fs::path face = frame("face", {{5, 6}}), empty = frame("empty", {});
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> on_screen;
    std::vector<double> sightings;
  } cases[] = {
      {"on screen for a minute", {{0, 60}}, {0}},
      {"away for 30 s after its last frame", {{0, 10}, {40, 60}}, {0}},
      {"back after 40 s", {{0, 10}, {50, 60}}, {0, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sightings = scan(timeline(face, empty, 62, c.on_screen));
    std::vector<double> times;
    for (const auto& s : sightings) times.push_back(s.ts_secs);
    EXPECT_EQ(times, c.sightings);
    EXPECT_EQ(rows().size(), c.sightings.size());  // each scan replaces the last one's faces
  }
  // What a sighting holds: fractions of the frame; the row the frame's pixels.
  const auto sightings = scan(timeline(face, empty, 0, {{0, 0}}));
  // With until = 0 the timeline is a single frame at 0 s, so exactly one sighting and one row are
  // left to compare.
  ASSERT_EQ(sightings.size(), 1u);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const auto& row = stored[0];
  EXPECT_EQ(row.id, sightings[0].face_id);
  EXPECT_NEAR(row.w, 32 * std::exp(0.9375f), 1e-3);
  // The row holds about 81.7 px, the sighting 81.7 / 640, or about 0.128. Widths and x values are
  // divided by the frame's width, y values by its height.
  EXPECT_NEAR(sightings[0].w, row.w / 640, 1e-6);
  EXPECT_NEAR(sightings[0].y, row.y / 480, 1e-6);
  // The first landmark lies 0.25 of a cell into column 6: 6.25 * 32 = 200 px, and 200 / 640 =
  // 0.3125.
  EXPECT_NEAR(sightings[0].landmarks[0][0], (6 + 0.25f) * 32 / 640, 1e-5);
  // The time must be set, not merely zero: an empty optional does not equal 0.0, and a row without
  // a time is no sighting.
  EXPECT_EQ(row.ts_secs, 0.0);
  EXPECT_EQ(row.created_unix, 5555);
  EXPECT_EQ(row.embed_kind, core::EmbedKind::Face);
  EXPECT_TRUE(fs::exists(st_->thumbs_dir / ("face-" + row.id + ".jpg")));
}

TEST_F(VideoFacesTest, EveryFrameIsReportedOnceWhateverHappenedToIt) {
  install_face();
  // Two copies of one face (the second a repeat), and a face 79 px wide.
  const fs::path twins = frame("twins", {{5, 2}, {5, 12}});
  const fs::path narrow = frame("narrow", {{5, 6}}, 0.90625f);
  const fs::path broken = tmp_.path() / "broken.jpg";
  write_file(broken, "not a picture");
  std::vector<Report> reports;
  const auto sightings = scan({{twins, 0}, {broken, 2}, {narrow, 4}}, &reports);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].frame, 1u);
  EXPECT_EQ(reports[0].total, 3u);
  EXPECT_TRUE(reports[0].image);
  EXPECT_EQ(reports[0].faces, 2u);
  EXPECT_EQ(reports[0].fresh.size(), 1u);
  // A frame that cannot be decoded is still reported, with a null picture and no faces, and the
  // scan goes on to the third frame.
  EXPECT_FALSE(reports[1].image);
  EXPECT_EQ(reports[1].faces, 0u);
  EXPECT_TRUE(reports[2].image);
  EXPECT_EQ(reports[2].faces, 1u);  // listed, never stored
  EXPECT_TRUE(reports[2].fresh.empty());
  EXPECT_EQ(sightings.size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(VideoFacesTest, AnAbandonedScanStopsBeforeItsNextFrame) {
  install_face();
  const fs::path face = frame("face", {{5, 6}}), empty = frame("empty", {});
  auto stop = app::new_cancel_flag();
  std::vector<uint64_t> reported;
  app::FrameReport report = [&](uint64_t k, uint64_t, const app::DecodedImage*, const std::vector<app::FrameFace>&,
                                const std::vector<VideoSighting>&) {
    reported.push_back(k);
    // The flag is raised inside the report of frame 2, so that frame is complete and the check
    // before frame 3 is the one that sees it.
    if (k == 2) stop->store(true);
  };
  // The third frame shows the face 40 s after its last appearance, which would make a second
  // sighting. A single row at the end thus proves that this frame was not processed.
  auto r = app::scan_frames_for_sightings(*st_, st_->db_path.string(), st_->thumbs_dir.string(), "video",
                                          {{face, 0}, {empty, 2}, {face, 40}}, report, 1, stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cancelled by operator");
  EXPECT_EQ(reported, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(rows().size(), 1u);  // what was stored stays
}

// Only faces that are neither named nor dismissed are replaced. The row count goes 1, 1
// (replaced), 2 (the named one kept), 3 (named and dismissed kept). Each scan still returns one
// new sighting: the kept rows are not taken as an earlier appearance of the face.
TEST_F(VideoFacesTest, ARescanKeepsNamedAndDismissedFaces) {
  install_face();
  const fs::path face = frame("face", {{5, 6}});
  ASSERT_EQ(scan({{face, 0}}).size(), 1u);
  ASSERT_EQ(scan({{face, 0}}).size(), 1u);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const std::string unnamed = stored[0].id;
  // The subject id on the row is enough to keep it; no subject called anna is created here.
  ASSERT_TRUE(core::CatalogAccess::db(cat()).run("UPDATE faces SET subject_id = 'anna' WHERE id = ?1", unnamed));
  ASSERT_EQ(scan({{face, 0}}).size(), 1u);
  stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_TRUE(core::CatalogAccess::db(cat()).run("UPDATE faces SET ignored = 1 WHERE id = ?1", stored[1].id));
  const std::string dismissed = stored[1].id;
  const auto fresh = scan({{face, 0}});
  ASSERT_EQ(fresh.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& r : rows()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{unnamed, dismissed, fresh[0].face_id}));
}

TEST_F(VideoFacesTest, SamplesAClipAndRemovesItsFrames) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string clip = (tmp_.path() / "clip.mkv").string();
  ASSERT_TRUE(make_clip({"-y", "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=10:duration=7", "-c:v", "mjpeg",
                         "-q:v", "5", clip}));
  auto frames = app::sample_face_frames("ffmpeg", clip);
  ASSERT_TRUE(frames) << frames.error().text();
  // A lower bound, because 7 s at one frame every 2 s is 3.5 intervals and ffmpeg's rounding
  // decides about the last frame.
  ASSERT_GE(frames->frames.size(), 3u);
  for (size_t i = 0; i < frames->frames.size(); ++i) {
    // Times are derived from the position, index * 2 s, while the file names count from 1:
    // v_00001.jpg is the frame at 0 s.
    EXPECT_EQ(frames->frames[i].ts_secs, 2.0 * double(i));
    EXPECT_EQ(frames->frames[i].path.parent_path(), frames->folder);
  }
  EXPECT_EQ(frames->frames[0].path.filename(), "v_00001.jpg");
  auto img = app::decode_image_oriented(frames->frames[0].path.string());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 1280u);
  // 1920 is reduced to 1280, and the height follows: 1080 * 1280 / 1920 = 720.
  EXPECT_EQ(img->height(), 720u);
  // After a success the folder belongs to the caller, who has to remove it. It must be gone before
  // the next listing is taken.
  fs::remove_all(frames->folder);

  // Failures leave no folder behind.
  const auto before = frame_dirs();
  auto missing = app::sample_face_frames("/nonexistent/ffmpeg", clip);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "ffmpeg spawn failed: No such file or directory");
  auto not_video = app::sample_face_frames("ffmpeg", (tmp_.path() / "nothing.mp4").string());
  ASSERT_FALSE(not_video);
  // Only the start of the message is compared, since the exit code and what follows it come from
  // ffmpeg.
  EXPECT_EQ(not_video.error().text().rfind("ffmpeg failed extracting frames (status exit code: ", 0), 0u)
      << not_video.error().text();
  EXPECT_EQ(frame_dirs(), before);
}

TEST_F(VideoFacesTest, TheWholePassReportsEachFrameWithASmallThumbnail) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  install_face();
  const std::string clip = (tmp_.path() / "clip.mkv").string();
  // A plain dark picture of the same level as the background in frame(), so there is nothing to
  // detect and each frame is reported with an empty list of faces.
  ASSERT_TRUE(make_clip({"-y", "-f", "lavfi", "-i", "color=c=0x0a0a0a:size=1920x1080:rate=10:duration=5", "-c:v", "mjpeg",
                         "-q:v", "5", clip}));
  core::MediaFile item;
  item.id = "video";
  item.path = clip;
  item.filename = "clip.mkv";
  const auto before = frame_dirs();
  // Without a handle: no events at all.
  auto quiet = app::scan_video_faces(*st_, "ffmpeg", st_->db_path.string(), st_->thumbs_dir.string(), item, nullptr);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_TRUE(quiet->empty());
  EXPECT_TRUE(events("enrich:videoscan").empty());

  auto n = app::scan_video_faces(*st_, "ffmpeg", st_->db_path.string(), st_->thumbs_dir.string(), item, &st_->app);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_TRUE(n->empty());
  const auto scans = events("enrich:videoscan");
  ASSERT_GE(scans.size(), 2u);
  for (size_t i = 0; i < scans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scans[i]["id"], "video");
    EXPECT_EQ(scans[i]["frame"], i + 1);
    EXPECT_EQ(scans[i]["total"], scans.size());
    EXPECT_EQ(scans[i]["faces"], json::array());
    const auto thumb = data_url_image(scans[i]["thumb"], tmp_.path());
    // The thumbnail is half the sampled frame: 1280 × 720 becomes 640 × 360.
    EXPECT_EQ(thumb.width(), 640u);  // 1280 × 720 frames of a 1920 × 1080 clip
    EXPECT_EQ(thumb.height(), 360u);
  }
  // No face: no final videofaces event, and the frames are gone.
  EXPECT_TRUE(events("enrich:videofaces").empty());
  EXPECT_EQ(frame_dirs(), before);
}

}  // namespace
}  // namespace tessiva::testing
