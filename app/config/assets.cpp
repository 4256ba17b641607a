// Lookup and Brotli decoding of the embedded front-end files.
#include "app/config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdlib>

#include "app/base/http_client.h"

namespace tessiva::config {

std::optional<Asset> load_asset(std::string_view request_path) {
  // An empty path is treated like "/". Otherwise the match is exact, so a path that still carries
  // a query string finds nothing.
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  auto table = embedded_assets();
  auto it = std::find_if(table.begin(), table.end(), [&](const AssetEntry& e) { return e.path == request_path; });
  if (it == table.end()) return std::nullopt;
  Asset a;
  a.mime = std::string(it->mime);
  a.bytes.resize(it->raw_size);
  // out_size goes in as the room available and comes back as the number of bytes written.
  size_t out_size = a.bytes.size();
  auto rc = BrotliDecoderDecompress(it->brotli.size(), reinterpret_cast<const uint8_t*>(it->brotli.data()), &out_size,
                                    reinterpret_cast<uint8_t*>(a.bytes.data()));
  // The length is compared too, so a stream that decodes to fewer bytes than the table states is
  // refused and not served with a zero-filled tail.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->raw_size) return std::nullopt;
  return a;
}

namespace {

constexpr std::string_view DEFAULT_TILE_URL = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
constexpr std::string_view TILE_META_NAME = "tessiva-tile-url";
constexpr std::string_view SHARE_META_NAME = "tessiva-share-url";

// Each source character is handled once, so the ampersands of inserted entities are not escaped
// again. The quotes in a policy's 'self' become "&#39;", which the browser turns back when it
// reads the attribute.
std::string escape_attribute(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string page_with_settings(std::string_view html, std::string_view tile_template, std::string_view csp) {
  std::string meta;
  if (!csp.empty()) meta += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_attribute(csp) + "\">";
  meta += "<meta name=\"" + std::string(TILE_META_NAME) + "\" content=\"" + escape_attribute(tile_template) + "\">";
  meta += "<meta name=\"" + std::string(SHARE_META_NAME) + "\" content=\"" + escape_attribute(share_service_base()) + "\">";
  std::string out(html);
  // At the start of the head, so the policy is in force before any script.
  auto head = out.find("<head");
  auto at = head == std::string::npos ? std::string::npos : out.find('>', head);
  // Without a complete head tag the settings go in front of the whole page, so they are still
  // delivered.
  if (at == std::string::npos) return meta + out;
  out.insert(at + 1, meta);
  return out;
}

std::string url_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  auto scheme = url.substr(0, sep);
  // The comparison is case-sensitive, so an upper-case scheme yields an empty origin.
  if (scheme != "http" && scheme != "https") return {};
  auto rest = url.substr(sep + 3);
  // Cuts at the first "/", "?" or "#" and keeps a port if there is one.
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information before an "@" is refused, as is a port with no host.
  if (authority.empty() || authority.find('@') != std::string_view::npos || authority.front() == ':') return {};
  // In a policy a space separates sources, ";" ends a directive and "," separates whole policies,
  // so an origin holding one could change its meaning.
  for (char c : authority)
    if (c == ' ' || c == '"' || c == '\'' || c == ';' || c == ',') return {};
  return std::string(scheme) + "://" + std::string(authority);
}

std::string tile_url_template() {
  const char* env = std::getenv("TESSIVA_TILE_URL");
  if (!env || !*env) return std::string(DEFAULT_TILE_URL);
  std::string_view v(env);
  std::string origin = url_origin(v);
  if (origin.empty()) return std::string(DEFAULT_TILE_URL);
  bool https = v.substr(0, 8) == "https://";
  std::string_view authority = std::string_view(origin).substr(origin.find("://") + 3);
  // A bracketed IPv6 host contains colons itself: "[::1]:8080" must give "[::1]", which a cut at
  // the first colon would not.
  std::string_view host = authority.front() == '[' ? authority.substr(0, authority.find(']') + 1)
                                                   : authority.substr(0, authority.find(':'));
  if (!https && !app::is_loopback_host(host)) return std::string(DEFAULT_TILE_URL);
  // Returns the whole template with its placeholders; the origin was needed only for the checks.
  return std::string(v);
}

std::string share_service_base() {
  const char* v = std::getenv("TESSIVA_SHARE_URL");
  // A variable that is set but empty counts as not set.
  std::string url = (v && *v) ? v : DEFAULT_SHARE_SERVICE_BASE;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tessiva::config
