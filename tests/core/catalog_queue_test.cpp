// The work queue: what is taken, how failures count, re-queueing, the outdated
// rule and the GPS and face-scan queues.
#include <gtest/gtest.h>

#include "support/catalog.h"

using namespace tessiva;
using namespace tessiva::core;
using namespace tessiva::testing;

namespace {

// Seeds media rows through add, runs the catalog's queue calls on them and reads the effect back
// with another catalog call or plain SQL. An item can be taken while it is pending, or in error
// with fewer than three attempts. record_failure uses up attempts and mark_error does not;
// requeue_outdated keeps the count, while requeue_item resets it. The later tests cover the
// position and face-scan queues, which take finished items, and the search text predicted before
// an item is stored.
class Queue : public CatalogTest {
 protected:
  // A failed batch comes back as an empty list, but the EXPECT has already failed the test by
  // then, so a caller that expects an empty queue cannot pass by accident.
  std::vector<std::string> queued(std::optional<MediaKind> kind = std::nullopt, int64_t limit = -1) {
    auto r = cat().pending_batch(kind, limit);
    EXPECT_TRUE(r) << r.error().text();
    return r ? ids_of(*r) : std::vector<std::string>{};
  }
  // The cell is dereferenced directly, so the id must belong to an existing row; it is also pasted
  // into the SQL and must hold no quote.
  int64_t attempts(const std::string& id) {
    return std::stoll(*cell("SELECT attempts FROM media WHERE id = '" + id + "'"));
  }
  // Stays optional because a requeued row has no error at all; EXPECT_FALSE on the result tests
  // for absence, not for empty text.
  std::optional<std::string> error_of(const std::string& id) {
    return cell("SELECT error FROM media WHERE id = '" + id + "'");
  }
  std::string status(const std::string& id) { return *cell("SELECT status FROM media WHERE id = '" + id + "'"); }
};

}  // namespace

TEST_F(Queue, PendingAndRetryableInCatalogueOrder) {
  add({.id = "photo", .kind = "image"});
  add({.id = "video", .kind = "video"});
  add({.id = "done", .kind = "image", .status = "done"});
  add({.id = "retry", .kind = "audio", .status = "error", .attempts = 2});
  add({.id = "given_up", .kind = "image", .status = "error", .attempts = 3});
  // Attempts count only against error rows: 7 on this pending row does not keep it out, while 3 on
  // the error row above does.
  add({.id = "song", .kind = "audio", .status = "pending", .attempts = 7});

  struct Case {
    const char* name;
    std::optional<MediaKind> kind;
    int64_t limit;
    std::vector<std::string> want;
  };
  // Minus one means no limit, whereas zero is a real limit that takes nothing. The expected order
  // is that of the add calls, so a retryable item keeps its place and does not go behind the
  // pending ones.
  const Case cases[] = {
      {"all kinds", {}, -1, {"photo", "video", "retry", "song"}},
      {"videos", MediaKind::Video, -1, {"video"}},
      {"audio, retryable included", MediaKind::Audio, -1, {"retry", "song"}},
      {"limit", {}, 2, {"photo", "video"}},
      {"limit zero", {}, 0, {}},
      {"large limit", {}, 1000000, {"photo", "video", "retry", "song"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queued(c.kind, c.limit), c.want);
  }
}

TEST_F(Queue, QueuedFilesCarryTheirIdentity) {
  add({.id = "v", .kind = "video", .path = "/m/v.mp4", .filename = "v.mp4", .bytes = -5, .created = 7});
  auto r = cat().pending_batch(std::nullopt, -1);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const MediaFile& f = r->front();
  EXPECT_EQ(f.kind, MediaKind::Video);
  EXPECT_EQ(f.source, MediaSource::Local);
  EXPECT_EQ(f.path, "/m/v.mp4");
  EXPECT_EQ(f.filename, "v.mp4");
  // The stored size of -5 reads as 0 and does not wrap round to a huge unsigned number.
  EXPECT_EQ(f.bytes, 0u);
  EXPECT_EQ(f.created_unix, 7);
  // The row was added without a modification time, which must stay absent and not turn into 0.
  EXPECT_FALSE(f.modified_unix);
}

// One unreadable row fails the whole batch, although the row beside it is good. With both tags bad
// the error names the source, and "Video" is refused for its capital letter alone.
TEST_F(Queue, UnknownTagsFailTheBatchSourceFirst) {
  struct Case {
    const char* name;
    const char* source;
    const char* kind;
    const char* want;
  };
  const Case cases[] = {
      {"bad source and kind", "remote", "Video", "unknown source tag: remote"},
      {"bad kind", "local", "Video", "unknown kind tag: Video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same two ids in one catalog, so the rows of the case before have to go
    // first.
    exec("DELETE FROM media");
    add({.id = "ok"});
    add({.id = "bad", .kind = c.kind, .source = c.source});
    auto r = cat().pending_batch(std::nullopt, -1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(Queue, FailuresCountUntilGivenUp) {
  add({.id = "x", .status = "error", .attempts = 2});
  EXPECT_EQ(queued(), std::vector<std::string>{"x"});
  // An error row with attempts left counts as outdated; once it is given up, the same call below
  // returns 0.
  auto n = cat().outdated_count(4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);

  // The counted failure takes attempts from 2 to 3, which ends the retries, and the last argument
  // becomes the row's update time.
  ASSERT_TRUE(cat().record_failure("x", "decode failed", 50));
  EXPECT_EQ(attempts("x"), 3);
  EXPECT_EQ(error_of("x"), "decode failed");
  EXPECT_EQ(*cell("SELECT updated_unix FROM media WHERE id='x'"), "50");
  EXPECT_TRUE(queued().empty());
  n = cat().outdated_count(4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // The bulk requeue must not revive a given-up item; only the requeue by id below brings it back,
  // with attempts at 0 and the error removed.
  auto changed = cat().requeue_outdated(4, 60);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
  EXPECT_EQ(status("x"), "error");

  ASSERT_TRUE(cat().requeue_item("x", 70));
  EXPECT_EQ(status("x"), "pending");
  EXPECT_EQ(attempts("x"), 0);
  EXPECT_FALSE(error_of("x"));
  EXPECT_EQ(queued(), std::vector<std::string>{"x"});
}

TEST_F(Queue, EngineFailuresNeverUseUpAttempts) {
  add({.id = "x", .status = "error", .attempts = 2});
  add({.id = "done", .status = "done"});
  // Five rounds are more than the three attempts allowed, so if these errors were counted, x would
  // drop out of the queue.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cat().mark_error("x", "engine unavailable", 10 + i));
  EXPECT_EQ(attempts("x"), 2);
  EXPECT_EQ(error_of("x"), "engine unavailable");
  EXPECT_EQ(queued(), std::vector<std::string>{"x"});
  // No status guard: a done item becomes an error item.
  ASSERT_TRUE(cat().mark_error("done", "boom", 20));
  EXPECT_EQ(status("done"), "error");
  // Writes for an id without a row succeed and change nothing.
  EXPECT_TRUE(cat().mark_error("nobody", "e", 1));
  EXPECT_TRUE(cat().record_failure("nobody", "e", 1));
  EXPECT_TRUE(cat().requeue_item("nobody", 1));
  // Still the two rows added above: a write for an unknown id must not insert one.
  EXPECT_EQ(*cell("SELECT COUNT(*) FROM media"), "2");
}

TEST_F(Queue, RequeueOutdatedKeepsAttempts) {
  add({.id = "current", .status = "done", .pipeline_version = 4});
  add({.id = "old", .status = "done", .pipeline_version = 0});
  add({.id = "retry", .status = "error", .attempts = 2});
  add({.id = "given_up", .status = "error", .attempts = 3});
  add({.id = "waiting", .status = "pending"});
  auto n = cat().outdated_count(4);
  ASSERT_TRUE(n) << n.error().text();
  // The two are "old", done at version 0 and so below 4, and "retry", in error with 2 attempts.
  // The pending row is not counted, since it is already queued.
  EXPECT_EQ(*n, 2);
  auto changed = cat().requeue_outdated(4, 99);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, 2u);
  EXPECT_EQ(status("old"), "pending");
  EXPECT_EQ(status("retry"), "pending");
  // Keeping the count means a bulk requeue gives a failing file no fresh set of attempts.
  EXPECT_EQ(attempts("retry"), 2);
  EXPECT_FALSE(error_of("retry"));
  EXPECT_EQ(status("current"), "done");
  EXPECT_EQ(status("given_up"), "error");
  // A second run finds nothing left.
  changed = cat().requeue_outdated(4, 100);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
}

TEST_F(Queue, ItemStatus) {
  add({.id = "p"});
  add({.id = "d", .status = "done"});
  add({.id = "e", .status = "error"});
  add({.id = "bad", .status = "Done"});
  // A set error means the call must fail, and want is then ignored. An id without a row is no
  // failure: the call succeeds and holds no status.
  struct Case {
    const char* id;
    std::optional<MediaStatus> want;
    const char* error;
  };
  const Case cases[] = {{"p", MediaStatus::Pending, nullptr},
                        {"d", MediaStatus::Done, nullptr},
                        {"e", MediaStatus::Error, nullptr},
                        {"missing", std::nullopt, nullptr},
                        {"bad", std::nullopt, "unknown status tag: Done"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = cat().item_status(c.id);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(Queue, GpsProbeQueueAndZeroCoordinates) {
  add({.id = "want", .kind = "video", .status = "done"});
  add({.id = "pending", .kind = "video"});
  add({.id = "failed", .kind = "video", .status = "error"});
  add({.id = "probed", .kind = "video", .status = "done", .gps_probed = 1});
  add({.id = "located", .kind = "video", .status = "done", .lat = 3, .lon = 4});
  add({.id = "photo", .kind = "image", .status = "done"});
  add({.id = "zero", .kind = "video", .status = "done", .lat = 0, .lon = 0});
  add({.id = "half_zero", .kind = "video", .status = "done", .lat = 0, .lon = 12.5});

  auto before = cat().gps_probe_queue(MediaKind::Video, 5000);
  ASSERT_TRUE(before) << before.error().text();
  // Only a finished video with no position and no earlier probe qualifies. The two rows with a
  // latitude of 0 stay out, because a stored zero still counts as a position.
  EXPECT_EQ(ids_of(*before), std::vector<std::string>{"want"});

  auto cleared = cat().clear_zero_gps();
  ASSERT_TRUE(cleared) << cleared.error().text();
  // Both coordinates must be 0 to be cleared: latitude 0 with longitude 12.5 is a real place on
  // the equator and is kept.
  EXPECT_EQ(*cleared, 1u);
  EXPECT_EQ(*cell("SELECT gps_lon FROM media WHERE id='half_zero'"), "12.5");
  // The probe flag has to be 0 here, or the cleared video would not join the queue below.
  EXPECT_EQ(*cell("SELECT gps_probed FROM media WHERE id='zero'"), "0");

  auto after = cat().gps_probe_queue(MediaKind::Video, 5000);
  ASSERT_TRUE(after);
  std::vector<std::string> got = ids_of(*after);
  // Sorted so that the check depends on which items are queued and not on their order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"want", "zero"}));
  auto limited = cat().gps_probe_queue(MediaKind::Video, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  auto photos = cat().gps_probe_queue(MediaKind::Image, -1);
  ASSERT_TRUE(photos);
  EXPECT_EQ(ids_of(*photos), std::vector<std::string>{"photo"});
}

TEST_F(Queue, FaceScanQueueAndCounts) {
  add({.id = "p1", .kind = "image", .status = "done"});
  add({.id = "scanned", .kind = "image", .status = "done", .faces_scanned = 1});
  add({.id = "pending_photo", .kind = "image"});
  add({.id = "p2", .kind = "image", .status = "done"});
  add({.id = "v_seen", .kind = "video", .status = "done"});
  add({.id = "v_pending", .kind = "video"});
  add({.id = "v_photo_face", .kind = "video", .status = "error"});
  exec("INSERT INTO faces(id, item_id, dim, vec, created_unix, ts_secs) VALUES ('f1', 'v_seen', 0, X'', 1, 2.5)");
  // Without ts_secs the column stays NULL, so this face must not make its video count as scanned.
  exec("INSERT INTO faces(id, item_id, dim, vec, created_unix) VALUES ('f2', 'v_photo_face', 0, X'', 1)");

  auto q = cat().face_scan_queue(-1);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(ids_of(*q), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ((*q)[0].path, "/lib/p1.jpg");
  auto one = cat().face_scan_queue(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(ids_of(*one), std::vector<std::string>{"p1"});

  auto images = cat().unscanned_image_count();
  ASSERT_TRUE(images) << images.error().text();
  // These are p1 and p2; the pending photo is left out of the count just as it is left out of the
  // queue.
  EXPECT_EQ(*images, 2);
  // Only a face with a video time marks a video as scanned, whatever its status.
  auto videos = cat().unscanned_video_count();
  ASSERT_TRUE(videos) << videos.error().text();
  // v_pending and v_photo_face remain; v_seen drops out through its face at 2.5 seconds.
  EXPECT_EQ(*videos, 2);
}

// A run embeds an item's search text before it stores the item: the text
// foretold must be exactly the one the done-write leaves, whatever the row
// held before (a capture time the new description lacks falls back to the
// file dates, as the stored row's month does).
TEST_F(Queue, TheSearchTextWhenDoneIsTheOneTheDoneWriteLeaves) {
  add({.id = "dated", .kind = "image", .path = "/lib/Harbour/dated.jpg", .filename = "dated.jpg", .created = 1000,
       .modified = 2000, .captured = 1625423400});
  // The old capture time lies in July 2021 and the modification time in November 2023, so a
  // prediction that kept the old capture time would name the wrong month.
  add({.id = "undated", .kind = "image", .filename = "undated.jpg", .modified = 1700000000, .captured = 1625423400});
  add({.id = "clip", .kind = "video", .filename = "clip.mp4", .created = 1500000000});
  // The people text is in the row and not in the understanding passed in, so the prediction has to
  // read it from there.
  exec("UPDATE media SET people_text = 'People: Anna, Rex' WHERE id = 'dated'");
  struct Case {
    const char* id;
    ItemUnderstanding u;
  };
  const Case cases[] = {
      {"dated", {"A red kayak.", "KAYAK RENTALS", std::nullopt, 59.9, 10.75, 1625423400, "vision"}},
      {"undated", {"A quiet street.", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "vision"}},
      {"clip", {"00:00 A dog runs.", "On-screen text: EXIT", "[]", std::nullopt, std::nullopt, std::nullopt, "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Must come before mark_item_done, while the row still holds its old values; afterwards the
    // comparison would no longer test a prediction.
    auto foretold = cat().search_text_when_done(c.id, c.u);
    ASSERT_TRUE(foretold) << foretold.error().text();
    ASSERT_TRUE(*foretold);
    auto written = cat().mark_item_done(c.id, c.u, 5, 4);
    ASSERT_TRUE(written && *written);
    auto stored = cat().item_search_text(c.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**foretold, **stored);
    // Two empty texts would also be equal, so equality alone is not enough.
    EXPECT_NE(**foretold, "");
  }
  // An unknown id is not an error: the call succeeds, and the optional inside is empty.
  auto gone = cat().search_text_when_done("no-such-item", {});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}
