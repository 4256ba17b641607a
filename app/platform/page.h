// What both hosts add to the embedded front end when they serve it: the
// content security policy and the map tile template the page reads from a
// meta tag. Outside addresses come from the environment at start.
#pragma once

#include <string>
#include <string_view>

namespace tessiva::platform {

inline constexpr const char* DEFAULT_TILE_URL = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
// <meta name="tessiva-tile-url" content="..."> in the served index.html.
inline constexpr const char* TILE_META_NAME = "tessiva-tile-url";

// The map tile template from TESSIVA_TILE_URL, or the default when unset. A
// value that is not https (plain http only for loopback addresses) or has no
// host is refused with one stderr line and the default is used.
std::string tile_url_setting();

// "scheme://host[:port]" of a URL, or empty when it has none.
std::string url_origin(std::string_view url);

// The page's content security policy: scripts only from the app, images and
// media from the app, `asset_source` (the asset scheme or the host's own
// origin), data:, blob: and the tile host; object-src 'none'.
std::string content_security_policy(std::string_view tile_url, std::string_view asset_source);

// index.html with the tile template meta tag inserted into its head.
std::string inject_page_settings(std::string_view index_html, std::string_view tile_url);

}  // namespace tessiva::platform
