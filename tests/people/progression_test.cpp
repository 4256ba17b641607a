// A subject's progression: days in UTC, ranking and sampling, frame names and
// files, then whole progressions on the real runtime with the generated face
// models (frames made, reused without decoding, skipped with their reasons).
#include "app/people/progression.h"

#include <sys/resource.h>
#include <vips/vips.h>

#include <csignal>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/people/faces.h"
#include "support/media.h"
#include "support/people.h"
#include "support/catalog_access.h"

namespace tessiva::testing {
namespace {

namespace fs = std::filesystem;
using app::ProgressionCandidate;
using app::ProgressionFrame;
using json = nlohmann::json;

// ---- Pure steps

TEST(ProgressionDay, DaysCountInUtcAndRoundDown) {
  // The negative rows pin the rounding. Truncating division would put -1 in day 0 beside 86399,
  // while rounding down gives -1, keeps -86400 on day -1 and sends -86401 to day -2. 1700000000 /
  // 86400 is about 19675.9, so that second still belongs to day 19675.
  struct Case {
    int64_t unix, day;
  } cases[] = {
      {0, 0}, {86399, 0}, {86400, 1}, {-1, -1}, {-86400, -1}, {-86401, -2}, {1700000000, 19675},
  };
  for (const auto& c : cases) EXPECT_EQ(app::progression_day(c.unix), c.day) << c.unix;
}

TEST(ProgressionDayIndices, AtMost240DaysFirstAndLastAlwaysKept) {
  // Up to the limit the selection is the identity, and 240 is the last count at which nothing is
  // dropped. The size is asserted first because the inner loop indexes up to n.
  for (size_t n : {0u, 1u, 2u, 240u}) {
    const auto idx = app::progression_day_indices(n);
    ASSERT_EQ(idx.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(idx[i], i);
  }
  // 241 days: 120 × 240 / 239 rounds to 121, so position 120 is the one left out.
  {
    // Position i takes day i × 240 / 239, rounded. Position 119 gives 119.498 and stays at 119,
    // position 120 gives 120.502 and jumps to 121, and from there on each position is one day
    // ahead.
    const auto idx = app::progression_day_indices(241);
    std::vector<size_t> want;
    for (size_t i = 0; i <= 240; ++i)
      if (i != 120) want.push_back(i);
    EXPECT_EQ(idx, want);
  }
  // For 479 days the step is exactly 478 / 239 = 2, so no rounding is involved. For 300 it is
  // about 1.25, a fractional step just above one day.
  for (size_t n : {300u, 479u, 1000u, 100000u}) {
    SCOPED_TRACE(n);
    const auto idx = app::progression_day_indices(n);
    ASSERT_EQ(idx.size(), 240u);
    EXPECT_EQ(idx.front(), 0u);
    EXPECT_EQ(idx.back(), n - 1);
    // Strictly increasing indices mean that no day is picked twice and that the days stay in date
    // order.
    for (size_t i = 1; i < idx.size(); ++i) ASSERT_LT(idx[i - 1], idx[i]);
  }
}

// Sets the id and the two values that the ranking compares. The rest of the face keeps its
// defaults, so nothing else can tell the candidates apart.
ProgressionCandidate candidate(const std::string& id, float score, float width) {
  ProgressionCandidate c;
  c.face.id = id;
  c.face.det_score = score;
  c.face.w = width;
  return c;
}

TEST(RankProgressionDay, ScoreThenWidthEqualOnesInCatalogOrderSixKept) {
  std::vector<ProgressionCandidate> day = {
      candidate("a", 0.7f, 50), candidate("b", 0.9f, 10),  candidate("c", 0.7f, 80), candidate("d", 0.7f, 50),
      candidate("e", 0.95f, 5), candidate("f", 0.6f, 500), candidate("g", 0.7f, 50),
  };
  // Ranks in place and cuts the list. The scores put e (0.95) and b (0.9) first, then width puts c
  // (80) ahead of the other 0.7 faces. a, d and g tie at 0.7 and 50, so they must keep their input
  // order, which takes a stable sort. f is the widest at 500 but has the lowest score, so it is
  // the seventh and is dropped.
  app::rank_progression_day(day);
  std::vector<std::string> ids;
  for (const auto& c : day) ids.push_back(c.face.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "b", "c", "a", "d", "g"}));
}

TEST(ProgressionFramePath, NamedByVersionFaceAndSizeOnlyForFaceIds) {
  auto ok = app::progression_frame_path("/data/thumbs", "0123456789abcdef");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, fs::path("/data/thumbs/prog3-0123456789abcdef-512.jpg"));
  // The id becomes part of a file name, so the accepted form is narrow: 16 lower-case hex digits.
  // The rows try path separators, upper case, 15 digits, 17 digits and no digits at all.
  for (const char* bad : {"../../etc/x", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", ""}) {
    auto r = app::progression_frame_path("/data/thumbs", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), std::string("invalid face id: ") + bad);
  }
}

TEST(ProgressionJson, KeysInOrderUnixAsAnInteger) {
  // The output is compared as text because parsing it would lose the key order: nlohmann::json
  // sorts object keys, which would put path before unix. The second row also has a quote in its
  // path, which must come out escaped.
  EXPECT_EQ(app::progression_json({}).text, "[]");
  EXPECT_EQ(app::progression_json({{"00000000000000aa", "item1", -5, "/t/prog3-00000000000000aa-512.jpg"},
                                   {"00000000000000bb", "item2", 1700000000, "/t/\"q\".jpg"}})
                .text,
            "[{\"face_id\":\"00000000000000aa\",\"item_id\":\"item1\",\"unix\":-5,"
            "\"path\":\"/t/prog3-00000000000000aa-512.jpg\"},"
            "{\"face_id\":\"00000000000000bb\",\"item_id\":\"item2\",\"unix\":1700000000,"
            "\"path\":\"/t/\\\"q\\\".jpg\"}]");
}

// ---- Frame files

app::RgbImage gradient(uint32_t n) {
  app::RgbImage img(n, n);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      uint8_t* p = img.at(x, y);
      // The divisors keep each channel within a byte for sizes up to 512: 511 / 2 is 255, and (511
      // + 511) / 4 is 255 as well.
      p[0] = uint8_t(x / 2);
      p[1] = uint8_t(y / 2);
      p[2] = uint8_t((x + y) / 4);
    }
  return img;
}

// What a JPEG's headers say: each component's sampling factors (start of
// frame) and the first entry of each quantisation table (8-bit tables).
struct JpegHeaders {
  // One byte per component in file order, horizontal factor in the high four bits and vertical in
  // the low four, so 0x11 means 1 × 1.
  std::vector<int> sampling;
  std::vector<int> first_quant;
};
// Walks the marker segments from the start and stops at the start of scan, or at the first
// position that does not hold a marker. It decodes no image data, so it says nothing about whether
// the scan is complete.
JpegHeaders jpeg_headers(const std::string& jpeg) {
  JpegHeaders h;
  // Reading past the end gives 0 instead of failing, so a truncated file ends the walk with
  // whatever was collected up to then.
  auto byte = [&](size_t i) { return i < jpeg.size() ? int(uint8_t(jpeg[i])) : 0; };
  // Starts at 2 to step over the start-of-image marker, which has no length field.
  for (size_t i = 2; i + 4 < jpeg.size();) {
    if (byte(i) != 0xFF) break;
    const int marker = byte(i + 1);
    // The length is big-endian and counts its own two bytes but not the marker's two, which is why
    // the walk advances by 2 + len.
    const size_t len = size_t(byte(i + 2) << 8 | byte(i + 3));
    if (marker == 0xDA) break;  // start of scan: the headers are over
    // The three start-of-frame kinds share one layout: marker (2 bytes), length (2), precision
    // (1), height (2), width (2), then the component count at offset 9. Each component takes three
    // bytes from offset 10, and the sampling factors are the second of them.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      for (int k = 0; k < byte(i + 9); ++k) h.sampling.push_back(byte(i + 10 + 3 * size_t(k) + 1));
    }
    if (marker == 0xDB) {
      // One segment may hold several tables, each with an id byte and 64 entries, 65 bytes in all.
      // The bound is the end of the segment, i + 2 + len, and t + 1 skips the id byte to reach the
      // first entry.
      for (size_t t = i + 4; t + 65 <= i + 2 + len; t += 65) h.first_quant.push_back(byte(t + 1));
    }
    i += 2 + len;
  }
  return h;
}

TEST(WriteProgressionJpeg, Quality75ThreeFullResolutionComponents) {
  TempDir dir;
  const fs::path frame = dir.path() / "prog3-0123456789abcdef-512.jpg";
  auto ok = app::write_progression_jpeg(gradient(512), frame);
  ASSERT_TRUE(ok) << ok.error().text();
  const std::string bytes = read_file(frame);
  const auto headers = jpeg_headers(bytes);
  // Three times 1 × 1 means that colour is stored at full resolution. Subsampled chroma would show
  // up as a larger factor on the first component.
  EXPECT_EQ(headers.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  // The standard tables at quality 75 (half their size): luminance 16 -> 8,
  // chrominance 17 -> 9.
  EXPECT_EQ(headers.first_quant, (std::vector<int>{8, 9}));
  // The header walk stops before the scan, so a full decode is what shows that the pixel data can
  // be read back.
  auto back = app::decode_image_oriented(frame.string());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->width(), 512u);
  EXPECT_EQ(back->height(), 512u);
  // The frame must be alone in the folder: a temporary file left over from writing would appear in
  // this list.
  EXPECT_EQ(list_dir(dir.path().string()), std::vector<std::string>{frame.filename().string()});
}

// Lowers the largest file this process may write, like a full disk, and puts
// the limit back when it goes.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so while this object lives every other file write is
  // subject to it too. Keep its scope down to the one call under test.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write fails with an error instead, and the code under test can report it.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Starting from the old values keeps the hard limit as it was. Only the soft limit is lowered,
    // because an unprivileged process could not raise a lowered hard limit again.
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back before the signal handler. The other way round there would be a moment
  // when a large write could end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(WriteProgressionJpeg, AWriteCutShortLeavesNothingUnderTheFramesName) {
  TempDir dir;
  const fs::path frame = dir.path() / "prog3-0123456789abcdef-512.jpg";
  // Declared outside the block so that the result outlives the limit. The checks then run, and may
  // write their messages, with the normal limit back in force.
  Result<void> r;
  {
    FileSizeLimit limit(1000);
    r = app::write_progression_jpeg(gradient(512), frame);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("encode failed: ", 0), 0u) << r.error().text();
  // The system's own text for the failed write must survive in the error, so that a real full disk
  // can be told from other encode failures.
  EXPECT_NE(r.error().text().find("File too large"), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(frame));
  // An empty folder is a stronger demand than a missing frame: the partly written temporary file
  // has to be removed as well.
  EXPECT_TRUE(list_dir(dir.path().string()).empty());
}

TEST(WriteProgressionJpeg, AFolderThatCannotBeWrittenIsAnEncodeFailure) {
  TempDir dir;
  // The parent folder does not exist and the writer is expected not to create it. The failure
  // comes from opening the output, before a byte is written.
  auto r = app::write_progression_jpeg(gradient(16), dir.path() / "missing" / "prog3-0123456789abcdef-512.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("encode failed: cannot create ", 0), 0u) << r.error().text();
}

// ---- Whole progressions

const std::array<float, 10> FRONTAL = {0.5f, 1.0f, 2.5f, 1.0f, 1.5f, 2.0f, 0.75f, 3.0f, 2.25f, 3.0f};

// A 640 × 640 photo on a fine black-and-white checkerboard (never a face to the
// cells detector, and sharp in any crop) with one frontal face at stride 32.
Canvas face_photo() {
  Canvas c(640, 640);
  // The checkerboard goes down first and the face cell last, since the loop would otherwise paint
  // over the cell.
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x)
      if ((x + y) % 2) c.fill(x, y, 1, 1, 255, 255, 255);
  paint_face_cell(c, 32, 8, 8, 255, {0.0f, 0.0f, 0.0f, 0.0f}, FRONTAL);
  return c;
}

// T0 lies 44800 seconds into its UTC day. Adding a few seconds or minutes therefore stays on the
// same day, and adding DAY moves exactly one day on.
constexpr int64_t DAY = 86400;
constexpr int64_t T0 = 1600000000;  // 13 Sep 2020, 12:26:40 UTC

// Fixture for whole runs: a catalog with one subject, whose faces all carry the embedding of
// face_photo(). Tests add items and faces through cat_, while the code under test opens the same
// database by its path in st_. Progress events and skip lines are collected on the side and
// fetched with progress() and skipped().
class ProgressionTest : public OnnxTest {
 protected:
  void SetUp() override {
    OnnxTest::SetUp();
    install_face();
    // Keeps the progress events in order of arrival and ignores other events. The handler holds
    // `this`, so the fixture has to outlive whatever publishes them.
    st_->app.events->subscribe([this](const platform::Event& e) {
      if (e.name != app::EVENT_PROGRESSION_PROGRESS) return;
      std::lock_guard lock(mu_);
      progress_.push_back(json::parse(e.payload_json));
    });
    auto cat = core::Catalog::open(st_->db_path.string());
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
    auto subject = cat_->create_subject(core::SubjectKind::Human, "Anna", T0);
    ASSERT_TRUE(subject) << subject.error().text();
    subject_ = *subject;
    // The subject's face as the face engine embeds it: the reference vector.
    auto engine = app::FaceEngine::load(st_->tools.onnxruntime, models_dir());
    ASSERT_TRUE(engine) << engine.error().text();
    auto faces = engine->detect_and_embed(face_photo().image());
    ASSERT_TRUE(faces) << faces.error().text();
    // One face exactly, because the first embedding becomes the reference. A fatal failure here in
    // SetUp keeps the test body from running against an empty vector.
    ASSERT_EQ(faces->size(), 1u);
    reference_ = (*faces)[0].embedding;
  }

  // Writes `canvas` as a PNG named `name` in the test folder.
  std::string save_png(const Canvas& canvas, const std::string& name) {
    const std::string path = (tmp_.path() / name).string();
    auto img = canvas.image();
    // PNG is lossless, so the one-pixel checkerboard and the painted cell reach the decoder
    // unchanged. The check is not fatal because an ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_EQ(vips_pngsave(img.vips(), path.c_str(), nullptr), 0);
    return path;
  }

  struct Media {
    std::string id;
    std::string path;
    // An unset date is stored as NULL. A test that names only the id, path and first date sets the
    // capture time.
    std::optional<int64_t> captured, created, modified;
    std::string kind = "image";
  };
  void add_item(const Media& m) {
    // Writes the row directly so that each date can be set or left out on its own. The arguments
    // at the end are in column order (created, modified, captured), not in the order of the fields
    // in Media; swapping them would silently change which date wins.
    auto r = core::CatalogAccess::db(*cat_).run(
        "INSERT INTO media(id, source, kind, path, filename, bytes, created_unix, modified_unix, captured_unix, "
        "status, updated_unix) VALUES (?1, 'local', ?2, ?3, ?4, 1, ?5, ?6, ?7, 'done', 0)",
        m.id, m.kind, m.path, fs::path(m.path).filename().string(), m.created, m.modified, m.captured);
    ASSERT_TRUE(r) << r.error().text();
  }
  // A face of the subject (or of kind region) on `item`.
  std::string add_face(const std::string& item, float score = 0.9f, float width = 64,
                       core::EmbedKind kind = core::EmbedKind::Face) {
    char id[17];
    // Sixteen hex digits and the terminator fill the 17 bytes. Zero-padded lower case is the form
    // that progression_frame_path accepts; the first face gets 0000000000000001.
    std::snprintf(id, sizeof id, "%016x", ++next_face_);
    core::FaceRow f;
    f.id = id;
    f.item_id = item;
    f.subject_id = subject_;
    f.x = 256;
    f.y = 256;
    f.w = width;
    f.h = width;
    f.det_score = score;
    f.embed_kind = kind;
    // The faces share one vector, so matching does not tell them apart; score and width alone
    // decide their rank.
    f.vec = reference_;
    f.created_unix = T0;
    // The item need not exist: one test stores a face on an item that was never added, to stand
    // for a removed one.
    auto r = cat_->put_face(f);
    EXPECT_TRUE(r) << r.error().text();
    return id;
  }
  // An item on its own date with one subject face; its photo is `photo`.
  std::string add_dated_face(const std::string& item, int64_t captured, const std::string& photo) {
    add_item({item, photo, captured});
    return add_face(item);
  }

  // Spells the file name out instead of calling progression_frame_path, so a change of prefix or
  // size in the code must be repeated here.
  fs::path frame_of(const std::string& face_id) const { return st_->thumbs_dir / ("prog3-" + face_id + "-512.jpg"); }

  Result<std::vector<ProgressionFrame>> build() {
    return app::build_progression(*st_, subject_, [this](const std::string& line) {
      std::lock_guard lock(mu_);
      skipped_.push_back(line);
    });
  }
  std::vector<json> progress() {
    std::lock_guard lock(mu_);
    // Hands the events over and leaves the list empty, so a second build() in the same test is
    // judged on its own events. skipped() works the same way, so call each once per build and keep
    // the result.
    return std::exchange(progress_, {});
  }
  std::vector<std::string> skipped() {
    std::lock_guard lock(mu_);
    return std::exchange(skipped_, {});
  }
  // The expected sequence for `total` days: done runs from 1 to total without gaps. With total 3
  // that is 1/3, 2/3, 3/3.
  static std::vector<json> events_up_to(size_t total) {
    std::vector<json> out;
    for (size_t i = 1; i <= total; ++i) out.push_back(json{{"done", i}, {"total", total}});
    return out;
  }

  std::optional<core::Catalog> cat_;
  std::string subject_;
  std::vector<float> reference_;
  unsigned next_face_ = 0;
  // Guards progress_ and skipped_, which are filled from callbacks.
  std::mutex mu_;
  std::vector<json> progress_;
  std::vector<std::string> skipped_;
};

TEST_F(ProgressionTest, ThreeDatedDaysGiveThreeFramesAndASecondCallDecodesNothing) {
  std::vector<std::string> photos, faces;
  const int64_t dates[] = {T0 + 9 * DAY, T0, T0 + 2 * DAY};  // stored out of order
  for (int i = 0; i < 3; ++i) {
    photos.push_back(save_png(face_photo(), "p" + std::to_string(i) + ".png"));
    faces.push_back(add_dated_face("item" + std::to_string(i), dates[i], photos.back()));
  }
  // Oldest first, whatever the order of insertion: item1 is at T0, item2 two days later and item0
  // nine days later.
  const std::vector<ProgressionFrame> want = {
      {faces[1], "item1", T0, frame_of(faces[1]).string()},
      {faces[2], "item2", T0 + 2 * DAY, frame_of(faces[2]).string()},
      {faces[0], "item0", T0 + 9 * DAY, frame_of(faces[0]).string()},
  };

  auto first = build();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, want);
  EXPECT_EQ(progress(), events_up_to(3));
  EXPECT_EQ(skipped(), std::vector<std::string>{});
  for (const auto& f : want) {
    auto img = app::decode_image_oriented(f.path);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->width(), 512u);
    EXPECT_EQ(img->height(), 512u);
  }

  // With the photos gone only the frame files can answer.
  for (const auto& p : photos) fs::remove(p);
  auto second = build();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, want);
  // Days served from existing files count as progress too, so the second call reports the same
  // three events.
  EXPECT_EQ(progress(), events_up_to(3));
  EXPECT_EQ(skipped(), std::vector<std::string>{});
}

TEST_F(ProgressionTest, PhotosAreDatedByCaptureThenCreationThenModification) {
  const std::string photo = save_png(face_photo(), "p.png");
  add_item({"captured", photo, T0 + 5 * DAY, T0, T0});  // older creation time ignored
  // The later modification time must not win: this photo belongs to day 3, not to day 8.
  add_item({"created", photo, std::nullopt, T0 + 3 * DAY, T0 + 8 * DAY});
  add_item({"modified", photo, std::nullopt, std::nullopt, T0 + 1 * DAY});
  add_item({"undated", photo});
  const std::string a = add_face("captured"), b = add_face("created"), c = add_face("modified");
  add_face("undated");
  add_face("removed-item");
  // With 0.99 this would outrank the real face on the same item if regions were considered.
  add_face("captured", 0.99f, 64, core::EmbedKind::Region);

  auto frames = build();
  ASSERT_TRUE(frames) << frames.error().text();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& f : *frames) got.emplace_back(f.face_id, f.unix);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{c, T0 + DAY}, {b, T0 + 3 * DAY}, {a, T0 + 5 * DAY}}));
  // The region, the face of a removed item and the undated one were never tried.
  EXPECT_EQ(skipped(), std::vector<std::string>{});
  // The total is 3, so the left-out faces are dropped before the days are counted, not merely
  // passed over later.
  EXPECT_EQ(progress(), events_up_to(3));
}

TEST_F(ProgressionTest, DaysSplitAtMidnightUtc) {
  const std::string photo = save_png(face_photo(), "p.png");
  // 1600214400 is exactly 18521 × 86400. One second earlier belongs to day 18520, so two photos a
  // second apart give two frames.
  const int64_t midnight = 1600214400;  // 16 Sep 2020, 00:00:00 UTC
  const std::string before = add_dated_face("before", midnight - 1, photo);
  const std::string after = add_dated_face("after", midnight, photo);
  auto frames = build();
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].face_id, before);
  EXPECT_EQ((*frames)[1].face_id, after);
}

TEST_F(ProgressionTest, FailedAttemptsAreSkippedWithTheirReasonAndTheNextCandidateTried) {
  const std::string good = save_png(face_photo(), "good.png");
  const std::string blank = save_png(Canvas(320, 240, 40, 40, 40), "blank.png");
  // Day 1: a video (best ranked), a photo without a face, then the real one.
  add_item({"video", (tmp_.path() / "clip.mp4").string(), T0, std::nullopt, std::nullopt, "video"});
  add_item({"blank", blank, T0 + 60});
  add_item({"good", good, T0 + 120});
  // The scores fix the order of attempts on day 1: 0.99, 0.95, 0.7. The skip lines below are
  // compared in that same order.
  const std::string video_face = add_face("video", 0.99f);
  const std::string blank_face = add_face("blank", 0.95f);
  const std::string good_face = add_face("good", 0.7f);
  // Day 2: only a photo without a face, so the day has no frame.
  add_item({"blank2", blank, T0 + DAY});
  const std::string blank2_face = add_face("blank2");

  auto frames = build();
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].face_id, good_face);
  const auto lines = skipped();
  ASSERT_EQ(lines.size(), 3u);
  // Only the start of this line is compared, because the rest is the decoder's own text. The clip
  // was never written, so decoding has nothing to read.
  EXPECT_EQ(lines[0].rfind("progression: " + video_face + " skipped: decode failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "progression: " + blank_face + " skipped: no face detected in this photo");
  EXPECT_EQ(lines[2], "progression: " + blank2_face + " skipped: no face detected in this photo");
  // The day without a frame still reports progress; the last event has done = total.
  EXPECT_EQ(progress(), events_up_to(2));
  EXPECT_FALSE(fs::exists(frame_of(blank_face)));
}

TEST_F(ProgressionTest, AnyCandidatesExistingFrameServesItsDayWithoutDecoding) {
  // Three candidates on one day, no photos on disk; only the third-ranked has a frame.
  for (int i = 0; i < 3; ++i) add_item({"item" + std::to_string(i), "/nowhere/p.png", T0 + i});
  add_face("item0", 0.9f);
  add_face("item1", 0.8f);
  const std::string third = add_face("item2", 0.7f);
  fs::create_directories(st_->thumbs_dir);
  // These bytes are no JPEG, so the test also shows that an existing frame is taken without being
  // opened as an image.
  write_file(frame_of(third), "frame bytes");

  auto frames = build();
  ASSERT_TRUE(frames) << frames.error().text();
  EXPECT_EQ(*frames, (std::vector<ProgressionFrame>{{third, "item2", T0 + 2, frame_of(third).string()}}));
  // The two better-ranked candidates have no readable photo and would each leave a line here if
  // tried. Existing frames must therefore be looked up for the whole day before the first attempt
  // at making one.
  EXPECT_EQ(skipped(), std::vector<std::string>{});
  EXPECT_EQ(read_file(frame_of(third)), "frame bytes");  // used as it is
}

TEST_F(ProgressionTest, OnlyARegularFileUnderTheFramesNameIsReused) {
  const std::string photo = save_png(face_photo(), "p.png");
  const std::string face = add_dated_face("item", T0, photo);
  fs::create_directories(st_->thumbs_dir);
  // A crash while writing leaves only a temporary file; a link is not ours,
  // even to a file that exists.
  write_file(st_->thumbs_dir / ".tmp-1600000000000000000", "cut sh");
  write_file(tmp_.path() / "elsewhere.jpg", "not ours");
  // The link resolves to a regular file, so a check that follows links would accept it. The test
  // must be made on the link itself.
  fs::create_symlink(tmp_.path() / "elsewhere.jpg", frame_of(face));

  auto frames = build();
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_FALSE(fs::is_symlink(frame_of(face)));
  auto img = app::decode_image_oriented(frame_of(face).string());
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->width(), 512u);
  EXPECT_EQ(read_file(tmp_.path() / "elsewhere.jpg"), "not ours");  // replaced, never written through
}

TEST_F(ProgressionTest, With241DaysTheMiddleDayIsLeftOut) {
  fs::create_directories(st_->thumbs_dir);
  std::vector<std::string> faces;
  for (int d = 0; d < 241; ++d) {
    const std::string item = "item" + std::to_string(d);
    faces.push_back(add_dated_face(item, T0 + d * DAY, "/nowhere/p.png"));
    // Each day has a frame file, so the run decodes nothing and depends only on the choice of
    // days.
    write_file(frame_of(faces.back()), "x");
  }
  auto frames = build();
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 240u);
  EXPECT_EQ(frames->front().face_id, faces[0]);
  EXPECT_EQ((*frames)[119].face_id, faces[119]);
  // The jump from day 119 to day 121 is where the sampling leaves one out, as in the pure test for
  // 241 days.
  EXPECT_EQ((*frames)[120].face_id, faces[121]);
  EXPECT_EQ(frames->back().face_id, faces[240]);
  const auto events = progress();
  ASSERT_EQ(events.size(), 240u);
  // The total counts the chosen days, 240, and not the 241 that have photos.
  EXPECT_EQ(events.back(), (json{{"done", 240}, {"total", 240}}));
}

TEST_F(ProgressionTest, NoFacesOrRegionsOnlyGiveAnEmptyListAndNoEvent) {
  add_item({"pet", "/nowhere/p.png", T0});
  add_face("pet", 0.9f, 64, core::EmbedKind::Region);
  fs::remove_all(st_->thumbs_dir);
  auto frames = build();
  ASSERT_TRUE(frames) << frames.error().text();
  EXPECT_TRUE(frames->empty());
  EXPECT_TRUE(progress().empty());
  // The frames folder was removed above, so it must be created even when there is nothing to put
  // in it.
  EXPECT_TRUE(fs::is_directory(st_->thumbs_dir));
}

TEST_F(ProgressionTest, ACatalogThatCannotBeOpenedFailsTheCallBeforeAnyEvent) {
  // Only the path changes; cat_ was opened earlier and stays usable. The call opens its own
  // catalog from this path, and a folder is not something SQLite can open.
  st_->db_path = tmp_.path();  // a folder
  auto frames = build();
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().text().rfind("sqlite: ", 0), 0u) << frames.error().text();
  EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace tessiva::testing
