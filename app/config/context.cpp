// Assembly of the application context and the page's permission grant.
#include "app/config/context.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace tessiva::config {

namespace {

constexpr std::string_view DEV_URL = "http://localhost:1420/";
constexpr std::string_view FRONTEND_DIST = "../dist";
constexpr std::string_view BUNDLE_ICON = "icons/icon.ico";

// The framework's default set: read-only queries, events, and the building
// blocks of menus and tray icons. Everything else is granted one by one.
// clang-format off
constexpr std::string_view DEFAULT_SET[] = {
    "app:version", "app:name", "app:framework-version", "app:identifier", "app:bundle-type",
    "app:supports-multiple-windows", "app:register-listener", "app:remove-listener",
    "event:listen", "event:unlisten", "event:emit", "event:emit-to",
    "image:new", "image:from-bytes", "image:from-path", "image:rgba", "image:size",
    "menu:new", "menu:default", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove-at",
    "menu:items", "menu:get", "menu:popup", "menu:text", "menu:set-text", "menu:is-enabled", "menu:set-enabled",
    "menu:is-checked", "menu:set-checked", "menu:set-accelerator", "menu:set-icon", "menu:set-as-app-menu",
    "menu:set-as-window-menu", "menu:set-as-help-menu-for-nsapp", "menu:set-as-windows-menu-for-nsapp",
    "path:resolve-directory", "path:resolve", "path:normalize", "path:join", "path:dirname", "path:extname",
    "path:basename", "path:is-absolute",
    "resources:close",
    "tray:new", "tray:get-by-id", "tray:remove-by-id", "tray:set-icon", "tray:set-icon-as-template", "tray:set-menu",
    "tray:set-tooltip", "tray:set-title", "tray:set-visible", "tray:set-temp-dir-path",
    "tray:set-show-menu-on-left-click",
    "webview:get-all-webviews", "webview:webview-position", "webview:webview-size", "webview:internal-toggle-devtools",
    "window:get-all-windows", "window:scale-factor", "window:inner-position", "window:outer-position",
    "window:inner-size", "window:outer-size", "window:is-fullscreen", "window:is-minimized", "window:is-maximized",
    "window:is-focused", "window:is-decorated", "window:is-resizable", "window:is-maximizable",
    "window:is-minimizable", "window:is-closable", "window:is-visible", "window:is-enabled", "window:title",
    "window:current-monitor", "window:primary-monitor", "window:monitor-from-point", "window:available-monitors",
    "window:cursor-position", "window:theme", "window:is-always-on-top", "window:activity-name",
    "window:scene-identifier", "window:internal-toggle-maximize",
};
// clang-format on

constexpr std::string_view INDIVIDUAL[] = {
    op::WINDOW_CREATE,
    op::WINDOW_FOCUS,
    op::WINDOW_SHOW,
    op::WINDOW_CLOSE,
    op::DIALOG_OPEN,
    op::DIALOG_SAVE,
    op::DIALOG_MESSAGE,
    op::OPENER_OPEN_URL,
    op::OPENER_REVEAL,
    // granted again individually; one entry is enough to admit them
    op::EVENT_LISTEN,
    op::EVENT_EMIT,
    op::EVENT_EMIT_TO,
};

// The window labels the page grant covers; resolve() copies them into the grant.
constexpr std::string_view WINDOWS[] = {MAIN_WINDOW, VIEWER_WINDOW};
// Prefix patterns for glob_admits(), where the "*" at the end stands for at least one more
// character.
constexpr std::string_view OPENER_SCOPE[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// A 16×16 icon: an accent-coloured rounded square with a lighter frame.
std::array<uint8_t, 16 * 16 * 4> make_window_icon() {
  // Four bytes per pixel in RGBA order, row by row. Everything starts at zero, so a pixel that is
  // skipped stays fully transparent.
  std::array<uint8_t, 16 * 16 * 4> px{};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      bool edge = x == 0 || y == 0 || x == 15 || y == 15;
      // Pixel (3, 2) starts at byte (2 * 16 + 3) * 4 = 140.
      uint8_t* p = &px[static_cast<size_t>((y * 16 + x) * 4)];
      if (corner) continue;  // transparent
      p[0] = edge ? 0xf2 : 0xd9;
      p[1] = edge ? 0xa9 : 0x7a;
      p[2] = edge ? 0x6b : 0x2e;
      p[3] = 0xff;
    }
  }
  return px;
}

// Accepts "scheme://host[:port]/path" with an http(s) scheme and a host.
bool parses_as_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  auto rest = url.substr(sep + 3);
  // The colon is among the stops, so a port with no host in front of it leaves an empty host and
  // is refused.
  auto host = rest.substr(0, rest.find_first_of("/:?#"));
  return !host.empty();
}

// Only a "*" in last place is a wildcard; anywhere else it is compared literally. The text must be
// longer than the prefix, so "mailto:*" admits "mailto:a" but not a bare "mailto:". Letter case
// counts.
bool glob_admits(std::string_view pattern, std::string_view text) {
  if (!pattern.empty() && pattern.back() == '*') {
    auto prefix = pattern.substr(0, pattern.size() - 1);
    return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix;
  }
  return pattern == text;
}

}  // namespace

// Accepts exactly three dot-separated numbers. A pre-release or build suffix, as in "1.2.3-beta",
// is an error.
Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t start = pos;
    uint64_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      n = n * 10 + static_cast<uint64_t>(text[pos] - '0');
      // Checked after every digit, so n is at most UINT32_MAX before the next multiplication and
      // cannot overflow 64 bits. 4294967295 passes and 4294967296 is refused.
      if (n > UINT32_MAX) return Error::message("version number too large: " + std::string(text));
      ++pos;
    }
    // No digit was consumed, as with the middle number of "1..2" or an empty text.
    if (pos == start) return Error::message("not a version: " + std::string(text));
    // A single "0" is a valid number, while "01" is not.
    if (pos - start > 1 && text[start] == '0') return Error::message("leading zero in version: " + std::string(text));
    *parts[i] = static_cast<uint32_t>(n);
    // A dot must follow the first two numbers only; whatever comes after the third is caught by
    // the check below the loop.
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') return Error::message("not a version: " + std::string(text));
      ++pos;
    }
  }
  if (pos != text.size()) return Error::message("not a version: " + std::string(text));
  return v;
}

PermissionGrant PermissionGrant::resolve() {
  PermissionGrant g;
  g.windows_.assign(std::begin(WINDOWS), std::end(WINDOWS));
  // Adds an operation for both windows unless it is already listed. Names that occur in both
  // tables therefore get one entry, which allows() relies on when it stops at the first match.
  auto add = [&](std::string_view name) {
    for (auto& e : g.allowed_)
      if (e.operation == name) return;
    g.allowed_.push_back({name, {MAIN_WINDOW, VIEWER_WINDOW}});
  };
  for (auto name : DEFAULT_SET) add(name);
  for (auto name : INDIVIDUAL) add(name);
  g.opener_scope_.assign(std::begin(OPENER_SCOPE), std::end(OPENER_SCOPE));
  return g;
}

// Denies by default: the origin must be local, the operation must be listed under exactly this
// name, and its entry must include the window.
bool PermissionGrant::allows(std::string_view window, bool local_origin, std::string_view operation) const {
  if (!local_origin) return false;
  for (auto& e : allowed_) {
    if (e.operation != operation) continue;
    for (auto w : e.windows)
      if (w == window) return true;
    // Names are unique in the list, so no later entry could still admit this window.
    return false;
  }
  return false;
}

// One matching pattern is enough; an address that matches none is refused.
bool PermissionGrant::opener_admits(std::string_view url) const {
  for (auto pattern : opener_scope_)
    if (glob_admits(pattern, url)) return true;
  return false;
}

// Puts the context together from compile-time constants and the embedded tables. A development
// address or version that does not parse ends the work with an error, so a caller never receives a
// half-filled context.
Result<AppContext> build_app_context() {
  AppContext c;
  c.identifier = std::string(APP_IDENTIFIER);
  c.product_name = std::string(PRODUCT_NAME);
  c.executable_name = std::string(EXECUTABLE_NAME);
  c.version = std::string(APP_VERSION);
  if (!parses_as_url(DEV_URL)) return Error::message("development address does not parse: " + std::string(DEV_URL));
  c.dev_url = std::string(DEV_URL);
  c.frontend_dist = std::string(FRONTEND_DIST);
  c.bundle_icon = std::string(BUNDLE_ICON);
  auto version = parse_semver(APP_VERSION);
  if (!version) return version.error();
  // Uses the parsed version, so this has to come after the check above; dereferencing a failed
  // result would not be valid.
  c.package = PackageInfo{c.product_name, *version, std::string(PACKAGE_NAME)};
  c.permissions = PermissionGrant::resolve();
  c.assets = embedded_assets();
  c.script_hashes = script_hashes();
  c.window_icon_rgba = make_window_icon();
  return c;
}

namespace {

// Carries the outcome from the building thread to the one that waits for it. A missing context
// means failure, and failure then holds the reason.
struct BuildSlot {
  std::optional<AppContext> context;
  std::string failure;
};

// Thread entry point. Exceptions are turned into text here because one that escaped would
// terminate the process before the waiting thread could report the reason.
void* build_thread_main(void* arg) {
  auto* slot = static_cast<BuildSlot*>(arg);
  try {
    auto r = build_app_context();
    if (r)
      slot->context = std::move(*r);
    else
      slot->failure = r.error().text();
  } catch (const std::exception& e) {
    slot->failure = e.what();
  } catch (...) {
    slot->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

// Runs the build on a thread whose stack size is set explicitly, and blocks until it is done. It
// returns only on success; both failure paths print a message and end the process.
AppContext build_app_context_on_thread() {
  BuildSlot slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  // pthread functions return the error code and do not set errno, which is why rc is what goes to
  // strerror below. The slot lives on this stack frame and stays valid because the thread is
  // joined before the function returns.
  int rc = pthread_create(&thread, &attr, build_thread_main, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    // _Exit runs no exit handlers or static destructors and need not flush streams, so the message
    // is flushed by hand first.
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Has to come before the join, after which the thread handle is no longer valid.
  pthread_setname_np(thread, "app-context");
  // Once the join returns, the thread's writes to the slot are visible here, so no lock is needed.
  pthread_join(thread, nullptr);
  if (!slot.context) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n", slot.failure.c_str());
    std::fflush(stderr);
    // A failed build has its own exit code, distinct in the source from the plain 1 used when the
    // thread cannot start.
    std::_Exit(CONTEXT_FAILURE_EXIT_CODE);
  }
  return std::move(*slot.context);
}

// Builds the policy text. Either origin may be empty and then adds nothing; otherwise it is
// inserted as given, so it must already be a single clean source such as url_origin() returns.
std::string content_security_policy(std::string_view asset_origin, std::string_view tile_origin) {
  std::string media = "'self' data: blob:";
  if (!asset_origin.empty()) media += " " + std::string(asset_origin);
  if (!tile_origin.empty()) media += " " + std::string(tile_origin);
  // The tile origin is left out here, so the page may show tiles as images but cannot fetch from
  // that host in script. The asset origin is allowed for both.
  std::string connect = "'self'";
  if (!asset_origin.empty()) connect += " " + std::string(asset_origin);
  // default-src covers the resource types that are not named. base-uri, frame-ancestors and
  // form-action do not fall back to it, so they have to be spelled out.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + media + "; media-src " +
         media + "; connect-src " + connect +
         "; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
         "frame-ancestors 'none'; form-action 'none'";
}

}  // namespace tessiva::config
