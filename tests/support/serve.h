// One `tessiva --serve` per test on a fresh data root, driven over HTTP as the
// page drives it: a command's reply body as sent, or parsed. Folders for
// generated media and the event stream are the test's own.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/library.h"
#include "support/serve_process.h"

namespace tessiva::testing {

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host inherits the captured standard error; this process gets its own back.
    host = std::make_unique<ServeProcess>(xdg.path());
    err.restore();
    ASSERT_TRUE(host->ok()) << host->ready_line();
  }
  // The reply body as sent (key order intact).
  std::string invoke_raw(const std::string& command, const json& args) {
    httplib::Client c("127.0.0.1", host->port());
    c.set_read_timeout(60, 0);
    auto res = c.Post(("/ipc/invoke/" + command).c_str(), {{"X-Tessiva-Token", host->token()}}, args.dump(),
                      "application/json");
    if (!res) return "transport failed";
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }
  json invoke(const std::string& command, const json& args) {
    return json::parse(invoke_raw(command, args), nullptr, false);
  }

  TempDir xdg;
  TempDir media;
  StderrCapture err;
  std::unique_ptr<ServeProcess> host;
};

}  // namespace tessiva::testing
