// Progression of a subject: candidates, day ranking and sampling, frame reuse,
// attempts through the face engine and the frame files.
#include "app/people/progression.h"

#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "app/media/face_crops.h"
#include "app/media/thumbs.h"
#include "app/people/engine_slots.h"
#include "app/people/progression_frame.h"
#include "app/runtime/events.h"

namespace tessiva::app {

namespace {

using DayMap = std::map<int64_t, std::vector<ProgressionCandidate>>;

// The date a face's photo counts under: capture, else creation, else
// modification time.
std::optional<int64_t> item_date(const core::MediaRow& item) {
  if (item.captured_unix) return item.captured_unix;
  if (item.created_unix) return item.created_unix;
  return item.modified_unix;
}

// Steps 1-3: the subject's faces on dated items, by day. The catalog is closed
// on return, before any image work.
Result<DayMap> gather_candidates(const AppState& st, const std::string& subject_id) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(rows, cat->faces_of_subject(subject_id));
  DayMap days;
  for (auto& row : *rows) {
    if (row.embed_kind != core::EmbedKind::Face) continue;
    TRY_ASSIGN(item, cat->get_media(row.item_id));
    if (!*item) continue;
    const auto date = item_date(**item);
    if (!date) continue;
    days[progression_day(*date)].push_back(ProgressionCandidate{std::move(row), *date, (*item)->path});
  }
  return days;
}

// A frame file we can reuse: a regular file under that name (a link never is).
bool frame_exists(const std::filesystem::path& path) {
  struct stat s;
  return ::lstat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// One attempt: decode the photo, find the face with the engine, write the frame.
Result<void> try_candidate(AppState& st, const ProgressionCandidate& c, const std::filesystem::path& frame) {
  TRY_ASSIGN(decoded, decode_image_waited(st, c.path));
  if (!*decoded) return Error::message("decode failed: " + decoded->error().text());
  auto work = [img = std::move(**decoded), reference = c.face.vec](FaceEngine& engine) {
    return progression_frame_task(engine, img, reference);
  };
  TRY_ASSIGN(found, with_face_engine(st, std::move(work)));
  auto write = [crop = std::move(*found), frame] { return write_progression_jpeg(crop, frame); };
  return run_blocking(*st.runtime, "frame writing", std::move(write));
}

void emit_progress(const AppState& st, size_t done, size_t total) {
  if (!st.app.events) return;
  JsonWriter w;
  w.begin_object().key("done").u64(done).key("total").u64(total).end_object();
  (void)emit_event(*st.app.events, EVENT_PROGRESSION_PROGRESS, w.take().text);
}

}  // namespace

int64_t progression_day(int64_t unix_s) {
  int64_t day = unix_s / PROGRESSION_DAY_S;
  if (unix_s % PROGRESSION_DAY_S < 0) --day;
  return day;
}

std::vector<size_t> progression_day_indices(size_t n) {
  std::vector<size_t> out;
  if (n <= PROGRESSION_MAX_DAYS) {
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  out.reserve(PROGRESSION_MAX_DAYS);
  const double step = double(n - 1) / double(PROGRESSION_MAX_DAYS - 1);
  for (size_t i = 0; i < PROGRESSION_MAX_DAYS; ++i) {
    out.push_back(static_cast<size_t>(std::round(double(i) * step)));  // halves away from zero
  }
  return out;
}

void rank_progression_day(std::vector<ProgressionCandidate>& day) {
  std::stable_sort(day.begin(), day.end(), [](const ProgressionCandidate& a, const ProgressionCandidate& b) {
    if (a.face.det_score != b.face.det_score) return a.face.det_score > b.face.det_score;
    return a.face.w > b.face.w;
  });
  if (day.size() > PROGRESSION_PER_DAY) day.erase(day.begin() + PROGRESSION_PER_DAY, day.end());
}

Result<std::filesystem::path> progression_frame_path(const std::filesystem::path& dir, const std::string& face_id) {
  // The id becomes part of a file name: nothing but a face id may.
  if (!is_face_id(face_id)) return Error::message("invalid face id: " + face_id);
  return dir / ("prog" + std::to_string(PROGRESSION_FRAME_VERSION) + "-" + face_id + "-" +
                std::to_string(PROGRESSION_CROP_SIZE) + ".jpg");
}

JsonText progression_json(const std::vector<ProgressionFrame>& frames) {
  JsonWriter w;
  w.begin_array();
  for (const auto& f : frames) {
    w.begin_object();
    w.key("face_id").str(f.face_id);
    w.key("item_id").str(f.item_id);
    w.key("unix").i64(f.unix);
    w.key("path").str(f.path);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<void> write_progression_jpeg(const RgbImage& crop, const std::filesystem::path& path) {
  auto fail = [](const std::string& why) { return Error::message("encode failed: " + why); };
  auto img = image_from_rgb8(crop.px, crop.width, crop.height);
  if (!img) return fail(img.error().text());
  void* buf = nullptr;
  size_t len = 0;
  // Standard tables at quality 75, every component at full resolution.
  if (vips_jpegsave_buffer(img->get(), &buf, &len, "Q", PROGRESSION_JPEG_QUALITY, "subsample_mode",
                           VIPS_FOREIGN_SUBSAMPLE_OFF, "strip", TRUE, nullptr) != 0) {
    return fail(take_vips_error("jpeg encoder failed"));
  }
  const std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  // Written whole under a temporary name, then renamed: the frame's own name
  // only ever holds a complete file, so a later call may reuse it unchecked.
  auto temp = write_cache_temp(path.parent_path().string(), bytes);
  if (!temp) return fail(temp.error().text());
  if (auto ok = publish_cache_entry(*temp, path.string()); !ok) return fail(ok.error().text());
  return Ok();
}

ProgressionLog progression_stderr_log() {
  return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

Result<std::vector<ProgressionFrame>> build_progression(AppState& st, const std::string& subject_id,
                                                        const ProgressionLog& log) {
  TRY_ASSIGN(by_day, gather_candidates(st, subject_id));
  std::vector<std::vector<ProgressionCandidate>> days;
  days.reserve(by_day->size());
  for (auto& [day, candidates] : *by_day) {
    rank_progression_day(candidates);
    days.push_back(std::move(candidates));
  }
  const std::vector<size_t> kept = progression_day_indices(days.size());
  const size_t total = kept.size();
  std::vector<ProgressionFrame> frames;
  frames.reserve(total);
  std::error_code ignored;  // a folder that cannot be made fails each write instead
  std::filesystem::create_directories(st.thumbs_dir, ignored);

  auto frame_of = [](const ProgressionCandidate& c, const std::filesystem::path& p) {
    return ProgressionFrame{c.face.id, c.face.item_id, c.date, p.string()};
  };
  for (size_t i = 0; i < total; ++i) {
    const auto& day = days[kept[i]];
    bool done = false;
    // Any candidate's existing frame serves the day: nothing is decoded.
    for (const auto& c : day) {
      auto path = progression_frame_path(st.thumbs_dir, c.face.id);
      if (path && frame_exists(*path)) {
        frames.push_back(frame_of(c, *path));
        done = true;
        break;
      }
    }
    for (size_t k = 0; !done && k < day.size(); ++k) {
      const auto& c = day[k];
      auto path = progression_frame_path(st.thumbs_dir, c.face.id);
      auto made = path ? try_candidate(st, c, *path) : Result<void>(path.error());
      if (made) {
        frames.push_back(frame_of(c, *path));
        done = true;
      } else {
        log("progression: " + c.face.id + " skipped: " + made.error().text());
      }
    }
    emit_progress(st, i + 1, total);
  }
  return frames;
}

}  // namespace tessiva::app
