// The embedded front end: every built file of app/ui, Brotli-compressed at build
// time by tools/embed_assets and decoded when served.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessiva::config {

struct AssetEntry {
  std::string_view path;    // request path, e.g. "/index.html"
  std::string_view mime;    // media type from the extension
  std::string_view brotli;  // one Brotli stream
  size_t raw_size;          // bytes after decoding
};

// The generated table, sorted by path. Any thread.
std::span<const AssetEntry> embedded_assets();
// "'sha256-…'" sources of the script modules, for the content security policy.
std::span<const std::string_view> script_hashes();

struct Asset {
  std::string mime;
  std::string bytes;
};
// Looks a request path up ("/" means "/index.html") and decodes it; none when
// the path is not in the table or its stream does not decode. Any thread.
std::optional<Asset> load_asset(std::string_view request_path);

// The page as served: `html` with the host's settings added as meta tags at
// the start of its head: the content security policy when `csp` is not empty
// (http-equiv), then the map tile template (name "tessiva-tile-url"), then the
// share service's address (name "tessiva-share-url", from share_service_base,
// so the page names the service uploads really go to). Values are escaped for
// an attribute. Any thread.
std::string page_with_settings(std::string_view html, std::string_view tile_template, std::string_view csp = {});

// "scheme://host[:port]" of an http(s) address, for the content security
// policy; empty when the address is not http(s) with a host. Any thread.
std::string url_origin(std::string_view url);

// The map tile template: TESSIVA_TILE_URL when set to an https address (or an
// http loopback one), else OpenStreetMap's standard tile server. Any thread.
std::string tile_url_template();

// The share service's base address without a trailing "/": TESSIVA_SHARE_URL
// when set, else DEFAULT_SHARE_SERVICE_BASE (a reserved name that never
// resolves). Any thread.
inline constexpr const char* DEFAULT_SHARE_SERVICE_BASE = "https://easysend.example";
std::string share_service_base();

}  // namespace tessiva::config
