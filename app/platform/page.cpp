// Content security policy and page settings of the served front end.
#include "app/platform/page.h"

#include <cstdio>
#include <cstdlib>

#include "app/config/assets.h"

namespace tessiva::platform {

namespace {

// Prepares what is served with the front end: the map tile template, the security policy that
// admits its host, and the meta tag that hands it to the page. tile_url_setting picks the
// template, and the other two functions take it as an argument, so both need the same value or the
// policy would block the tiles the page asks for. url_origin serves both the check of the setting
// and the policy.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Works one character at a time, so the "&" of an entity just written is not escaped again: a&"b
// becomes a&amp;&quot;b. Single quotes stay as they are, since the attribute is wrapped in double
// quotes.
std::string html_attr_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string url_origin(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const size_t host_start = scheme_end + 3;
  size_t host_end = url.find_first_of("/?#", host_start);
  if (host_end == std::string_view::npos) host_end = url.size();
  if (host_end == host_start) return {};
  std::string_view authority = url.substr(host_start, host_end - host_start);
  // Credentials and template placeholders have no place in an origin.
  if (authority.find_first_of("@{} \t\"';") != std::string_view::npos) return {};
  return std::string(url.substr(0, host_end));
}

std::string tile_url_setting() {
  const char* env = std::getenv("TESSIVA_TILE_URL");
  if (!env || !*env) return DEFAULT_TILE_URL;
  std::string_view url(env);
  const std::string origin = url_origin(url);
  bool ok = false;
  if (!origin.empty()) {
    // The comparison is case-sensitive, so a scheme in capitals is refused.
    if (url.substr(0, 8) == "https://") {
      ok = true;
    } else if (url.substr(0, 7) == "http://") {
      std::string_view host = std::string_view(origin).substr(7);
      // An IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
      // "[::1]", while "localhost:8080" is cut at its colon. front() is valid because a non-empty
      // origin has at least one character of host.
      if (host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
      } else {
        host = host.substr(0, host.find(':'));
      }
      ok = is_loopback_host(host);
    }
  }
  if (!ok) {
    std::fprintf(stderr, "settings: TESSIVA_TILE_URL refused (https only, plain http only on loopback); using %s\n",
                 DEFAULT_TILE_URL);
    return DEFAULT_TILE_URL;
  }
  return std::string(url);
}

std::string content_security_policy(std::string_view tile_url, std::string_view asset_source) {
  std::string scripts = "'self'";
  for (auto h : config::script_hashes()) {
    scripts += ' ';
    scripts.append(h);
  }
  std::string media = "'self' data: blob:";
  // 'self' already opens the list, so it is not added twice.
  if (!asset_source.empty() && asset_source != "'self'") {
    media += ' ';
    media.append(asset_source);
  }
  const std::string tile_origin = url_origin(tile_url);
  std::string images = media;
  // Only images gain the tile host; media-src keeps the list without it.
  if (!tile_origin.empty()) images += " " + tile_origin;
  return "default-src 'self'; script-src " + scripts + "; style-src 'self'; img-src " + images +
         "; media-src " + media + "; connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'";
}

std::string inject_page_settings(std::string_view index_html, std::string_view tile_url) {
  const std::string meta =
      std::string("<meta name=\"") + TILE_META_NAME + "\" content=\"" + html_attr_escape(tile_url) + "\">";
  std::string html(index_html);
  const size_t head_end = html.find("</head>");
  if (head_end != std::string::npos) {
    // Without a closing head tag the meta tag goes to the very start of the text.
    html.insert(head_end, meta);
  } else {
    html.insert(0, meta);
  }
  return html;
}

}  // namespace tessiva::platform
