// The HTTP client's address rule: plain http only to this machine.
#include "app/base/http_client.h"

#include <gtest/gtest.h>

namespace tessiva::app {
namespace {

TEST(HttpClient, PlainHttpOnlyOnLoopback) {
  EXPECT_TRUE(url_scheme_allowed("https://www.quarrow.example/x"));
  EXPECT_TRUE(url_scheme_allowed("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(url_scheme_allowed("http://localhost/x"));
  EXPECT_FALSE(url_scheme_allowed("http://127.0.0.1.evil.example/x"));
  EXPECT_FALSE(url_scheme_allowed("http://www.quarrow.example/x"));
  EXPECT_FALSE(url_scheme_allowed("ftp://127.0.0.1/x"));
}

}  // namespace
}  // namespace tessiva::app
