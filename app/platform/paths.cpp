// Data root, resource folder and tool path resolution.
#include "app/platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tessiva::platform {

namespace {

// Works out where data lives and which companion files to use, from environment variables, the
// executable's folder and checks on the file system. Tool lookups go through resolve_tool, which
// prefers a copy beside the executable, then searches PATH here, then settles for the bare name.
// Nothing is created or started, and a returned path is not proof that the file exists.
std::filesystem::path find_on_path(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  if (!path_env) return {};
  std::string_view rest(path_env);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // Empty entries, as in "/usr/bin::/bin", are skipped; by shell convention they would mean the
    // current folder.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // The execute check alone would accept a folder, since folders carry that permission too.
    if (platform::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> data_root() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset and HOME is tried; otherwise the data would move with
  // the working folder.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !std::filesystem::path(home).is_absolute()) {
      return Error::message("cannot resolve the local data folder: neither XDG_DATA_HOME nor HOME is set");
    }
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / APP_IDENTIFIER / DATA_ROOT_NAME;
}

std::filesystem::path resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty result means unknown, and callers test for it before joining a name to it.
  if (ec) return {};
  return exe.parent_path();
}

bool is_regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  return std::filesystem::is_regular_file(p, ec);
}

std::filesystem::path resolve_tool(const std::filesystem::path& rel, const std::string& fallback_name) {
  const auto res = resource_dir();
  // Joining to an empty folder would give a relative path and match a file in the working folder,
  // hence the first test.
  if (!res.empty() && platform::is_regular_file(res / rel)) return res / rel;
  if (auto found = find_on_path(fallback_name); !found.empty()) return found;
  return fallback_name;
}

std::filesystem::path resolve_ffmpeg() { return resolve_tool("ffmpeg", "ffmpeg"); }

ToolPaths resolve_tool_paths(const std::filesystem::path& data_root, std::filesystem::path ffmpeg) {
  ToolPaths t;
  t.ffmpeg = std::move(ffmpeg);
  t.whisper_cli = resolve_tool(std::filesystem::path("whisper") / "whisper-cli", "whisper-cli");
  // Set without a look at the disk, so the model may be absent.
  t.whisper_model = data_root / "whisper" / "ggml-base.bin";
  t.llama_server = resolve_tool(std::filesystem::path("engine") / "llama-server", "llama-server");
  // A developer's model folder wins when it holds the embedding model.
  const char* dev_models = std::getenv("TESSIVA_DEV_MODELS");
  // The variable counts only if the model file is really there; a stale or mistyped folder falls
  // back to the data root.
  if (dev_models && *dev_models && platform::is_regular_file(std::filesystem::path(dev_models) / "embed-v1.bin")) {
    t.models_dir = dev_models;
  } else {
    t.models_dir = data_root / "models";
  }
  const auto res = resource_dir();
  if (!res.empty() && platform::is_regular_file(res / "libonnxruntime.so.1")) {
    t.onnxruntime = res / "libonnxruntime.so.1";
  } else {
#ifdef TESSIVA_ORT_LIBRARY
    // A path fixed at build time is used when one was defined, and it is not checked here.
    t.onnxruntime = TESSIVA_ORT_LIBRARY;
#else
    t.onnxruntime = "libonnxruntime.so.1";
#endif
  }
  return t;
}

}  // namespace tessiva::platform
