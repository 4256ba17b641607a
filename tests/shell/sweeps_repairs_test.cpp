// The launch sweeps (stale temporary items, orphan face crops) and the one-time
// repairs (tiny faces, decode loops, leaked section labels).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/startup_jobs.h"
#include "support/catalog.h"

namespace tessiva::testing {
namespace {

namespace fs = std::filesystem;

// Exercises the launch jobs by building real files or catalog rows, running one job, and comparing
// what is left with the lines it reported. The temp sweep works on a scratch folder whose entries
// get artificial ages. The catalog jobs take a database path and, where crops are involved, a
// thumbs folder, so JobsCatalogTest supplies both along with a line collector. One-time jobs store
// 'done' in meta and the crop sweep stores a time, so those tests run a job again to see whether
// that record holds it back. The text collapsing is also checked alone, as a table.
int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Sets an entry's modification time `age_s` seconds in the past, without
// following a link.
void age(const fs::path& p, int64_t age_s) {
  // Entry 0 is the access time and entry 1 the modification time; both get the same whole second.
  const timeval tv[2] = {{static_cast<time_t>(now_s() - age_s), 0}, {static_cast<time_t>(now_s() - age_s), 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0) << p;
}

TEST(SweepStaleTempDirs, RemovesOnlyOurOldItemsAndNeverFollowsLinks) {
  TempDir tmp, elsewhere;
  const fs::path dir = tmp.path();
  const std::string pid = std::to_string(::getpid());
  // Ten minutes past the limit, so the time the test itself takes cannot change a verdict.
  const int64_t old_age = app::STALE_TEMP_AGE_S + 600;

  const fs::path target = fs::path(elsewhere.path()) / "precious.txt";
  touch(target);

  struct Case {
    std::string name;
    bool is_dir;
    int64_t age;
    bool survives;
  };
  // A process that has ended: what a killed run leaves is swept at once.
  const pid_t ended = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Reaping matters: until it is waited for, an ended child keeps its pid as a zombie and could
  // still look alive to a check by pid.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string gone = std::to_string(ended);
  // The number after the second underscore is the owner's pid. An ended owner's item goes even at
  // 60 seconds, a running owner's item goes only once old, and this process's own item stays even
  // when old. Without a readable pid, a recent item stays. Names that do not begin with
  // "trovenix_", such as "trovenixish", are left alone at any age.
  const std::vector<Case> cases = {
      {"trovenix_scan_1_a", false, old_age, false},
      {"trovenix_work_1_b", true, old_age, false},
      // Pid 1 always runs: its recent item waits out the age.
      {"trovenix_recent_1_c", false, 60, true},
      {"trovenix_mine_" + pid + "_d", true, old_age, true},
      {"trovenix_wav_" + gone + "_123.wav", false, 60, false},
      {"trovenix_frames_" + gone + "_456.d", true, 60, false},
      {"trovenix_nopid_x_1.wav", false, 60, true},
      {"someone_else_4_e", false, old_age, true},
      {"trovenixish", false, old_age, true},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path p = dir / names[i];
    if (cases[i].is_dir) {
      fs::create_directory(p);
      touch(p / "inside.txt");
    } else {
      touch(p);
    }
    // Ageing comes last because creating inside.txt updates the folder's modification time and
    // would make it look fresh again.
    age(p, cases[i].age);
  }
  // A stale-looking link to a file elsewhere, and a stale folder holding a link.
  const fs::path link = dir / "trovenix_link_5_f";
  fs::create_symlink(target, link);
  age(link, old_age);
  const fs::path fresh_link = dir / ("trovenix_link_" + gone + "_9.wav");
  fs::create_symlink(target, fresh_link);
  const fs::path dir_link = dir / "trovenix_dlink_6_g";
  fs::create_directory_symlink(elsewhere.path(), dir_link);
  age(dir_link, old_age);
  const fs::path holder = dir / "trovenix_holder_7_h";
  fs::create_directory(holder);
  fs::create_symlink(target, holder / "to-precious");
  age(holder, old_age);

  std::vector<std::string> lines;
  app::sweep_stale_temp_dirs(dir, [&](const std::string& l) { lines.push_back(l); });

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // symlink_status looks at the entry itself, so a link whose target had vanished would still
    // count as present.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / names[i])), cases[i].survives);
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dir_link));
  EXPECT_TRUE(fs::is_symlink(fresh_link));
  // The stale folder goes together with the link inside it, while the link's target must survive.
  // It is the fifth removal, after the four table entries marked as not surviving.
  EXPECT_FALSE(fs::exists(fs::symlink_status(holder)));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(fs::path(elsewhere.path()) / "precious.txt"));
  // A fresh link named for the ended process stays: links are never removed.
  EXPECT_EQ(lines, (std::vector<std::string>{"cache: removed 5 leftover temp items"}));
}

class JobsCatalogTest : public CatalogTest {
 protected:
  std::string db_path() { return dir_ / "catalog.db"; }
  app::LineSink sink() {
    // Lines pile up across calls, so a test that runs a job twice clears lines_ in between.
    return [this](const std::string& l) { lines_.push_back(l); };
  }
  // The width is used for the height as well. Photo faces pass no timestamp, video faces pass one;
  // a face without a subject is unnamed.
  void add_face(const std::string& id, const std::string& item, double w, std::optional<double> ts,
                std::optional<std::string> subject = std::nullopt) {
    auto r = db().run(
        "INSERT INTO faces(id, item_id, subject_id, x, y, w, h, dim, vec, ts_secs, created_unix) "
        "VALUES (?1, ?2, ?3, 0, 0, ?4, ?4, 1, x'00000000', ?5, 0)",
        id, item, subject, w, ts);
    ASSERT_TRUE(r) << r.error().text();
  }
  fs::path thumbs() {
    const fs::path p = fs::path(dir_.path()) / "thumbs";
    fs::create_directories(p);
    return p;
  }
  std::vector<std::string> lines_;
};

TEST_F(JobsCatalogTest, OrphanCropSweepDeletesCropsWithoutFacesAtMostWeekly) {
  add({.id = "p1"});
  add_face("f1", "p1", 100, std::nullopt);
  const fs::path t = thumbs();
  touch(t / "face-f1.jpg");
  touch(t / "face-gone.jpg");
  touch(t / "p1.jpg");
  // Neither this nor p1.jpg is a crop name: one has the wrong ending, the other lacks the "face-"
  // prefix. Both must outlast every round.
  touch(t / "face-.jpgx");

  struct Case {
    const char* name;
    std::optional<int64_t> last_sweep_age;  // none: never swept
    bool sweeps;
  };
  // The two cases around the interval keep 60 seconds of distance from it, so a slow run cannot
  // push one across.
  const std::vector<Case> cases = {
      {"never swept", std::nullopt, true},
      {"swept a day ago", 86400, false},
      {"swept just under a week ago", app::ORPHAN_SWEEP_INTERVAL_S - 60, false},
      {"swept over a week ago", app::ORPHAN_SWEEP_INTERVAL_S + 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A round that sweeps deletes this file, so it is put back before each round.
    touch(t / "face-gone.jpg");
    // Drops the time stored by the previous round; otherwise the outcome would depend on the order
    // of the cases.
    exec("DELETE FROM meta WHERE key = 'sweep.orphan_crops.at'");
    if (c.last_sweep_age) {
      ASSERT_TRUE(cat().set_meta(app::META_ORPHAN_CROPS_AT, std::to_string(now_s() - *c.last_sweep_age)));
    }
    const int64_t before = now_s();
    app::sweep_orphan_crops(db_path(), t.string(), sink());
    EXPECT_EQ(fs::exists(t / "face-gone.jpg"), !c.sweeps);
    EXPECT_TRUE(fs::exists(t / "face-f1.jpg"));
    EXPECT_TRUE(fs::exists(t / "p1.jpg"));
    EXPECT_TRUE(fs::exists(t / "face-.jpgx"));
    if (c.sweeps) {
      auto at = cell("SELECT value FROM meta WHERE key = 'sweep.orphan_crops.at'");
      ASSERT_TRUE(at);
      // A stamp no older than the start of the call must have been written by this sweep, as the
      // one planted above lies more than a week back.
      EXPECT_GE(std::stoll(*at), before);
    }
  }
}

TEST_F(JobsCatalogTest, TinyFaceCleanupRunsOnceAndRemovesCrops) {
  // a1/a2: photo faces below/at the width floor, b1/b2: video faces, c1: a named
  // tiny face, d1: a tiny face found after the repair ran.
  add({.id = "p1"});
  add({.id = "v1", .kind = "video"});
  // The photo floor is 40 and inclusive: 39 is removed, 40 is kept.
  add_face("00000000000000a1", "p1", 39, std::nullopt);
  add_face("00000000000000a2", "p1", 40, std::nullopt);
  // Video faces have a floor of 80. A width of 79 would pass as a photo face but is removed here.
  add_face("00000000000000b1", "v1", 79, 1.5);
  add_face("00000000000000b2", "v1", 80, 2.5);
  // Far below the floor, yet kept because it has a subject.
  add_face("00000000000000c1", "p1", 10, std::nullopt, std::string("s1"));
  const fs::path t = thumbs();
  for (const char* id :
       {"00000000000000a1", "00000000000000a2", "00000000000000b1", "00000000000000b2", "00000000000000c1"}) {
    touch(t / ("face-" + std::string(id) + ".jpg"));
  }

  app::cleanup_tiny_faces(db_path(), t.string(), sink());

  struct Case {
    const char* id;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"00000000000000a1", false},
                                         {"00000000000000a2", true},
                                         {"00000000000000b1", false},
                                         {"00000000000000b2", true},
                                         {"00000000000000c1", true}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(cell(std::string("SELECT id FROM faces WHERE id = '") + c.id + "'").has_value(), c.kept);
    // The row and its crop share one fate, so no crop is left without a face and no kept face
    // loses its picture.
    EXPECT_EQ(fs::exists(t / ("face-" + std::string(c.id) + ".jpg")), c.kept);
  }
  EXPECT_EQ(cell("SELECT value FROM meta WHERE key = 'cleanup.tiny_faces.v1'"), "done");
  EXPECT_EQ(lines_, (std::vector<std::string>{"faces: removed 2 detections too small to identify"}));

  // The marker holds: a tiny face found later is not touched by this repair.
  lines_.clear();
  // At width 5 this face would be removed if the job looked at faces again.
  add_face("00000000000000d1", "p1", 5, std::nullopt);
  app::cleanup_tiny_faces(db_path(), t.string(), sink());
  EXPECT_TRUE(cell("SELECT id FROM faces WHERE id = '00000000000000d1'"));
  EXPECT_TRUE(lines_.empty());
}

TEST(CollapseDecodeLoops, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Three or more repeats in a row shrink to one, while two are kept: four "went" become one, and
  // "thank you" three times becomes a single "thank you". Comparison ignores case and the first
  // spelling stays. Each line is handled separately. A line of three words is rejoined with single
  // blanks, but a line of two only loses its outer blanks.
  const std::vector<Case> cases = {
      {"single word loop", "we went went went went home", "we went home"},
      {"phrase loop", "thank you thank you thank you for watching", "thank you for watching"},
      {"two repeats are kept", "very very good", "very very good"},
      {"case-insensitive", "Hello hello HELLO world", "Hello world"},
      {"extra blanks rejoined", "  a  b   c  ", "a b c"},
      {"short line only trimmed", "  a   b  ", "a   b"},
      {"lines kept apart", "go go go\nstop stop stop now", "go\nstop now"},
      {"nothing to do", "a quiet beach at dusk", "a quiet beach at dusk"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::collapse_decode_loops(c.in), c.want);
  }
}

TEST_F(JobsCatalogTest, CollapseRunsRepairRunsOnce) {
  add({.id = "a",
       .status = "done",
       .description = std::string("a dog dog dog dog runs"),
       .transcript = std::string("la la la la")});
  add({.id = "b", .status = "done", .description = std::string("a quiet beach")});

  app::repair_collapse_runs(db_path(), sink());
  EXPECT_EQ(cell("SELECT description FROM media WHERE id = 'a'"), "a dog runs");
  EXPECT_EQ(cell("SELECT transcript FROM media WHERE id = 'a'"), "la");
  EXPECT_EQ(cell("SELECT description FROM media WHERE id = 'b'"), "a quiet beach");
  EXPECT_EQ(cell("SELECT value FROM meta WHERE key = 'repair.collapse_runs.v1'"), "done");
  // Both the description and the transcript of 'a' changed, yet the count is 1: it counts items,
  // not fields.
  EXPECT_EQ(lines_, (std::vector<std::string>{"repair: collapsed decode loops in 1 captions"}));

  lines_.clear();
  // This text would collapse to a single x if the repair ran again, so finding it unchanged proves
  // the marker was honoured.
  exec("UPDATE media SET description = 'x x x x' WHERE id = 'b'");
  app::repair_collapse_runs(db_path(), sink());
  EXPECT_EQ(cell("SELECT description FROM media WHERE id = 'b'"), "x x x x");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(JobsCatalogTest, LeakedLabelsRepairOffersItemsOnce) {
  // Version 0 is how the repair offers an item again. A label counts in the description or the
  // transcript and in any letter case, as "TEXT:" and "description:" show, but "On-screen text:"
  // does not count although it contains "text:".
  add({.id = "leak", .status = "done", .description = std::string("TEXT: hello"), .pipeline_version = 3});
  add({.id = "leak2", .status = "done", .transcript = std::string("description: a cat"), .pipeline_version = 3});
  add({.id = "onscreen", .status = "done", .description = std::string("On-screen text: SALE"), .pipeline_version = 3});
  add({.id = "clean", .status = "done", .description = std::string("a cat"), .pipeline_version = 3});

  app::repair_leaked_labels(db_path(), sink());
  EXPECT_EQ(cell("SELECT pipeline_version FROM media WHERE id = 'leak'"), "0");
  EXPECT_EQ(cell("SELECT pipeline_version FROM media WHERE id = 'leak2'"), "0");
  EXPECT_EQ(cell("SELECT pipeline_version FROM media WHERE id = 'onscreen'"), "3");
  EXPECT_EQ(cell("SELECT pipeline_version FROM media WHERE id = 'clean'"), "3");
  EXPECT_EQ(cell("SELECT value FROM meta WHERE key = 'repair.leaked_labels.v1'"), "done");

  lines_.clear();
  // Puts the reset items back to 3, so that a second pass over them would show up as a 0.
  exec("UPDATE media SET pipeline_version = 3");
  app::repair_leaked_labels(db_path(), sink());
  EXPECT_EQ(cell("SELECT pipeline_version FROM media WHERE id = 'leak'"), "3");
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace tessiva::testing
