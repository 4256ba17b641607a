// The application context and the page's permission grant.
#include "app/config/context.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessiva::config {
namespace {

TEST(AppContext, IdentityAndWindows) {
  auto c = build_app_context();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->identifier, "com.quarrow.trovenix");
  EXPECT_EQ(c->product_name, "Quarrow Tessiva");
  EXPECT_EQ(c->executable_name, "tessiva");
  EXPECT_EQ(c->version, "1.1.0");
  EXPECT_EQ(c->package.package_name, "trovenix-app");
  EXPECT_EQ(c->package.version.major, 1u);
  EXPECT_EQ(c->package.version.minor, 1u);
  EXPECT_EQ(c->package.version.patch, 0u);
  const auto& w = c->main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quarrow Tessiva");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 860));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(720, 560));
  EXPECT_FALSE(w.private_browsing);
  EXPECT_FALSE(w.zoom_hotkeys);
  const auto& v = c->viewer_window;
  EXPECT_EQ(v.page, "index.html?viewer=1");
  EXPECT_EQ(v.title, "Tessiva - Viewer");
  EXPECT_EQ(std::make_pair(v.min_width, v.min_height), std::make_pair(560, 480));
  EXPECT_EQ(c->window_icon_rgba.size(), 1024u);
}

TEST(AppContext, BuiltOnItsOwnThreadWithTheScriptHash) {
  AppContext c = build_app_context_on_thread();
  EXPECT_FALSE(c.assets.empty());
  ASSERT_EQ(c.script_hashes.size(), 1u);
  auto h = c.script_hashes[0];
  EXPECT_EQ(h.size(), 53u);
  EXPECT_EQ(h.substr(0, 8), "'sha256-");
  EXPECT_EQ(h.back(), '\'');
}

TEST(SemVer, Parse) {
  struct Case {
    const char* input;
    bool ok;
  } cases[] = {{"1.1.0", true},   {"10.20.30", true}, {"1.1", false},  {"1.1.0.0", false},       {"1.01.0", false},
               {"v1.1.0", false}, {"", false},        {"1..0", false}, {"4294967296.0.0", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_semver(c.input).ok(), c.ok);
  }
}

TEST(PermissionGrant, WindowsAndOperations) {
  auto g = PermissionGrant::resolve();
  struct Case {
    const char* window;
    bool local;
    std::string_view operation;
    bool want;
  } cases[] = {
      {"main", true, op::DIALOG_OPEN, true},
      {"viewer", true, op::WINDOW_CLOSE, true},
      {"viewer", true, op::OPENER_REVEAL, true},
      {"viewer", true, op::EVENT_EMIT, true},
      {"main", true, op::WINDOW_CREATE, true},
      {"main", true, op::WINDOW_FOCUS, true},
      {"main", true, op::EVENT_LISTEN, true},
      {"main", true, op::WINDOW_LIST, true},
      // another label gets nothing, not even events
      {"other", true, op::EVENT_LISTEN, false},
      {"main*", true, op::EVENT_LISTEN, false},
      // an outside page gets nothing
      {"main", false, op::EVENT_LISTEN, false},
      // outside the grant
      {"main", true, "window:set-size", false},
      {"main", true, "window:hide", false},
      {"main", true, "opener:open-path", false},
      {"main", true, "webview:clear-all-browsing-data", false},
      {"main", true, "app:set-theme", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + std::string(c.operation));
    EXPECT_EQ(g.allows(c.window, c.local, c.operation), c.want);
  }
  EXPECT_EQ(g.windows().size(), 2u);
}

TEST(PermissionGrant, OpenerScope) {
  auto g = PermissionGrant::resolve();
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://www.quarrow.example/tessiva", true},
      {"http://example.org/", true},
      {"mailto:someone@example.org", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.org", false},
      {"ftp://example.org", false},
      {"https://", false},
      {"", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(g.opener_admits(c.url), c.want);
  }
}

TEST(ContentSecurityPolicy, AdmitsOnlyOurOrigins) {
  auto p = content_security_policy("tessiva://asset", "https://tile.openstreetmap.org");
  EXPECT_NE(p.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(p.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(p.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(p.find("img-src 'self' data: blob: tessiva://asset https://tile.openstreetmap.org;"), std::string::npos);
  EXPECT_EQ(p.find("unsafe-eval"), std::string::npos);
}

TEST(PageSettings, TileMetaAndOrigins) {
  ::unsetenv("TESSIVA_SHARE_URL");
  auto page = page_with_settings("<html><head><title>x</title></head><body></body></html>",
                                 "https://t.example/{z}/{x}/{y}.png?a=1&b=\"2\"");
  EXPECT_EQ(page,
            "<html><head><meta name=\"tessiva-tile-url\" "
            "content=\"https://t.example/{z}/{x}/{y}.png?a=1&amp;b=&quot;2&quot;\">"
            "<meta name=\"tessiva-share-url\" content=\"https://easysend.example\"><title>x</title></head><body></"
            "body></html>");
  auto with_csp = page_with_settings("<head lang=x></head>", "t", "default-src 'self'");
  EXPECT_EQ(with_csp,
            "<head lang=x><meta http-equiv=\"Content-Security-Policy\" content=\"default-src &#39;self&#39;\">"
            "<meta name=\"tessiva-tile-url\" content=\"t\">"
            "<meta name=\"tessiva-share-url\" content=\"https://easysend.example\"></head>");
  // The page names the share service uploads really go to.
  ::setenv("TESSIVA_SHARE_URL", "http://127.0.0.1:9/share/", 1);
  EXPECT_NE(page_with_settings("<head></head>", "t").find("<meta name=\"tessiva-share-url\" content=\"http://127.0.0.1:9/share\">"),
            std::string::npos);
  ::unsetenv("TESSIVA_SHARE_URL");
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", "https://tile.openstreetmap.org"},
      {"http://127.0.0.1:8123/tiles/{z}/{x}/{y}.png", "http://127.0.0.1:8123"},
      {"https://user@evil.example/x", ""},
      {"javascript:alert(1)", ""},
      {"https:///nohost", ""},
      {"https://a.example; script-src *", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_origin(c.url), c.want);
  }
}

TEST(PageSettings, TileTemplateFromEnvironment) {
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {nullptr, "https://tile.openstreetmap.org/{z}/{x}/{y}.png"},
      {"https://tiles.example/{z}/{x}/{y}.png", "https://tiles.example/{z}/{x}/{y}.png"},
      {"http://127.0.0.1:9000/{z}/{x}/{y}.png", "http://127.0.0.1:9000/{z}/{x}/{y}.png"},
      {"http://127.0.0.1.evil.example/{z}.png", "https://tile.openstreetmap.org/{z}/{x}/{y}.png"},
      {"http://tiles.example/{z}/{x}/{y}.png", "https://tile.openstreetmap.org/{z}/{x}/{y}.png"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env)
      setenv("TESSIVA_TILE_URL", c.env, 1);
    else
      unsetenv("TESSIVA_TILE_URL");
    EXPECT_EQ(tile_url_template(), c.want);
  }
  unsetenv("TESSIVA_TILE_URL");
}

}  // namespace
}  // namespace tessiva::config
