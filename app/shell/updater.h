// The launch update check, its setting and its commands, and the feedback form:
// the two exchanges with the maker's web site. The site's address is the
// TESSIVA_MAKER_URL setting (https, or http on loopback only).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "app/base/http_client.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr const char* APP_VERSION = "1.1.0";
inline constexpr const char* DEFAULT_MAKER_URL = "https://www.quarrow.example";
inline constexpr const char* VERSION_FILE_PATH = "/pages/version/tessiva.txt";
inline constexpr const char* PRODUCT_PAGE_PATH = "/pages/tessiva.html";
inline constexpr const char* FEEDBACK_PATH = "/api/feature-request.php";
inline constexpr const char* EVENT_UPDATE_AVAILABLE = "update:available";
inline constexpr const char* META_AUTO_UPDATE_CHECK = "auto_update_check";
inline constexpr std::chrono::seconds VERSION_CHECK_TIMEOUT{10};
inline constexpr std::chrono::seconds FEEDBACK_TIMEOUT{30};
// Only the start of the version reply is judged; more is never read.
inline constexpr size_t VERSION_TEXT_MAX_BYTES = 64;
inline constexpr size_t VERSION_REPLY_READ_BYTES = 4096;
inline constexpr size_t PUBLISHED_VERSION_MAX_BYTES = 32;

// The maker's site without a trailing "/": TESSIVA_MAKER_URL, else the default.
std::string maker_base_url();

// ---- Versions (pure)
// Every maximal run of ASCII digits as an unsigned 32-bit number; runs too large
// for 32 bits are left out.
std::vector<uint32_t> parse_version_numbers(std::string_view text);
// True when version a is newer than b, comparing numbers position by position
// (a missing position counts as 0).
bool version_is_newer(std::string_view a, std::string_view b);
// The trimmed version text when it is 1..32 bytes, starts with a digit and holds
// only ASCII letters, digits, "." and "-".
std::optional<std::string> parse_published_version(std::string_view text);
// The first 64 bytes of the reply as UTF-8 (invalid sequences as U+FFFD), cut
// before a character that straddles the mark.
std::string version_reply_prefix(std::string_view body);

// ---- The check
// True unless the catalog stores exactly "off" under auto_update_check.
bool update_check_enabled_setting(const AppState& st);
// The published version when newer than `current`, none when it is not newer.
// Fails with "could not reach the update server: <cause>", "the update server
// answered HTTP <status>" or "the update server's answer is not a version".
// Blocking (at most the 10 s limit).
Result<std::optional<std::string>> fetch_newer_version(std::string_view current, const HttpClient& client,
                                                       const std::string& base_url);
// The launch task: when enabled and a newer version is published, emits
// "update:available" {version, url}. Logs nothing.
void launch_update_check(AppState& st);
// {"version":…,"url":…}
std::string update_available_json(std::string_view version, std::string_view url);

// ---- Feedback
// The compact JSON body {email, product, request, version}.
std::string feedback_body(std::string_view kind, std::string_view email, std::string_view message);
// Posts the request; fails with the text shown to the user when the site could
// not be reached or refused it. Blocking (at most 30 s).
Result<void> send_feedback(const HttpClient& client, const std::string& base_url, std::string_view kind,
                           std::string_view email, std::string_view message);

// check_for_update, update_check_enabled, set_update_check_enabled, send_feedback.
void register_updater_commands(CommandRegistry& r);

}  // namespace tessiva::app
