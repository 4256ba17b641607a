// The shell's synchronous commands: the gallery filter, totals, re-queueing,
// the recheck of auto-tagged faces, retrying failures, cancelling enrichment,
// the speed reading and front-end error reports.
#include "app/enrich/events.h"
#include "app/enrich/queue_commands.h"
#include "app/library/library.h"
#include "app/people/subject_commands.h"
#include "app/shell/ui_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <mutex>

#include "app/base/applog.h"
#include "app/runtime/dispatch.h"
#include "shell/local_time.h"
#include "support.h"

namespace tessiva::app {
namespace {

using core::MediaKind;
using core::MediaStatus;
using tessiva::testing::Library;
using tessiva::testing::local_noon;

// Calls the shell's commands by name with a JSON payload and compares the JSON text that comes
// back; parsing and scoring functions are also checked directly, mostly by table. reply folds both
// outcomes into one string, with a failure shown as "error: " and its text, so a single comparison
// covers either. Command tests start from their own Library, put rows or settings into its catalog
// where needed, run the command and then look for its effects in the catalog, the events, the log
// or a recording host. A bus or host has to be passed in when the Library is built.
std::string reply(AppState& st, std::string_view cmd, std::string_view payload) {
  auto r = run_command(st, cmd, payload);
  return r ? r->text : "error: " + r.error().text();
}

TEST(MediaFilterParse, Table) {
  using K = MediaFilter::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    K kind;
    std::string a, b;  // album id, or year and month
  };
  // Keywords match exactly, case included, and text that matches none falls back to All, so an
  // unknown filter shows everything. A date without a dash differs: it gives Nothing and selects
  // no rows. The first dash alone splits the date, so "2024-05-17" has the month "05-17", and the
  // parts are kept as text without padding.
  const Case cases[] = {
      {"null", std::nullopt, K::All, "", ""},
      {"image", "image", K::OfKind, "", ""},
      {"capital image", "Image", K::All, "", ""},
      {"plural", "images", K::All, "", ""},
      {"empty", "", K::All, "", ""},
      {"gps", "gps", K::Geotagged, "", ""},
      {"GPS", "GPS", K::All, "", ""},
      {"failed", "failed", K::Failed, "", ""},
      {"album", "album:alb_0123456789abcdef", K::Album, "alb_0123456789abcdef", ""},
      {"album empty id", "album:", K::Album, "", ""},
      {"date", "date:2024-05", K::Month, "2024", "05"},
      {"date one-digit month", "date:2024-5", K::Month, "2024", "5"},
      {"date with day", "date:2024-05-17", K::Month, "2024", "05-17"},
      {"date without dash", "date:2024", K::Nothing, "", ""},
      {"date alone", "date:", K::Nothing, "", ""},
      {"unknown", "whatever", K::All, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaFilter f = MediaFilter::parse(c.text);
    EXPECT_EQ(f.kind, c.kind);
    // The expected values are compared just for the kinds that fill these fields; for the others
    // the table leaves them empty.
    if (c.kind == K::Album) {
      EXPECT_EQ(f.album_id, c.a);
    }
    if (c.kind == K::Month) {
      EXPECT_EQ(f.year, c.a);
      EXPECT_EQ(f.month, c.b);
    }
  }
}


TEST(MediaFilterPages, SelectTheRightRows) {
  Library lib;
  // The dates run audio, image, video from oldest to newest, which differs from the order of
  // insertion, so a page that ignored the sort would be noticed.
  const auto img_may = lib.add_item("/m/a.jpg", MediaKind::Image, MediaStatus::Done, local_noon(2024, 5, 3));
  const auto vid_june = lib.add_item("/m/b.mp4", MediaKind::Video, MediaStatus::Error, local_noon(2024, 6, 3));
  const auto aud = lib.add_item("/m/c.mp3", MediaKind::Audio, MediaStatus::Pending, local_noon(2023, 1, 3));
  auto cat = lib.cat();
  ASSERT_TRUE(cat.db().run("UPDATE media SET gps_lat = 1.5, gps_lon = 2.5 WHERE id = ?1", img_may).ok());
  auto album = cat.create_album("trip", 1);
  ASSERT_TRUE(album.ok());
  ASSERT_TRUE(cat.add_to_album(album->id, {aud}, 2).ok());

  struct Case {
    const char* name;
    std::optional<std::string> filter;
    bool oldest_first;
    std::vector<std::string> want;
  };
  // "date:2024-5" parses but finds nothing, because "5" is not the stored month "05". An album
  // filter with an empty id likewise selects nothing and does not fall back to all rows.
  const Case cases[] = {
      {"null oldest first", std::nullopt, true, {aud, img_may, vid_june}},
      {"null newest first", std::nullopt, false, {vid_june, img_may, aud}},
      {"image", "image", false, {img_may}},
      {"date two-digit month", "date:2024-05", false, {img_may}},
      {"date one-digit month", "date:2024-5", false, {}},
      {"date without dash", "date:2024", false, {}},
      {"album", "album:" + album->id, false, {aud}},
      {"album empty id", "album:", false, {}},
      {"gps", "gps", false, {img_may}},
      {"failed ignores oldest first", "failed", true, {vid_june}},
      {"unknown text", "Video", false, {vid_june, img_may, aud}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The -1 sets no upper bound on the page: with a null filter, all three rows come back.
    auto rows = list_media_page(cat, MediaFilter::parse(c.filter), c.oldest_first, 0, -1);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    // Comparing whole vectors checks the order of the rows as well as which ones were selected.
    EXPECT_EQ(ids, c.want);
  }
}

TEST(CatalogStats, EightTotalsInOrder) {
  Library lib;
  // An empty catalog still answers with all eight keys at zero. The reply is compared as text, so
  // the order of the keys is fixed too.
  EXPECT_EQ(reply(*lib.st, "catalog_stats", "{}"),
            R"({"total":0,"pending":0,"done":0,"error":0,"geotagged":0,"images":0,"videos":0,"audios":0})");
  lib.add_item("/m/a.jpg", MediaKind::Image, MediaStatus::Done);
  lib.add_item("/m/b.mp4", MediaKind::Video, MediaStatus::Error);
  EXPECT_EQ(reply(*lib.st, "catalog_stats", "{}"),
            R"({"total":2,"pending":0,"done":1,"error":1,"geotagged":0,"images":1,"videos":1,"audios":0})");
}

TEST(ReprocessFolder, RequeuesOnlyDoneItemsUnderTheFolder) {
  Library lib;
  const auto folder = lib.dir.path() / "photos";
  std::filesystem::create_directories(folder);
  tessiva::testing::write_file(folder / "a.jpg", "x");
  tessiva::testing::write_file(folder / "b.jpg", "x");
  tessiva::testing::write_file(folder / "c.jpg", "x");
  // The rows hold canonical paths while the payload names the folder as created, so the command
  // has to resolve it before matching. The two differ where the temporary folder is reached
  // through a symbolic link.
  const auto canon = std::filesystem::canonical(folder);
  const auto a = lib.add_item((canon / "a.jpg").string(), MediaKind::Image, MediaStatus::Done);
  const auto b = lib.add_item((canon / "b.jpg").string(), MediaKind::Image, MediaStatus::Error);
  // c.jpg was never indexed: it is not added.
  EXPECT_EQ(reply(*lib.st, "reprocess_folder", R"({"path":")" + folder.string() + R"("})"), "1");
  auto cat = lib.cat();
  EXPECT_EQ(**cat.item_status(a), MediaStatus::Pending);
  EXPECT_EQ(**cat.item_status(b), MediaStatus::Error);
  EXPECT_EQ(cat.stats()->total, 2);
  // A folder that does not exist counts as nothing to requeue, not as an error.
  EXPECT_EQ(reply(*lib.st, "reprocess_folder", R"({"path":"/no/such/folder"})"), "0");
}

// Builds a face on one fixed item and subject, so the recheck cases differ just in vector, tagging
// and kind. With auto_tagged false it stands for a hand-assigned face, which serves as a
// reference.
core::FaceRow face(const std::string& id, std::vector<float> vec, bool auto_tagged,
                   core::EmbedKind kind = core::EmbedKind::Face) {
  core::FaceRow f;
  f.id = id;
  f.item_id = "item";
  f.subject_id = "subj";
  f.w = 100;
  f.h = 100;
  f.embed_kind = kind;
  f.vec = std::move(vec);
  f.auto_tagged = auto_tagged;
  return f;
}


TEST(RecheckFaces, ReportsWeakAutoTagsLowestFirst) {
  // References A = (1,0,0) and B = (0,0,1); candidates measured against both.
  const std::vector<float> A = {1, 0, 0}, B = {0, 0, 1};
  // The three-number vectors have a length of about 1, so the dot product is the cosine, and a
  // candidate's best reference decides. Face d scores 0.30 with A and 0.41 with B, so 0.41 counts;
  // c reaches 0.62 with A and is kept. These cases put the cut-off somewhere between 0.44 and
  // 0.62.
  std::vector<core::FaceRow> faces = {
      face("a", A, false),
      face("c", {0.62f, 0.7846f, 0}, true),         // 0.62 with A: kept
      face("b", B, false),
      face("d", {0.30f, 0.8613f, 0.41f}, true),  // best 0.41 (with B)
      face("e", {0.10f, 0.8920f, 0.44f}, true),  // best 0.44
      face("r", {0, 1, 0}, true, core::EmbedKind::Region),  // regions take no part
      face("x", {1, 0}, true),                  // other length: best 0
  };
  const auto got = recheck_faces(faces);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "x");
  // An exact comparison works here because a vector of another length is not measured at all and
  // keeps a plain zero.
  EXPECT_EQ(got[0].second, 0.0f);
  EXPECT_EQ(got[1].first, "d");
  EXPECT_EQ(got[2].first, "e");
  // The order of the two scores is checked and not their exact values, which float rounding can
  // shift slightly.
  EXPECT_LT(got[1].second, got[2].second);
  // Fewer than two hand-assigned faces: nothing to judge by.
  EXPECT_TRUE(recheck_faces({face("a", A, false), face("d", {0, 1, 0}, true)}).empty());
}

TEST(RetryFailed, EmptyListRetriesEveryFailureAndIdsOnlyTheirOwn) {
  Library lib;
  const auto e1 = lib.add_item("/m/1.jpg", MediaKind::Image, MediaStatus::Error);
  const auto e2 = lib.add_item("/m/2.jpg", MediaKind::Image, MediaStatus::Error);
  const auto d = lib.add_item("/m/3.jpg", MediaKind::Image, MediaStatus::Done);
  // The failure text is set by hand so that the test can see the command clear it.
  ASSERT_TRUE(lib.cat().db().run("UPDATE media SET attempts = 3, error = 'boom' WHERE status = 'error'").ok());
  // Four ids give a count of one: d is done and not failed, e1 is listed twice but counts once,
  // and "nope" matches no row.
  EXPECT_EQ(reply(*lib.st, "retry_failed", R"({"ids":[")" + d + R"(",")" + e1 + R"(",")" + e1 + R"(","nope"]})"),
            "1");
  auto row = *lib.cat().get_media(e1);
  EXPECT_EQ(row->status, MediaStatus::Pending);
  EXPECT_EQ(row->error, std::nullopt);
  // An empty list stands for all failures. e1 is already pending by now, so e2 is the single one
  // left.
  EXPECT_EQ(reply(*lib.st, "retry_failed", R"({"ids":[]})"), "1");
  EXPECT_EQ((*lib.cat().get_media(e2))->status, MediaStatus::Pending);
}

TEST(CancelEnrichment, SetsTheFlagAndEmitsTheCancelledPayload) {
  auto bus = std::make_shared<platform::EventBus>();
  std::mutex mu;
  std::vector<platform::Event> seen;
  bus->subscribe([&](const platform::Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
  });
  Library lib(AppHandle{bus, nullptr});
  // Fetched before the command runs: cancelling must raise the token that a job would already be
  // holding, not a fresh one.
  auto flag = lib.st->enrich_cancel_token();
  // No job is running in this test; the flag is set by hand so that the command has something to
  // clear.
  lib.st->enrich_running = true;
  // Kept to show that one cancellation moves the generation on by exactly one.
  const uint64_t gen = lib.st->enrich_generation;
  EXPECT_EQ(reply(*lib.st, "cancel_enrichment", "{}"), "null");
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(lib.st->enrich_running.load());
  EXPECT_EQ(lib.st->enrich_generation.load(), gen + 1);
  // Taken after the command has returned. Held across the call, this lock would block the
  // subscriber, which needs the same mutex to store the event.
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "enrich:done");
  EXPECT_EQ(seen[0].payload_json, R"({"total":0,"done":0,"cancelled":true})");
}

TEST(ResetCounts, FourNumbers) {
  Library lib;
  EXPECT_EQ(reply(*lib.st, "reset_counts", "{}"), R"({"items":0,"described":0,"people":0,"faces":0})");
  lib.add_item("/m/1.jpg", MediaKind::Image, MediaStatus::Done);
  lib.add_item("/m/2.jpg", MediaKind::Image, MediaStatus::Pending);
  ASSERT_TRUE(lib.cat().create_subject(core::SubjectKind::Pet, "Rex", 1).ok());
  // The pending item counts under items but not under described, and a pet counts under people.
  EXPECT_EQ(reply(*lib.st, "reset_counts", "{}"), R"({"items":2,"described":1,"people":1,"faces":0})");
}

TEST(SecsPerPhoto, ParsingTable) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The whole text must be a finite number above zero. A leading plus and an exponent are
  // accepted, but a blank or a unit beside the number is not. Zero, negative values, inf and nan
  // are refused as well, since none of them can be a time per photo.
  const Case cases[] = {{"4.25", 4.25}, {"+4.25", 4.25}, {"1e1", 10.0},           {"word", std::nullopt},
                        {"0", std::nullopt}, {"-2.5", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
                        {" 4.25", std::nullopt}, {"4.25 ", std::nullopt}, {"", std::nullopt}, {"4.25s", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_secs_per_photo(c.text), c.want);
  }
  Library lib;
  // Without a stored reading the reply is null. Once one is stored as text, it comes back as a
  // bare JSON number.
  EXPECT_EQ(reply(*lib.st, "secs_per_photo", "{}"), "null");
  ASSERT_TRUE(lib.cat().set_meta("perf.secs_per_photo", "4.25").ok());
  EXPECT_EQ(reply(*lib.st, "secs_per_photo", "{}"), "4.25");
}

TEST(UiErrorLines, TrimEscapeAndCut) {
  // "é" is two bytes: a stack of 4001 of them is cut after the 4000th character.
  std::string e4000, e4001;
  // Two bytes each, so the longest uncut stack here has 8000 bytes and shows that characters are
  // counted, not bytes.
  for (int i = 0; i < 4000; ++i) e4000 += "\xC3\xA9";
  e4001 = e4000 + "\xC3\xA9";
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> stack;
    std::vector<std::string> want;
  };
  // An empty stack still gets its own line, unlike a missing one. Trimming affects the ends of the
  // stack alone: the line break between the two frames stays, in escaped form. The truncation note
  // comes before the text and is not counted in the 4000.
  const Case cases[] = {
      {"no stack", "boom", std::nullopt, {"ui: RENDER ERROR - boom"}},
      {"empty stack", "boom", "", {"ui: RENDER ERROR - boom", "ui: stack "}},
      {"trimmed and escaped", "a\r\nb", " \n at f\r\n at g\t\xE3\x80\x80",
       {"ui: RENDER ERROR - a\\r\\nb", "ui: stack at f\\r\\n at g"}},
      {"exactly 4000 multibyte", "m", e4000, {"ui: RENDER ERROR - m", "ui: stack " + e4000}},
      {"4001 multibyte", "m", e4001, {"ui: RENDER ERROR - m", "ui: stack (truncated) " + e4000}},
      {"4001 ascii", "m", std::string(4001, 'x'), {"ui: RENDER ERROR - m", "ui: stack (truncated) " + std::string(4000, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui_error_lines(c.message, c.stack), c.want);
  }
}

TEST(LogUiError, WritesOneLinePerPart) {
  Library lib;
  const auto log = lib.dir.path() / "logs" / "tessiva.log";
  std::filesystem::create_directories(log.parent_path());
  // Sends the log to this test's own file, so it has to come before the command.
  applog::init(log);
  EXPECT_EQ(reply(*lib.st, "log_ui_error", R"({"message":"bad\nthing","stack":"at x"})"), "null");
  const std::string text = tessiva::testing::read_file(log);
  // The message's line break must appear as a backslash and an n, and the real newline right after
  // "thing" shows that the entry ends there.
  EXPECT_NE(text.find("] ui: RENDER ERROR - bad\\nthing\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] ui: stack at x\n"), std::string::npos) << text;
}

struct RecordingHost : platform::HostServices {
  std::vector<std::string> opened;
  // Reports that no folder was chosen, before returning to the caller.
  void pick_folder(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  Result<void> open(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
  Result<void> reveal(const std::vector<std::string>&) override { return {}; }
};

TEST(OpenLogs, RecreatesTheFolderAndOpensIt) {
  auto host = std::make_shared<RecordingHost>();
  Library lib(AppHandle{nullptr, host});
  const auto logs = lib.dir.path() / "logs";
  // Removed first, so the directory check below shows that the command made the folder again.
  std::filesystem::remove_all(logs);
  EXPECT_EQ(reply(*lib.st, "open_logs", "{}"), "null");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  ASSERT_EQ(host->opened.size(), 1u);
  EXPECT_EQ(host->opened[0], logs.string());
}

TEST(FaceSubjectNames, ObjectOfNamedFaces) {
  Library lib;
  EXPECT_EQ(reply(*lib.st, "face_subject_names", R"({"faceIds":[]})"), "{}");
  auto cat = lib.cat();
  auto subj = cat.create_subject(core::SubjectKind::Human, "Ada \"A\"", 1);
  ASSERT_TRUE(subj.ok());
  auto f = face("0123456789abcdef", {1, 0}, false);
  // face() fills in a fixed subject id, which is replaced here by that of the subject just
  // created, so the lookup has a name to find.
  f.subject_id = *subj;
  ASSERT_TRUE(cat.put_face(f).ok());
  // The repeated id gives one key, and an id without a face is left out of the object, not mapped
  // to null. The quotes in the name come back as JSON escapes.
  EXPECT_EQ(reply(*lib.st, "face_subject_names", R"({"faceIds":["0123456789abcdef","0123456789abcdef","ffffffffffffffff"]})"),
            R"({"0123456789abcdef":"Ada \"A\""})");
}

}  // namespace
}  // namespace tessiva::app
