// Where the application keeps its data and finds its companion programs on
// Linux: the data root under XDG_DATA_HOME, the resource folder beside the
// executable, and the tool lookups with their PATH fallbacks.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace tessiva::platform {

inline constexpr const char* APP_IDENTIFIER = "com.quarrow.trovenix";
inline constexpr const char* DATA_ROOT_NAME = "Trovenix";

// ${XDG_DATA_HOME:-$HOME/.local/share}/com.quarrow.trovenix/Trovenix. Fails when
// neither variable gives an absolute folder. Any thread.
Result<std::filesystem::path> data_root();

// The folder of the running executable (/proc/self/exe); empty when unknown.
std::filesystem::path resource_dir();

// True when `p` names an existing regular file (a directory does not count).
bool is_regular_file(const std::filesystem::path& p);

// `rel` under the resource folder when that file exists, else `fallback_name`
// found on PATH, else `fallback_name` itself (noticed when first run).
std::filesystem::path resolve_tool(const std::filesystem::path& rel, const std::string& fallback_name);

// The companion files start-up resolves, in the order it resolves them.
struct ToolPaths {
  std::filesystem::path ffmpeg;
  std::filesystem::path whisper_cli;
  std::filesystem::path whisper_model;
  std::filesystem::path llama_server;
  std::filesystem::path models_dir;
  std::filesystem::path onnxruntime;
};
// ffmpeg only; start-up resolves it first because the GPS back-fill needs it.
std::filesystem::path resolve_ffmpeg();
// The rest: whisper-cli, the speech model (data root's whisper/ggml-base.bin),
// llama-server, the model folder (TESSIVA_DEV_MODELS when it holds embed-v1.bin,
// else the data root's models folder) and libonnxruntime.so.1.
ToolPaths resolve_tool_paths(const std::filesystem::path& data_root, std::filesystem::path ffmpeg);

}  // namespace tessiva::platform
