// Version check and feedback against the maker's web site.
#include "app/shell/updater.h"
#include "core/text.h"

#include <cstdlib>

#include "app/base/applog.h"
#include "app/runtime/events.h"
#include "app/base/json_writer.h"
#include "core/catalog.h"

namespace tessiva::app {

namespace {

// Compares the running version with the one published on the maker's site, and posts feedback to
// the same site. A reply passes through three stages: bounded, repaired UTF-8 text, then a strict
// version pattern, then a numeric comparison with the current version. The launch check obeys the
// stored setting and reports by event, staying silent on failure; the page's command ignores the
// setting and returns failures as errors. Both share fetch_newer_version, whose empty success
// means that the site answered and has nothing newer.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8_seq_len(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b < 0x80) return 1;
  // Lead bytes C0 and C1 could only begin overlong forms, and those above F4 would pass U+10FFFF,
  // so both groups fall through to 0.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  uint32_t cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, which decodes to 0 and lies below the three-byte
  // minimum of 0x800, as well as surrogates and values past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string maker_base_url() {
  const char* v = std::getenv("TESSIVA_MAKER_URL");
  // A variable that is set but empty counts as unset. Trailing slashes are then stripped, so a
  // base given with or without one yields the same URLs.
  std::string url = (v && *v) ? v : DEFAULT_MAKER_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Collects each run of digits and treats everything else as a separator: "1.12.0-rc2" gives 1, 12,
// 0, 2. A run above 4294967295 is left out of the list, and its remaining digits are still
// consumed so that they do not start a number of their own.
std::vector<uint32_t> parse_version_numbers(std::string_view text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    uint64_t v = 0;
    bool too_big = false;
    while (i < text.size() && is_ascii_digit(text[i])) {
      if (!too_big) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > 0xFFFFFFFFull) too_big = true;
      }
      ++i;
    }
    if (!too_big) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

bool version_is_newer(std::string_view a, std::string_view b) {
  const auto na = parse_version_numbers(a);
  const auto nb = parse_version_numbers(b);
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0", and the first difference
  // decides. Numbers are compared, not text: "1.10" is newer than "1.9".
  const size_t n = std::max(na.size(), nb.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = i < na.size() ? na[i] : 0;
    const uint32_t y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::string> parse_published_version(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty() || t.size() > PUBLISHED_VERSION_MAX_BYTES) return std::nullopt;
  // Requiring a leading digit and a small character set turns away replies such as an HTML page
  // served with a success status.
  if (!is_ascii_digit(t[0])) return std::nullopt;
  for (char c : t) {
    const bool ok = is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

std::string version_reply_prefix(std::string_view body) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    const size_t n = utf8_seq_len(body, i);
    const std::string_view piece = n ? body.substr(i, n) : REPLACEMENT;
    // The limit counts output bytes, where one invalid input byte grows to the three of the
    // replacement character. Stopping before a piece that does not fit keeps the result whole
    // UTF-8.
    if (out.size() + piece.size() > VERSION_TEXT_MAX_BYTES) break;
    out.append(piece);
    i += n ? n : 1;
  }
  return out;
}

bool update_check_enabled_setting(const AppState& st) {
  auto cat = open_catalog(st);
  // The check counts as enabled unless "off" is stored: an unopened catalog, a failed read and a
  // missing value all give true.
  if (!cat) return true;
  auto v = cat->get_meta(META_AUTO_UPDATE_CHECK);
  if (!v || !*v) return true;
  return **v != "off";
}

Result<std::optional<std::string>> fetch_newer_version(std::string_view current, const HttpClient& client,
                                                       const std::string& base_url) {
  HttpRequest req;
  req.url = base_url + VERSION_FILE_PATH;
  req.timeout = VERSION_CHECK_TIMEOUT;
  // Bounds what is read from the network; version_reply_prefix applies its own limit to the
  // decoded text afterwards.
  req.max_body_bytes = VERSION_REPLY_READ_BYTES;
  auto resp = client.send(req);
  if (!resp) return Error::message("could not reach the update server: " + resp.error().text());
  if (resp->status < 200 || resp->status > 299) {
    return Error::message("the update server answered HTTP " + std::to_string(resp->status));
  }
  auto published = parse_published_version(version_reply_prefix(resp->body));
  if (!published) return Error::message("the update server's answer is not a version");
  if (!version_is_newer(*published, current)) return std::optional<std::string>();
  return published;
}

std::string update_available_json(std::string_view version, std::string_view url) {
  JsonWriter w;
  w.begin_object().key("version").str(version).key("url").str(url).end_object();
  return w.text();
}

void launch_update_check(AppState& st) {
  if (!update_check_enabled_setting(st)) return;
  // Unlike the page's commands, which fall back to a client of their own, the launch check is
  // skipped when there is no shared client.
  if (!st.http) return;
  const std::string base = maker_base_url();
  // The launch check stays silent when the site cannot be asked.
  auto newer = fetch_newer_version(APP_VERSION, *st.http, base);
  if (!newer || !*newer) return;
  (void)emit_event(st.events(), EVENT_UPDATE_AVAILABLE, update_available_json(**newer, base + PRODUCT_PAGE_PATH));
}

std::string feedback_body(std::string_view kind, std::string_view email, std::string_view message) {
  // The kind travels inside the request text: kind "bug" and message "It stops" are sent as "[bug]
  // It stops".
  std::string request = "[";
  request.append(kind).append("] ").append(message);
  JsonWriter w;
  w.begin_object();
  w.key("email").str(email);
  w.key("product").str("tessiva");
  w.key("request").str(request);
  w.key("version").str(APP_VERSION);
  w.end_object();
  return w.text();
}

Result<void> send_feedback(const HttpClient& client, const std::string& base_url, std::string_view kind,
                           std::string_view email, std::string_view message) {
  HttpRequest req;
  req.method = "POST";
  req.url = base_url + FEEDBACK_PATH;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = feedback_body(kind, email, message);
  req.timeout = FEEDBACK_TIMEOUT;
  req.max_body_bytes = 0;  // the reply body is not read
  auto resp = client.send(req);
  if (!resp) return Error::message("could not reach the server: " + resp.error().text());
  if (resp->status < 200 || resp->status > 299) {
    std::string phrase = http_reason_phrase(resp->status);
    if (phrase.empty()) phrase = "<unknown status code>";
    return Error::message("the server refused it (HTTP " + std::to_string(resp->status) + " " + phrase + ")");
  }
  return Ok();
}

namespace {

// The shell's one client, made on first need when start-up has not set one.
const HttpClient& client_of(AppState& st) {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static HttpClient fallback;
  return st.http ? *st.http : fallback;
}

Result<JsonText> check_for_update_command(AppState& st, const Args&) {
  // A check that could not be made is an error, never "no newer version".
  TRY_ASSIGN(newer, fetch_newer_version(APP_VERSION, client_of(st), maker_base_url()));
  return json_optional_string(*newer);
}

Result<JsonText> update_check_enabled_command(AppState& st, const Args&) {
  return JsonText{update_check_enabled_setting(st) ? "true" : "false"};
}

Result<JsonText> set_update_check_enabled_command(AppState& st, const Args& args) {
  const bool on = args.flag("on");
  TRY_ASSIGN(cat, open_catalog(st));
  applog::append_line(on ? "updates: launch check enabled" : "updates: launch check disabled by the operator");
  auto stored = cat->set_meta(META_AUTO_UPDATE_CHECK, on ? "on" : "off");
  if (!stored) return stored.error();
  return json_null();
}

Result<JsonText> send_feedback_command(AppState& st, const Args& args) {
  if (auto sent =
          send_feedback(client_of(st), maker_base_url(), args.text("kind"), args.text("email"), args.text("message"));
      !sent) {
    return sent.error();
  }
  return json_null();
}

}  // namespace

void register_updater_commands(CommandRegistry& r) {
  r.add("check_for_update", &check_for_update_command);
  r.add("update_check_enabled", &update_check_enabled_command);
  r.add("set_update_check_enabled", &set_update_check_enabled_command);
  r.add("send_feedback", &send_feedback_command);
}

}  // namespace tessiva::app
