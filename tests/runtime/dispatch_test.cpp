// The dispatcher: the command table, argument kinds with their error texts, and
// dispatch on the worker threads.
#include "app/runtime/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace tessiva::app {
namespace {

// Checks how a command name and a JSON payload turn into a reply or an exact error text. The
// fixture gives each test its own app state over a temporary folder, and error_of sends a call
// through run_command, while the last but one test goes through the invoke function and receives
// its reply by callback. The name is looked up first, then the arguments are checked against the
// command's spec, and after that a handler answers, so the error text shows how far a call got.
// Texts are compared whole, so any change of wording fails here.
class DispatchTest : public ::testing::Test {
 protected:
  // Declared before st because st is built from dir.path(); members are also destroyed in reverse,
  // so the folder outlives this reference to the state.
  tessiva::testing::TempDir dir;
  std::shared_ptr<AppState> st = make_app_state(dir.path(), AppHandle{});

  // An unexpected success comes back as "ok: " plus the reply, so the failed comparison shows what
  // the command answered instead of reading an error that is not there.
  std::string error_of(std::string_view command, std::string_view payload) {
    auto r = run_command(*st, command, payload);
    if (r) return "ok: " + r->text;
    return r.error().text();
  }
};

TEST(CommandTable, NamesKindsAndRegistrations) {
  auto specs = command_specs();
  // Adding or removing a command means changing this figure, and the one for Sync below if its
  // mode is Sync.
  ASSERT_EQ(specs.size(), 102u);
  std::set<std::string_view> names;
  size_t sync = 0;
  for (const auto& s : specs) {
    names.insert(s.name);
    if (s.mode == CommandMode::Sync) ++sync;
    // The bounds 9 and 28 go with NamesMatchExactly, which tries names of 8 and 29 characters,
    // just outside them.
    EXPECT_GE(s.name.size(), 9u) << s.name;
    EXPECT_LE(s.name.size(), 28u) << s.name;
  }
  EXPECT_EQ(names.size(), specs.size());  // no name twice
  EXPECT_EQ(sync, 15u);
  // Every module's registration was accepted: no unknown name, none twice.
  EXPECT_TRUE(command_registry().refused().empty());
}

TEST_F(DispatchTest, NamesMatchExactly) {
  const std::string long29(29, 'a');
  // The near misses are a wrong case, an empty name, a cut-off name, a trailing blank, and names
  // one character too short and too long. The c_str() call keeps every element a const char*,
  // without which the braced list would have no single type.
  for (std::string name : {"List_media", "", "list_medi", "list_media ", "abcdefgh", long29.c_str()}) {
    SCOPED_TRACE(name);
    // The name is quoted back as it came, so the empty one gives two blanks in a row: "Command
    // not found".
    EXPECT_EQ(error_of(name, "{}"), "Command " + name + " not found");
    EXPECT_EQ(find_command(name), nullptr);
  }
}

TEST_F(DispatchTest, ArgumentRefusals) {
  struct Case {
    const char* name;
    const char* command;
    const char* payload;
    const char* want;
  };
  // A wrong JSON kind reads "invalid type"; an integer outside the range reads "invalid value", as
  // with 4294967296, which is 2^32 and one past u32. The first failing key ends the check: the
  // region case stops at x and never mentions the keys it leaves out. An array payload counts as
  // an object without keys, whereas text that is not JSON has its own message.
  const Case cases[] = {
      {"missing required key", "list_media", R"({"limit":5})",
       "invalid args `offset` for command `list_media`: command list_media missing required key offset"},
      {"negative count", "list_media", R"({"offset":-1,"limit":5})",
       "invalid args `offset` for command `list_media`: invalid value: integer `-1`, expected u64"},
      {"fractional count", "list_media", R"({"offset":1.5,"limit":5})",
       "invalid args `offset` for command `list_media`: invalid type: floating point `1.5`, expected u64"},
      {"whole number written as float is still a float", "on_this_day", R"({"limit":2.0})",
       "invalid args `limit` for command `on_this_day`: invalid type: floating point `2.0`, expected u64"},
      {"first failure only", "list_media", R"({"offset":"x","limit":-3})",
       "invalid args `offset` for command `list_media`: invalid type: string \"x\", expected u64"},
      {"later key once earlier ones pass", "list_media", R"({"offset":0,"limit":null})",
       "invalid args `limit` for command `list_media`: invalid type: null, expected u64"},
      {"optional flag as string", "list_media", R"({"offset":0,"limit":5,"oldestFirst":"yes"})",
       "invalid args `oldestFirst` for command `list_media`: invalid type: string \"yes\", expected a boolean"},
      {"optional flag as number", "list_media", R"({"offset":0,"limit":5,"oldestFirst":1})",
       "invalid args `oldestFirst` for command `list_media`: invalid type: integer `1`, expected a boolean"},
      {"optional text as number", "list_media", R"({"offset":0,"limit":5,"filter":3})",
       "invalid args `filter` for command `list_media`: invalid type: integer `3`, expected a string"},
      {"text as null", "index_folder", R"({"path":null})",
       "invalid args `path` for command `index_folder`: invalid type: null, expected a string"},
      {"list with a non-text element", "index_paths", R"({"paths":["/a",7]})",
       "invalid args `paths` for command `index_paths`: invalid type: integer `7`, expected a string"},
      {"list as text", "forget_items", R"({"ids":"abc"})",
       "invalid args `ids` for command `forget_items`: invalid type: string \"abc\", expected a sequence"},
      {"flag as null", "set_update_check_enabled", R"({"on":null})",
       "invalid args `on` for command `set_update_check_enabled`: invalid type: null, expected a boolean"},
      {"process id one past u32", "kill_engine_process", R"({"pid":4294967296})",
       "invalid args `pid` for command `kill_engine_process`: invalid value: integer `4294967296`, expected u32"},
      {"process id negative", "kill_engine_process", R"({"pid":-1})",
       "invalid args `pid` for command `kill_engine_process`: invalid value: integer `-1`, expected u32"},
      {"coordinate as text", "add_manual_region", R"({"itemId":"i","x":"0.5"})",
       "invalid args `x` for command `add_manual_region`: invalid type: string \"0.5\", expected f32"},
      {"payload not an object", "search_media", R"([1,2])",
       "invalid args `query` for command `search_media`: command search_media missing required key query"},
      {"payload not JSON", "index_folder", "{oops",
       "invalid args `path` for command `index_folder`: command index_folder expected a value for key path but the "
       "IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.command, c.payload), c.want);
  }
}

TEST_F(DispatchTest, AcceptedArgumentsReachTheCommand) {
  // These pass every argument check and stop only because no module answers them yet.
  struct Case {
    const char* command;
    const char* payload;
  };
  // These sit at the accepted edges: 18446744073709551615 is the largest u64 and 4294967295 the
  // largest u32, null stands for an absent optional key, unknown keys are ignored, and 1e40 passes
  // as a coordinate although it is beyond a float's range.
  const Case cases[] = {
      {"list_media", R"({"offset":0,"limit":18446744073709551615,"oldestFirst":null,"extra":1})"},
      {"list_media", R"({"offset":0,"limit":5,"filter":null})"},
      {"add_manual_region", R"({"itemId":"i","x":1,"y":0.5,"w":1e40,"h":-2,"kind":"pet"})"},
      {"kill_engine_process", R"({"pid":4294967295})"},
      {"media_card", R"({"itemId":"x","extra":[1]})"},
      {"search_media", R"({"query":"","limit":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    // The call comes before the registry check, so a command that has a handler still runs here;
    // its answer is then not compared.
    const std::string err = error_of(c.command, c.payload);
    if (command_registry().find(c.command)) continue;  // a module answers it now
    EXPECT_EQ(err, std::string("not available yet: ") + c.command);
  }
}

TEST(ArgsRead, TypedValues) {
  const CommandSpec* spec = find_command("add_manual_region");
  ASSERT_NE(spec, nullptr);
  auto a = Args::read(*spec, R"({"itemId":"it","x":1,"y":0.1,"w":2.5,"h":0,"kind":"pet"})", "viewer");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->text("itemId"), "it");
  // The payload holds the integer 1, which a coordinate accepts as well as a fraction.
  EXPECT_EQ(a->coord("x"), 1.0f);
  // Equality with 0.1f holds only if the value was narrowed to float; the double 0.1 would differ.
  EXPECT_EQ(a->coord("y"), 0.1f);
  EXPECT_EQ(a->window(), "viewer");

  auto lm = Args::read(*find_command("list_media"), R"({"offset":3,"limit":4})", "main");
  ASSERT_TRUE(lm.ok());
  EXPECT_EQ(lm->count("offset"), 3u);
  // An absent optional text is nullopt, which keeps it apart from an empty string.
  EXPECT_FALSE(lm->opt_text("filter").has_value());
  EXPECT_FALSE(lm->opt_flag("oldestFirst"));

  auto sb = Args::read(*find_command("share_bundle"), R"({"paths":["/a","/b"],"note":"hi"})", "main");
  ASSERT_TRUE(sb.ok());
  EXPECT_EQ(sb->texts("paths"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(sb->opt_text("note"), std::optional<std::string>("hi"));
  EXPECT_FALSE(sb->opt_text("password").has_value());
}

TEST_F(DispatchTest, InvokeRepliesOnceFromAWorker) {
  struct Case {
    const char* command;
    const char* payload;
    bool known;
    bool ok;
    const char* body;
  };
  const Case cases[] = {
      {"cancel_share", "{}", true, true, "null"},
      {"list_media", "{}", true, false,
       "invalid args `offset` for command `list_media`: command list_media missing required key offset"},
      {"no_such_command", "{}", false, false, "Command no_such_command not found"},
  };
  auto invoke = make_invoke_fn(*st);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The callback records its own thread id beside the reply, so the test can compare it with the
    // calling thread.
    std::promise<std::pair<platform::InvokeReply, std::thread::id>> p;
    auto f = p.get_future();
    std::atomic<int> replies{0};
    invoke("main", c.command, c.payload, [&](platform::InvokeReply r) {
      // Counted before set_value, so the count is already visible once the future is ready.
      ++replies;
      p.set_value({std::move(r), std::this_thread::get_id()});
    });
    // The bounded wait turns a reply that never comes into a failure instead of a hang in get().
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [reply, tid] = f.get();
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(replies.load(), 1);
    // Commands in the table must answer from another thread, even when their arguments are
    // refused; for an unknown name the thread is left open.
    if (c.known) {
      EXPECT_NE(tid, std::this_thread::get_id());
    }
  }
}

TEST_F(DispatchTest, CancelShareSetsTheCurrentFlag) {
  // Renewing first gives an unset flag that the test holds itself, so the command has to set this
  // very object and not a newer one.
  auto flag = st->renew_share_cancel();
  ASSERT_FALSE(flag->load());
  auto r = run_command(*st, "cancel_share", "{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "null");
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace tessiva::app
