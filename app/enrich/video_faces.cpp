// Frame sampling, the sighting tracker and the whole video face pass.
#include "app/enrich/video_faces.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "app/base/clock.h"
#include "app/enrich/face_events.h"
#include "app/media/face_crops.h"
#include "app/people/face_pass.h"
#include "app/people/subject_match.h"

namespace tessiva::app {

namespace fs = std::filesystem;

// Turns a video into stored face sightings. Frames are sampled into a temporary folder, each is
// decoded and run through the face engine, and a face is written to the catalog only if the
// in-memory tracker does not recognise it. Sampling hands its folder over on success, so the pass
// must remove it once the frame scan returns, whatever the outcome. The spacing chosen here also
// gives the frames their times: a 7200 s video gets 7200 / 1800 = 4 s, while a 600 s one would get
// 0.33 s and is raised to 2 s.
double face_frame_interval(std::optional<double> duration_secs) {
  if (duration_secs && *duration_secs > 0) {
    return std::max(*duration_secs / static_cast<double>(FACE_FRAMES_MAX), FACE_FRAME_INTERVAL_MIN);
  }
  return FACE_FRAME_INTERVAL_MIN;
}

// In an ffmpeg filter chain a bare comma starts the next filter, so the one inside min() is
// escaped. The min() keeps narrow frames at their own width, and -1 lets the height follow the
// aspect ratio. An interval of 4 gives "fps=1/4.0000,scale=min(1280\,iw):-1".
std::string face_frame_filter(double interval_secs) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", interval_secs);
  return "fps=1/" + std::string(buf) + ",scale=min(" + std::to_string(FACE_FRAME_WIDTH_MAX) + "\\,iw):-1";
}

std::optional<float> sighting_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  float ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  if (aa == 0 || bb == 0) return std::nullopt;
  // For (3,4) and (4,3) the sums are 24, 25 and 25, so the result is 24 / (5 × 5) = 0.96, which
  // the tracker takes as the same face.
  return ab / (std::sqrt(aa) * std::sqrt(bb));
}

namespace {

// The error code overload does not throw on a file system error, so a failed clean-up cannot
// replace the result of the pass.
void remove_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Converts pixels to fractions: x = 320 in a frame 1280 wide becomes 0.25. Width and height must
// not be 0, which the caller checks first.
FrameFace frame_face(const FaceDetection& d, float width, float height) {
  FrameFace f;
  f.x = d.x / width;
  f.y = d.y / height;
  f.w = d.w / width;
  f.h = d.h / height;
  for (size_t i = 0; i < d.landmarks.size(); ++i) f.lm[i] = {d.landmarks[i][0] / width, d.landmarks[i][1] / height};
  return f;
}

// A face remembered for the length of one scan. The vector stays that of the first sighting; only
// last_seen moves on.
struct TrackedFace {
  std::vector<float> vector;
  double last_seen = 0;
};

}  // namespace

Result<FaceFrames> sample_face_frames(const std::string& ffmpeg_path, const std::string& video_path,
                                      const ChildLimits& limits) {
  const double interval = face_frame_interval(probe_duration(ffmpeg_path, video_path, limits));
  auto where = make_enrich_temp_dir("faceframes", "d");
  if (!where) return Error::message("create temp frame dir: " + where.error().text());
  const fs::path dir = *where;
  // A fresh name in our private folder: mkdir fails rather than reuse anything.
  std::error_code ec;
  if (!fs::create_directory(dir, ec)) {
    // create_directory returns false without setting an error when the folder already exists, so
    // the code is filled in to give the message a real cause.
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return Error::message("create temp frame dir: " + ec.message());
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto ran = run_ffmpeg_frames(ffmpeg_path, video_path, face_frame_filter(interval),
                               static_cast<uint32_t>(FACE_FRAMES_MAX), (dir / "v_%05d.jpg").string(), limits);
  if (!ran) {
    remove_dir(dir);
    return ran.error();
  }
  std::vector<fs::path> paths;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    remove_dir(dir);
    return Error::message("read temp frame dir: " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    paths.push_back(it->path());
  }
  // A directory is listed in no particular order. The zero-padded numbers make name order equal
  // frame order, which the times computed below depend on.
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) {
    remove_dir(dir);
    return Error::message("ffmpeg produced no frames to scan for faces");
  }
  FaceFrames out{dir, {}};
  out.frames.reserve(paths.size());
  // The first frame is at 0 s; with an interval of 4 s the third one is at 8 s.
  for (size_t i = 0; i < paths.size(); ++i) out.frames.push_back({paths[i], static_cast<double>(i) * interval});
  return out;
}

Result<std::vector<VideoSighting>> scan_frames_for_sightings(AppState& st, const std::string& db_path,
                                                             const std::string& crop_dir, const std::string& item_id,
                                                             const std::vector<SampledFrame>& frames,
                                                             const FrameReport& report, uint64_t start_unix,
                                                             const CancelFlag& stop) {
  TRY_ASSIGN(cat, core::Catalog::open(db_path));
  TRY_ASSIGN(deleted, cat->delete_unassigned_faces_of_item(item_id));
  remove_face_crops(crop_dir, *deleted);

  // Starts empty and is not seeded from rows that survived the deletion, so faces are compared
  // only with those met in this run.
  std::vector<TrackedFace> tracked;
  std::vector<VideoSighting> sightings;
  const uint64_t total = frames.size();
  auto tell = [&](uint64_t k, const DecodedImage* image, const std::vector<FrameFace>& faces,
                  const std::vector<VideoSighting>& fresh) {
    if (report) report(k, total, image, faces, fresh);
  };
  for (uint64_t k = 1; k <= total; ++k) {
    if (stop && stop->load()) return Error::message(CANCELLED_BY_OPERATOR);
    const SampledFrame& frame = frames[k - 1];
    auto image = decode_image_oriented(frame.path.string());
    if (!image) {
      // A frame that is skipped is still reported, so the count seen by the listener reaches the
      // total.
      tell(k, nullptr, {}, {});
      continue;
    }
    // The image is moved into the detection and comes back as scan->image; the rest of the loop
    // must read it from there.
    auto scan = detect_with_face_engine(st, std::move(*image));
    if (!scan) {
      tell(k, nullptr, {}, {});
      continue;
    }
    const uint32_t width = scan->image.width(), height = scan->image.height();
    const bool sized = width > 0 && height > 0;
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    std::vector<FrameFace> faces;
    if (sized) {
      for (const auto& d : scan->faces) faces.push_back(frame_face(d, fw, fh));
    }
    std::vector<core::FaceRow> stored;
    std::vector<VideoSighting> fresh;
    for (const auto& d : scan->faces) {
      // A face that is too narrow is neither tracked nor stored, but it is already in the faces
      // reported for this frame.
      if (d.w < VIDEO_FACE_MIN_WIDTH) continue;
      bool seen = false;
      for (auto& t : tracked) {
        // Expired entries stay in the list and are merely passed over. A face last seen at 10 s
        // still matches at 40 s, but at 42 s it counts as a new appearance.
        if (frame.ts_secs - t.last_seen > SIGHTING_WINDOW_SECS) continue;
        const auto sim = sighting_similarity(t.vector, d.embedding);
        if (sim && *sim >= SIGHTING_SAME_FACE) {
          // Moving the time forward makes the window slide, so a face that keeps being matched
          // remains one sighting however long it stays.
          t.last_seen = frame.ts_secs;
          seen = true;
          break;
        }
      }
      if (seen) continue;
      // Later faces of this same frame are compared with the new entry too, so two that are
      // similar enough share one sighting.
      tracked.push_back({d.embedding, frame.ts_secs});
      core::FaceRow row = new_face_row(item_id, d, start_unix);
      row.ts_secs = frame.ts_secs;
      if (auto put = cat->put_face(row); !put) return put.error();
      if (sized) {
        const FrameFace f = frame_face(d, fw, fh);
        // The id is copied here, before the row is moved into stored below.
        fresh.push_back(VideoSighting{row.id, frame.ts_secs, f.lm, f.x, f.y, f.w, f.h});
      }
      stored.push_back(std::move(row));
    }
    if (!stored.empty()) {
      // The rows are already in the catalog by now, so a failed crop is only logged and the scan
      // goes on.
      if (auto crops = ensure_face_crops(scan->image, stored, crop_dir); !crops) {
        std::fprintf(stderr, "faces: video crop cache for %s: %s\n", item_id.c_str(), crops.error().text().c_str());
      }
    }
    sightings.insert(sightings.end(), fresh.begin(), fresh.end());
    tell(k, &scan->image, faces, fresh);
  }
  return sightings;
}

std::vector<std::string> sighting_face_ids(const std::vector<VideoSighting>& sightings) {
  std::vector<std::string> ids;
  ids.reserve(sightings.size());
  for (const auto& s : sightings) ids.push_back(s.face_id);
  return ids;
}

std::unordered_map<std::string, std::string> known_subjects_of_faces(const std::string& db_path,
                                                                     const std::vector<VideoSighting>& sightings) {
  // Runs for each reported frame, so one without new sightings returns before a catalog is opened.
  if (sightings.empty()) return {};
  auto cat = core::Catalog::open(db_path);
  if (!cat) return {};
  auto names = names_for_new_faces(*cat, sighting_face_ids(sightings));
  return names ? std::move(*names) : std::unordered_map<std::string, std::string>{};
}

Result<std::vector<VideoSighting>> scan_video_faces(AppState& st, const std::string& ffmpeg_path,
                                                    const std::string& db_path, const std::string& crop_dir,
                                                    const core::MediaFile& item, const AppHandle* app,
                                                    const ChildLimits& limits) {
  TRY_ASSIGN(sampled, sample_face_frames(ffmpeg_path, item.path, limits));
  // A clock set before 1970 gives a negative time, which would wrap to a huge unsigned number
  // without the clamp.
  const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(now_unix(), 0));
  // Captures item and db_path by reference, which holds because the report is called only during
  // the scan below. Without an event handle it returns before any names are looked up.
  FrameReport report = [app, &item, &db_path](uint64_t frame, uint64_t total, const DecodedImage* image,
                                              const std::vector<FrameFace>& faces,
                                              const std::vector<VideoSighting>& fresh) {
    if (!app || !app->events) return;
    const auto names = known_subjects_of_faces(db_path, fresh);
    emit_enrich_videoscan(app, item, frame, total, image, faces, fresh, names);
  };
  auto sightings =
      scan_frames_for_sightings(st, db_path, crop_dir, item.id, sampled->frames, report, start, limits.cancel);
  // Comes before the result is checked, so the frames are removed after a failed or cancelled scan
  // as well.
  remove_dir(sampled->folder);
  if (!sightings) return sightings.error();
  if (!sightings->empty()) {
    std::fprintf(stderr, "enrich: %zu sightings across %zu frames of %s\n", sightings->size(), sampled->frames.size(),
                 item.filename.c_str());
  }
  return std::move(*sightings);
}

}  // namespace tessiva::app
