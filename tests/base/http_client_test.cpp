// The HTTP client's address rule: plain http only to this machine, and never
// an address with a user-info part, both read as curl reads the address.
#include "app/base/http_client.h"

#include <gtest/gtest.h>

#include <string>

namespace tessiva::app {
namespace {

TEST(HttpClient, PlainHttpOnlyOnLoopback) {
  EXPECT_TRUE(url_scheme_allowed("https://www.quarrow.example/x"));
  EXPECT_TRUE(url_scheme_allowed("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(url_scheme_allowed("http://localhost/x"));
  EXPECT_FALSE(url_scheme_allowed("http://127.0.0.1.evil.example/x"));
  EXPECT_FALSE(url_scheme_allowed("http://www.quarrow.example/x"));
  EXPECT_FALSE(url_scheme_allowed("ftp://127.0.0.1/x"));
  EXPECT_FALSE(url_scheme_allowed("http://localhost:1@127.0.0.2:18772/upload/tok1/0"));
}

TEST(HttpClient, OutgoingAddresses) {
  struct Case {
    const char* name;
    std::string url;
    std::string want;  // empty: allowed
  };
  const std::string user_info = ADDRESS_WITH_USER_INFO;
  const Case cases[] = {
      {"https anywhere", "https://share.quarrow.test/api/upload-presign", ""},
      {"https in capitals", "HTTPS://share.quarrow.test/x", ""},
      {"http to 127.0.0.1", "http://127.0.0.1:18772/upload/tok1/0", ""},
      {"http to localhost", "http://localhost:18772/x", ""},
      {"http to localhost in capitals", "http://LOCALHOST:18772/x", ""},
      {"http to [::1]", "http://[::1]:18772/x", ""},
      {"http to a short form of 127.0.0.1", "http://127.1:18772/x", ""},
      {"a user name that looks like the loopback host", "http://localhost:1@127.0.0.2:18772/upload/tok1/0", user_info},
      {"a user name before a loopback host", "http://user@127.0.0.1:18772/x", user_info},
      {"a user name and password over https", "https://name:secret@share.quarrow.test/x", user_info},
      {"an empty user name", "https://@share.quarrow.test/x", user_info},
      {"login options", "https://;auth=ntlm@share.quarrow.test/x", user_info},
      {"http to another host", "http://share.quarrow.test/x",
       "refused to use a plain http address: http://share.quarrow.test/x"},
      {"http to a host named after the loopback one", "http://127.0.0.1.evil.test/x",
       "refused to use a plain http address: http://127.0.0.1.evil.test/x"},
      {"http to another loopback address", "http://127.0.0.2:18772/x",
       "refused to use a plain http address: http://127.0.0.2:18772/x"},
      {"a '?' hides no user name", "http://127.0.0.2:18772?@localhost/x",
       "refused to use a plain http address: http://127.0.0.2:18772?@localhost/x"},
      {"a '#' hides no user name", "http://127.0.0.2#@localhost/x",
       "refused to use a plain http address: http://127.0.0.2#@localhost/x"},
      {"another scheme", "ftp://127.0.0.1/x", "not a web address: ftp://127.0.0.1/x"},
      {"a file", "file:///etc/passwd", "not a web address: file:///etc/passwd"},
      {"no scheme", "127.0.0.1:18772/x", "not a web address: 127.0.0.1:18772/x"},
      {"a relative link", "/upload/tok1/0", "not a web address: /upload/tok1/0"},
      {"blank", "", "not a web address: "},
      {"the placeholder domain", "https://www.quarrow.example/x",
       "Could not resolve host: the address is a placeholder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_outgoing_address(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// The refusal comes before any byte is sent, through every kind of request.
TEST(HttpClient, EveryRequestIsChecked) {
  const std::string url = "http://localhost:1@127.0.0.2:9/upload/tok1/0";
  const HttpClient http;
  HttpRequest get;
  get.url = url;
  auto a = http.send(get);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), ADDRESS_WITH_USER_INFO);
  auto b = http.open_stream(get);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), ADDRESS_WITH_USER_INFO);
  HttpStreamRequest put;
  put.url = url;
  put.read = [](char*, size_t) -> Result<size_t> { return size_t{0}; };
  auto c = http.send_stream(put);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), ADDRESS_WITH_USER_INFO);
}

}  // namespace
}  // namespace tessiva::app
