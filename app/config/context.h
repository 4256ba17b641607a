// The compiled-in description of the application: identity, the main window,
// the web view's security settings, the window icon and the page's permission
// grant, plus the embedded front end. Built once at start-up and read-only
// afterwards; the window host and the loopback host read it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/assets.h"
#include "core/result.h"

namespace tessiva::config {

inline constexpr std::string_view APP_IDENTIFIER = "com.quarrow.trovenix";
inline constexpr std::string_view PRODUCT_NAME = "Quarrow Tessiva";
inline constexpr std::string_view EXECUTABLE_NAME = "tessiva";
inline constexpr std::string_view APP_VERSION = "1.1.0";
inline constexpr std::string_view PACKAGE_NAME = "trovenix-app";
inline constexpr size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr int CONTEXT_FAILURE_EXIT_CODE = 101;

// Window labels the page may run in.
inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view VIEWER_WINDOW = "viewer";

struct SemVer {
  uint32_t major = 0, minor = 0, patch = 0;
};
// "1.1.0" → {1,1,0}; refuses anything but three dot-separated decimal numbers.
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;  // the product name
  SemVer version;
  std::string package_name;
};

// The one window declared up front. Sizes are logical pixels.
struct MainWindowConfig {
  std::string label = std::string(MAIN_WINDOW);
  std::string page = "index.html";
  std::string title = std::string(PRODUCT_NAME);
  int width = 1280, height = 860;
  int min_width = 720, min_height = 560;
  bool resizable = true, visible = true, focus = true, decorations = true;
  bool private_browsing = false;  // storage persists across runs
  bool zoom_hotkeys = false;      // the lightbox has its own zoom keys
  bool drag_drop = true;          // dropped paths reach the page
};

// The viewer window the page opens on request.
struct ViewerWindowConfig {
  std::string label = std::string(VIEWER_WINDOW);
  std::string page = "index.html?viewer=1";
  std::string title = "Tessiva - Viewer";
  int width = 900, height = 760;
  int min_width = 560, min_height = 480;
};

// One built-in host operation and the windows that may call it.
struct PermissionEntry {
  std::string_view operation;  // e.g. "dialog:open"
  std::vector<std::string_view> windows;
};

// What a page may ask of the host besides the application's own commands
// (those are open to every window).
class PermissionGrant {
 public:
  static PermissionGrant resolve();

  // Any thread. True when a page in `window`, served from the app's own
  // assets when `local_origin`, may call `operation`.
  bool allows(std::string_view window, bool local_origin, std::string_view operation) const;
  // True when `url` matches the opener's allow list ("mailto:*", "tel:*",
  // "http://*", "https://*").
  bool opener_admits(std::string_view url) const;

  std::span<const std::string_view> windows() const { return windows_; }
  const std::vector<PermissionEntry>& allowed() const { return allowed_; }
  std::span<const std::string_view> opener_scope() const { return opener_scope_; }

 private:
  std::vector<std::string_view> windows_;
  std::vector<PermissionEntry> allowed_;
  std::vector<std::string_view> opener_scope_;
};

// Host operation names the window hosts check against the grant.
namespace op {
inline constexpr std::string_view EVENT_LISTEN = "event:listen";
inline constexpr std::string_view EVENT_EMIT = "event:emit";
inline constexpr std::string_view EVENT_EMIT_TO = "event:emit-to";
inline constexpr std::string_view WINDOW_LIST = "window:get-all-windows";
inline constexpr std::string_view WINDOW_CREATE = "webview:create-webview-window";
inline constexpr std::string_view WINDOW_FOCUS = "window:set-focus";
inline constexpr std::string_view WINDOW_SHOW = "window:show";
inline constexpr std::string_view WINDOW_CLOSE = "window:close";
inline constexpr std::string_view DIALOG_OPEN = "dialog:open";
inline constexpr std::string_view DIALOG_SAVE = "dialog:save";
inline constexpr std::string_view DIALOG_MESSAGE = "dialog:message";
inline constexpr std::string_view OPENER_OPEN_URL = "opener:open-url";
inline constexpr std::string_view OPENER_REVEAL = "opener:reveal-item-in-dir";
}  // namespace op

struct SecuritySettings {
  // The page's policy; see content_security_policy().
  bool csp_configured = true;
  // The local-file scheme's own scope is narrowed by the host to catalogued
  // items and the thumbnail cache; this records the requested pattern.
  std::vector<std::string> asset_scope_allow = {"**"};
};

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string executable_name;
  std::string version;
  PackageInfo package;
  MainWindowConfig main_window;
  ViewerWindowConfig viewer_window;
  SecuritySettings security;
  std::string dev_url;        // development server, parsed at build
  std::string frontend_dist;  // "../dist", compiled into the asset table
  std::string bundle_icon;    // "icons/icon.ico"
  std::array<uint8_t, 16 * 16 * 4> window_icon_rgba{};
  PermissionGrant permissions;
  std::span<const AssetEntry> assets;
  std::span<const std::string_view> script_hashes;
};

// Assembles the context. Any thread; fails only when a compiled-in value does
// not parse (the version, the development address).
Result<AppContext> build_app_context();

// Runs build_app_context on its own thread with an 8 MiB stack and waits for it.
// Main thread, once per process. On failure it writes one line to stderr and
// ends the process (101 when the build fails).
AppContext build_app_context_on_thread();

// The content security policy of the served page: the app's own scripts and
// styles, media from the app, the asset scheme, data:, blob: and the map tile
// host; requests to the app and the asset scheme only; no plugins. `asset_origin` is the local-file origin
// ("tessiva://asset" natively, empty for the loopback host where /asset is same-origin); `tile_origin` is
// "https://tile.example.org" or empty.
std::string content_security_policy(std::string_view asset_origin, std::string_view tile_origin);

}  // namespace tessiva::config
