// The program's life from the command line: its informational flags, what a
// failed start says, one instance per library, and the address the host
// prints for a person to open.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "app/platform/child.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace tessiva {
namespace {

using testing::ServeProcess;
using testing::TempDir;

// Runs the built program and checks what a person at a terminal sees: the exit code, both output
// streams and the address to open. Runs that should end by themselves go through run_tessiva(),
// which captures the output under a 60 s limit, while hosts that must keep running are held as
// ServeProcess objects. If the child could not be run, the helper records a failure and returns a
// default result, so the caller's checks can go on without reading an error as a value.
platform::ChildResult run_tessiva(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  platform::ChildOptions opts;
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  opts.time_limit = std::chrono::seconds(60);
  opts.extra_env = std::move(env);
  auto r = platform::run_child(TESSIVA_BINARY, args, opts);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : platform::ChildResult{};
}

TEST(CommandLine, InformationalFlagsAndUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_code;
    std::string want_out_start;
    std::string want_err_start;
  };
  const Case cases[] = {
      {"version", {"--version"}, 0, "tessiva 1.1.0\n", ""},
      {"help", {"--help"}, 0, "usage: tessiva [--serve", ""},
      {"unknown flag", {"--bogus"}, 2, "", "usage: tessiva [--serve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir xdg;
    auto r = run_tessiva(c.args, {"XDG_DATA_HOME=" + xdg.path().string()});
    EXPECT_EQ(r.end, platform::ChildEnd::Exited);
    EXPECT_EQ(r.exit_code, c.want_code);
    // Only as many characters as the expected start are compared, so the usage text can grow
    // without touching the table. An empty expectation therefore accepts whatever the stream
    // holds.
    EXPECT_EQ(r.out.substr(0, c.want_out_start.size()), c.want_out_start) << r.out;
    EXPECT_EQ(r.err.substr(0, c.want_err_start.size()), c.want_err_start) << r.err;
  }
  // The help names every option.
  auto help = run_tessiva({"--help"});
  for (const char* opt : {"--serve", "--listen", "--test-hooks", "--print-commands", "--version", "--help"}) {
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
  }
}

TEST(CommandLine, FailedStartSaysSoAndWhy) {
  // Without any data folder to resolve, the start fails.
  auto r = run_tessiva({"--serve"}, {"XDG_DATA_HOME=", "HOME="});
  // Both variables are present but empty, and the message still says that neither is set: an empty
  // value counts as no value.
  EXPECT_EQ(r.end, platform::ChildEnd::Exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error running app: cannot resolve the local data folder: neither XDG_DATA_HOME nor HOME is set\n");
  // A failed start prints no ready line, so whoever reads standard output cannot take it for a
  // running host.
  EXPECT_EQ(r.out, "");
}

TEST(OneInstance, SecondHostOnTheSameLibraryExitsAndNamesTheFirst) {
  TempDir xdg;
  ServeProcess first(xdg.path());
  ASSERT_TRUE(first.ok()) << first.ready_line();

  // The first host has already given its ready line, so it holds the library by now and the
  // outcome does not depend on which process was quicker.
  auto second = run_tessiva({"--serve"}, {"XDG_DATA_HOME=" + xdg.path().string()});
  EXPECT_EQ(second.end, platform::ChildEnd::Exited);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err,
            "Tessiva is already running on this library (pid " + std::to_string(first.pid()) + ")\n");
  EXPECT_EQ(second.out, "");

  // Another library is another instance.
  TempDir other;
  // The first host is still running here, which shows that the limit applies to each data folder
  // and not to the machine or the user.
  ServeProcess beside(other.path());
  EXPECT_TRUE(beside.ok()) << beside.ready_line();

  // Once the first has stopped, the library is free again.
  ASSERT_TRUE(first.stop().has_value());
  ServeProcess again(xdg.path());
  EXPECT_TRUE(again.ok()) << again.ready_line();
}

TEST(ServeAddress, ReadyLineThenTheAddressToOpen) {
  TempDir xdg;
  ServeProcess host(xdg.path());
  ASSERT_TRUE(host.ok()) << host.ready_line();
  const std::string base = "http://127.0.0.1:" + std::to_string(host.port()) + "/";
  // One line carries the address and the token, parted by a space, so a program that starts the
  // host can pick up both from it.
  EXPECT_EQ(host.ready_line(), "listening " + base + " " + host.token());
  auto second = host.next_line(std::chrono::seconds(20));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "open " + base + "?token=" + host.token() + " in a browser");

  httplib::Client c("127.0.0.1", host.port());
  c.set_read_timeout(20, 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want_type;
    std::string want_in_body;
  };
  // Without a token the two page addresses answer with HTML that tells a person how to open the
  // page, while the other paths answer with JSON. The status is 401 in both forms.
  const Case cases[] = {
      {"the bare page", "/", "text/html; charset=utf-8", "?token="},
      {"the page by name", "/index.html", "text/html; charset=utf-8", "tessiva --serve"},
      {"the event stream", "/ipc/events", "application/json", R"({"error":"missing or wrong token"})"},
      {"a script", "/assets/app.js", "application/json", R"({"error":"missing or wrong token"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = c.Get(k.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->get_header_value("Content-Type"), k.want_type);
    EXPECT_NE(res->body.find(k.want_in_body), std::string::npos) << res->body;
    // A refusal must not hand out the token it asks for, as that would let the caller in on the
    // next request.
    EXPECT_EQ(res->body.find(host.token()), std::string::npos);
  }
  // With the token the page itself is served.
  auto page = c.Get(("/?token=" + host.token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

}  // namespace
}  // namespace tessiva
