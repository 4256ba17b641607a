// Face verification: reading the model's verdict, the request body, then whole
// passes against the llama-server stand-in (writes, counts, events, missing
// crops, cancellation, and decisions the user makes while a request runs).
#include "app/people/verify_faces.h"

#include <stdlib.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/base/http_client.h"
#include "support/vision_standin.h"
#include "support/catalog_access.h"

namespace tessiva::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Verdict;

// The length and both ends are checked instead of a second copy of the text, so a word added to or
// dropped from the middle still shows up as a changed size.
TEST(VerifyPrompt, IsTheWholeQuestion) {
  EXPECT_EQ(app::VERIFY_FACE_PROMPT.size(), 558u);
  EXPECT_TRUE(app::VERIFY_FACE_PROMPT.starts_with("Look at this cropped image. Could this be a human person's face?"));
  EXPECT_TRUE(app::VERIFY_FACE_PROMPT.ends_with("Reply with exactly one word: YES or NO."));
}

// White space before the word is skipped, Unicode spaces included, and the word must then be
// exactly yes or no in either letter case. It ends at a space or punctuation, so "Yes, and no"
// reads as Yes, while "Yesterday" and "Nope" are longer words and read as None. A symbol in front,
// as in "*YES*", also gives None.
TEST(VerdictOfAnswer, OnlyTheFirstWordCounts) {
  struct Case {
    const char* reply;
    Verdict want;
  } cases[] = {
      {"YES", Verdict::Yes},
      {"yes.", Verdict::Yes},
      {"yEs!", Verdict::Yes},
      {" \n\tYes", Verdict::Yes},
      {"\u00a0\u3000YES", Verdict::Yes},  // no-break and ideographic spaces
      {"Yes, and no", Verdict::Yes},
      {"No", Verdict::No},
      {"NO.", Verdict::No},
      {"no face here", Verdict::No},
      {"UNKNOWN", Verdict::None},
      {"NONE", Verdict::None},
      {"CANNOT TELL", Verdict::None},
      {"EYES", Verdict::None},
      {"Not a face", Verdict::None},
      {"Nope", Verdict::None},
      {"Yesterday", Verdict::None},
      {"*YES*", Verdict::None},
      {"\"NO\"", Verdict::None},
      {"\xEF\xBC\xB9\xEF\xBC\xA5\xEF\xBC\xB3", Verdict::None},  // full-width YES
      {"", Verdict::None},
      {"   ", Verdict::None},
      {"\xff YES", Verdict::None},  // invalid UTF-8 is no letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(app::verdict_of_answer(c.reply), c.want);
  }
}

TEST(VerdictOfResponse, OnlyAStringAtTheFirstChoicesMessageContentCounts) {
  const std::string yes = R"({"choices":[{"message":{"role":"assistant","content":"YES"}}]})";
  // Most rows break one step on the way to choices[0].message.content, or the status, and expect
  // None instead of an error. The "no" row has a second choice saying YES, which must not be
  // looked at.
  struct Case {
    const char* name;
    long status;
    std::string body;
    Verdict want;
  } cases[] = {
      {"ok", 200, yes, Verdict::Yes},
      {"no", 200, R"({"choices":[{"message":{"content":"NO"}},{"message":{"content":"YES"}}]})", Verdict::No},
      {"any 2xx", 299, yes, Verdict::Yes},
      {"status below 200", 199, yes, Verdict::None},
      {"error status", 500, yes, Verdict::None},
      {"not JSON", 200, "YES", Verdict::None},
      {"not an object", 200, R"(["YES"])", Verdict::None},
      {"no choices", 200, R"({"content":"YES"})", Verdict::None},
      {"choices not a list", 200, R"({"choices":{"message":{"content":"YES"}}})", Verdict::None},
      {"choices empty", 200, R"({"choices":[]})", Verdict::None},
      {"no message", 200, R"({"choices":[{"delta":{"content":"YES"}}]})", Verdict::None},
      {"content null", 200, R"({"choices":[{"message":{"content":null}}]})", Verdict::None},
      {"content a list of parts", 200, R"({"choices":[{"message":{"content":[{"type":"text","text":"YES"}]}}]})",
       Verdict::None},
      {"content a number", 200, R"({"choices":[{"message":{"content":1}}]})", Verdict::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::verdict_of_response(c.status, c.body), c.want);
  }
}

// Crop bytes whose Base64 uses "/" and padding.
const std::string CROP = "\xff\xd8\xff\xe0";
// The first three bytes, ff d8 ff, encode to "/9j/"; the one left over, e0, gives "4A" and two
// padding signs.
const std::string CROP_B64 = "/9j/4A==";

// The body is compared as text, so the order of members counts: "content" before "role",
// "max_tokens" before "messages" before "temperature". The prompt is pasted in unescaped, which
// holds only while it contains nothing that JSON has to escape.
TEST(VerifyRequestBody, MembersInNameOrderWithTheCropAsADataUrl) {
  EXPECT_EQ(app::verify_request_body(CROP),
            R"({"max_tokens":5,"messages":[{"content":[{"image_url":{"url":"data:image/jpeg;base64,)" + CROP_B64 +
                R"("},"type":"image_url"},{"text":")" + std::string(app::VERIFY_FACE_PROMPT) +
                R"(","type":"text"}],"role":"user"}],"temperature":0})");
}

// ---- Whole passes

class VerifyPassTest : public ::testing::Test {
 protected:
  // The catalogue is a real file because a pass is given its path, not the open object. The
  // fixture keeps its own connection in cat_ to add faces and to read or change them, even while a
  // pass is running.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    app::applog::init(tmp_.path() / "tessiva.log");
    db_path_ = tmp_.path() / "catalog.db";
    thumbs_ = tmp_.path() / "thumbs";
    fs::create_directories(thumbs_);
    auto cat = core::Catalog::open(db_path_.string());
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
    // Some tests run the pass on another thread, so the payloads are stored under mu_. Events with
    // another name are dropped, which keeps the exact list comparisons below valid.
    bus_->subscribe([this](const platform::Event& e) {
      if (e.name != app::EVENT_FACES_VERIFY) return;
      std::lock_guard lock(mu_);
      events_.push_back(json::parse(e.payload_json));
    });
  }

  // Starts the stand-in; `replies` are answered in turn (the last repeats).
  void start_server(const std::vector<std::string>& replies) {
    fs::create_directories(tmp_.path() / "server");
    const fs::path list = tmp_.path() / "replies.json";
    write_file(list, json(replies).dump());
    ::setenv("LLAMA_STANDIN_CHAT_REPLIES", list.c_str(), 1);
    // The variable is set just for this construction and removed right after, so nothing started
    // later in the test process inherits the reply list.
    server_ = std::make_unique<VisionServer>(tmp_.path() / "server");
    ::unsetenv("LLAMA_STANDIN_CHAT_REPLIES");
    ASSERT_TRUE(server_->healthy()) << server_->stderr_text();
  }

  // An unassigned face with (or without) its cached crop.
  std::string add_face(bool with_crop = true) {
    char id[17];
    // Sixteen hex digits and the terminator fill the 17 characters. The counter is raised first,
    // so the first face of a test is 0000000000000f01 and ids rise in the order of creation. The
    // tests rely on faces being asked about in that same order when they match replies to faces.
    std::snprintf(id, sizeof id, "%016x", 0xf00u + ++n_);
    core::FaceRow f;
    f.id = id;
    f.item_id = "item";
    f.w = f.h = 50;
    f.det_score = 0.9f;
    f.vec = {1, 0, 0};
    auto r = cat_->put_face(f);
    EXPECT_TRUE(r) << r.error().text();
    // The name has to be "face-", the id and ".jpg", as this is how a pass finds the crop of a
    // face in the thumbnail folder.
    if (with_crop) write_file(thumbs_ / ("face-" + std::string(id) + ".jpg"), CROP);
    return id;
  }

  // subject_id|ignored|verified|auto_tagged of a face.
  std::string state(const std::string& id) {
    // COALESCE is needed because joining text with NULL gives NULL in SQLite, which would blank
    // the whole string for an unassigned face. A fresh face reads "-|0|0|0".
    auto st = core::CatalogAccess::db(*cat_).prepare(
        "SELECT COALESCE(subject_id, '-') || '|' || ignored || '|' || verified || '|' || auto_tagged FROM faces "
        "WHERE id = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, id));
    auto has = st->step();
    EXPECT_TRUE(has && *has);
    return *st->text(0);
  }

  // Runs one pass to its end on the calling thread. The URL is a parameter so that a test can name
  // an address with no server behind it, and db_path_ is read at each call, so a test can swap the
  // catalogue path between passes.
  Result<app::VerifyFacesResult> pass(const std::string& url, app::CancelFlag cancel = nullptr) {
    return app::verify_faces_pass(app::AppHandle{bus_, nullptr}, db_path_, thumbs_, http_, url, cancel);
  }
  Result<app::VerifyFacesResult> pass(app::CancelFlag cancel = nullptr) { return pass(server_->url(), cancel); }

  // Hands over the recorded events and leaves the list empty, so each call returns just what
  // arrived since the one before.
  std::vector<json> events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // The payload of one progress event: how far into the queue the pass is, the queue's length at
  // the start, and the dismissals so far.
  static json ev(int done, int total, int rejected) {
    return json{{"done", done}, {"total", total}, {"rejected", rejected}};
  }

  // Waits until the stand-in has received `n` chat requests.
  void wait_for_requests(size_t n) {
    // Polling the recorded requests tells a test that the model is being asked right now, which a
    // fixed sleep could not. The deadline turns a pass that never asks into a failure instead of a
    // hang.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server_->bodies().size() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in never saw request " << n;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Declared first and so destroyed last, after the catalogue and the server that use files inside
  // it.
  TempDir tmp_;
  fs::path db_path_, thumbs_;
  std::optional<core::Catalog> cat_;
  std::unique_ptr<VisionServer> server_;
  app::HttpClient http_;
  std::shared_ptr<platform::EventBus> bus_ = std::make_shared<platform::EventBus>();
  // Guards events_, which is filled by whichever thread publishes and emptied by the test.
  std::mutex mu_;
  std::vector<json> events_;
  unsigned n_ = 0;
};

TEST_F(VerifyPassTest, YesVerifiesNoDismissesAnUnclearAnswerKeepsTheFace) {
  start_server({"yes.", "No", "UNKNOWN"});
  const std::string a = add_face(), b = add_face(), c = add_face();

  auto r = pass();
  ASSERT_TRUE(r) << r.error().text();
  // The first number counts verdicts written, whether yes or no, and the second the dismissals
  // among them. Here "yes." and "No" make 2 and 1, and "UNKNOWN" adds to neither.
  EXPECT_EQ(*r, (app::VerifyFacesResult{2, 1}));
  EXPECT_EQ(state(a), "-|0|1|0");
  // A dismissal by the model sets ignored, verified and auto_tagged together. That differs from a
  // face hidden by the user, which carries ignored alone in the tests below.
  EXPECT_EQ(state(b), "-|1|1|1");
  EXPECT_EQ(state(c), "-|0|0|0");
  EXPECT_EQ(events(), (std::vector<json>{ev(1, 3, 0), ev(2, 3, 1), ev(3, 3, 1)}));

  // The request is exactly the one asked for: no stream, no model.
  const auto bodies = server_->bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Both sides are parsed JSON here, so this checks the content that arrived; the order of members
  // is covered by the VerifyRequestBody test.
  EXPECT_EQ(bodies[0], json::parse(app::verify_request_body(CROP)));
  EXPECT_FALSE(bodies[0].contains("stream"));
  EXPECT_FALSE(bodies[0].contains("model"));

  // The dismissed face left the queue, the unassigned faces and so propagation;
  // the verified one left the queue only.
  auto queue = cat_->faces_to_verify();
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].id, c);
  auto unassigned = cat_->unassigned_faces();
  ASSERT_TRUE(unassigned);
  std::vector<std::string> ids;
  for (const auto& f : *unassigned) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{a, c}));

  // A later pass asks about the unclear face alone.
  server_->clear_record();
  auto again = pass();
  ASSERT_TRUE(again) << again.error().text();
  // The last reply, "UNKNOWN", repeats, so the face stays undecided and nothing is counted. The
  // queue is now one face long, hence the total of 1 in the event.
  EXPECT_EQ(*again, (app::VerifyFacesResult{0, 0}));
  EXPECT_EQ(server_->bodies().size(), 1u);
  EXPECT_EQ(events(), std::vector<json>{ev(1, 1, 0)});
}

TEST_F(VerifyPassTest, AFaceWithoutItsCropIsPassedOverSilently) {
  start_server({"YES"});
  const std::string a = add_face(), b = add_face(false), c = add_face();
  auto r = pass();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (app::VerifyFacesResult{2, 0}));
  EXPECT_EQ(server_->bodies().size(), 2u);
  // The face without a crop sends no request and no event but still has its place in the queue, so
  // the total stays 3 and the done count jumps from 1 to 3.
  EXPECT_EQ(events(), (std::vector<json>{ev(1, 3, 0), ev(3, 3, 0)}));
  EXPECT_EQ(state(a), "-|0|1|0");
  EXPECT_EQ(state(b), "-|0|0|0");
  EXPECT_EQ(state(c), "-|0|1|0");
}

TEST_F(VerifyPassTest, CancelDuringTheSecondRequestStopsBeforeTheThird) {
  start_server({"NO"});
  // The delay holds the answer back long enough for this thread to notice the second request and
  // set the flag before its verdict arrives.
  server_->script(json::array({{{"head_delay_ms", 700}}}));
  const std::string a = add_face(), b = add_face(), c = add_face();
  auto cancel = app::new_cancel_flag();
  auto running = std::async(std::launch::async, [&] { return pass(cancel); });
  wait_for_requests(2);
  cancel->store(true);
  auto r = running.get();
  // A cancelled pass is a success that carries the counts reached so far, not an error.
  ASSERT_TRUE(r) << r.error().text();
  // The second request was awaited and its verdict written.
  EXPECT_EQ(*r, (app::VerifyFacesResult{2, 2}));
  EXPECT_EQ(server_->bodies().size(), 2u);
  EXPECT_EQ(events(), (std::vector<json>{ev(1, 3, 1), ev(2, 3, 2)}));
  EXPECT_EQ(state(a), "-|1|1|1");
  EXPECT_EQ(state(b), "-|1|1|1");
  EXPECT_EQ(state(c), "-|0|0|0");
}

// A verdict may be written only if the face is still undecided when the answer arrives. In the
// first case the face is named s1 during the request and the model then says NO: the row must stay
// "s1|0|0|0" instead of being dismissed.
TEST_F(VerifyPassTest, ADecisionTheUserMakesWhileTheModelThinksStands) {
  struct Case {
    const char* name;
    const char* reply;
    const char* user_sql;
    const char* want;
  } cases[] = {
      {"named, then the model says no", "NO", "UPDATE faces SET subject_id = 's1', auto_tagged = 0 WHERE id = ?1",
       "s1|0|0|0"},
      {"hidden, then the model says yes", "YES", "UPDATE faces SET ignored = 1 WHERE id = ?1", "-|1|0|0"},
      {"hidden, then the model says no", "NO", "UPDATE faces SET ignored = 1 WHERE id = ?1", "-|1|0|0"},
  };
  start_server({"YES"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script(json::array({{{"reply", c.reply}, {"head_delay_ms", 500}}}));
    server_->clear_record();
    // The faces of earlier rounds are named or hidden by now and out of the queue, so each pass
    // sees the new face alone and reports a total of 1.
    const std::string face = add_face();
    auto running = std::async(std::launch::async, [&] { return pass(); });
    wait_for_requests(1);
    // This goes through the fixture's own connection while the pass waits on its request in the
    // other thread, just as a user's edit would land in the middle of a pass.
    ASSERT_TRUE(core::CatalogAccess::db(*cat_).run(c.user_sql, std::string_view(face)));
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (app::VerifyFacesResult{0, 0}));  // nothing changed, nothing counted
    EXPECT_EQ(state(face), c.want);
    // The event is sent even though the verdict was dropped, so progress still reaches the total.
    EXPECT_EQ(events(), std::vector<json>{ev(1, 1, 0)});
  }
}

TEST_F(VerifyPassTest, FailedOrUnclearRequestsLeaveFacesForALaterPass) {
  start_server({"YES"});
  struct Case {
    const char* name;
    json script;
  } cases[] = {
      {"error status", json::array({{{"status", 500}}})},
      {"empty reply", json::array({{{"pieces", json::array({""})}}})},
      {"a reply that is neither", json::array({{{"reply", "CANNOT TELL"}}})},
  };
  // One face serves all three cases, because none of them may change it; if one did, the next pass
  // would find an empty queue and its expected event would be missing.
  const std::string face = add_face();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script(c.script);
    auto r = pass();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (app::VerifyFacesResult{0, 0}));
    EXPECT_EQ(state(face), "-|0|0|0");
    EXPECT_EQ(events(), std::vector<json>{ev(1, 1, 0)});
  }
  // No server at all: every face still gets its event.
  add_face();
  auto r = pass("http://127.0.0.1:1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (app::VerifyFacesResult{0, 0}));
  // Two faces are waiting now. A refused connection counts as an unclear answer for that face, so
  // the pass goes on to the second and still ends as a success.
  EXPECT_EQ(events(), (std::vector<json>{ev(1, 2, 0), ev(2, 2, 0)}));
}

TEST_F(VerifyPassTest, AnEmptyQueueAsksNothingAndACatalogFailureEndsThePass) {
  // Regions, named, hidden and verified faces are not in the queue.
  const std::string a = add_face(), b = add_face(), c = add_face(), d = add_face();
  // Each of the four updates takes one face out of the queue for a different reason, so a
  // condition missing from the queue's query would let exactly one face through.
  ASSERT_TRUE(core::CatalogAccess::db(*cat_).run("UPDATE faces SET verified = 1 WHERE id = ?1", std::string_view(a)));
  ASSERT_TRUE(
      core::CatalogAccess::db(*cat_).run("UPDATE faces SET subject_id = 's1' WHERE id = ?1", std::string_view(b)));
  ASSERT_TRUE(core::CatalogAccess::db(*cat_).run("UPDATE faces SET ignored = 1 WHERE id = ?1", std::string_view(c)));
  ASSERT_TRUE(
      core::CatalogAccess::db(*cat_).run("UPDATE faces SET embed_kind = 'region' WHERE id = ?1", std::string_view(d)));
  auto r = pass("http://127.0.0.1:1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (app::VerifyFacesResult{0, 0}));
  // The zero counts alone would not prove an empty queue, since failed requests give the same
  // result. The missing events do, as a face that is asked about reports progress even when its
  // request fails.
  EXPECT_TRUE(events().empty());

  // SQLite cannot open a folder as a database, so the pass must return an error here, unlike the
  // request failures above, which it absorbs.
  db_path_ = tmp_.path();  // a folder
  auto fail = pass("http://127.0.0.1:1");
  ASSERT_FALSE(fail);
  // Finding the prefix at position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(fail.error().text().rfind("sqlite: ", 0), 0u) << fail.error().text();
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tessiva::testing
