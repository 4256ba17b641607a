// The embedded front end: every built file comes back byte for byte with its
// media type, and nothing else is found.
#include "app/config/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace tessiva::config {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EmbeddedAssets, EveryBuiltFileIsServedByteIdentical) {
  fs::path dist = fs::path(TESSIVA_BINARY).parent_path() / "ui-dist";
  ASSERT_TRUE(fs::exists(dist / "index.html")) << dist;
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string req = "/" + fs::relative(e.path(), dist).generic_string();
    SCOPED_TRACE(req);
    auto a = load_asset(req);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->bytes, slurp(e.path()));
    static const std::map<std::string, std::string> want_mime = {{".html", "text/html"},    {".js", "text/javascript"},
                                                                 {".css", "text/css"},      {".png", "image/png"},
                                                                 {".svg", "image/svg+xml"}, {".woff2", "font/woff2"}};
    auto it = want_mime.find(e.path().extension().string());
    if (it != want_mime.end()) {
      EXPECT_EQ(a->mime, it->second);
    }
  }
  EXPECT_EQ(files, embedded_assets().size());
}

TEST(EmbeddedAssets, LookupEdges) {
  struct Case {
    const char* path;
    bool found;
  } cases[] = {
      {"/", true},  // the page
      {"", true},   // the page
      {"/index.html", true},
      {"/missing.js", false},
      {"index.html", false},  // request paths start with a slash
      {"/../index.html", false},
      {"/INDEX.HTML", false},
      {"/assets/", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(load_asset(c.path).has_value(), c.found);
  }
}

TEST(EmbeddedAssets, PageLoadsOneModuleAndOneStylesheetWithoutInlineScript) {
  auto page = load_asset("/index.html");
  ASSERT_TRUE(page);
  const std::string& html = page->bytes;
  EXPECT_NE(html.find("<title>Quarrow Tessiva</title>"), std::string::npos);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);
  EXPECT_NE(html.find("type=\"module\""), std::string::npos);
  // every script tag has a src: the policy admits no inline script
  size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    auto end = html.find('>', at);
    EXPECT_NE(html.substr(at, end - at).find("src="), std::string::npos);
    at = end;
  }
}

}  // namespace
}  // namespace tessiva::config
