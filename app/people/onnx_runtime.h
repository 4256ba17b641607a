// ONNX Runtime for the people engine: the shared library is loaded at run time
// (once per process, by absolute path, telemetry off), sessions are opened with
// the application's fixed settings, and runs take one named float tensor in and
// hand every output back. Model-specific pre- and post-processing belongs to
// the face and region engines; the runtime's C headers stay in the .cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// Opaque runtime handles; their owners release them through the runtime.
struct OrtSession;
struct OrtValue;

namespace tessiva::app {

// The most intra-op threads any session uses.
inline constexpr unsigned ONNX_MAX_THREADS = 4;
// The oldest runtime accepted (1.MIN_MINOR) and the C interface version asked for.
inline constexpr int ONNX_RUNTIME_MIN_MINOR = 24;
inline constexpr uint32_t ONNX_API_VERSION = 24;

// ---- Loading the runtime (once per process)

// Loads the runtime library at `library` unless it is loaded already, then
// reports the outcome. The load runs once per process whichever engine asks
// first; concurrent first callers wait for it; a failure is remembered and
// returned by every later call without another attempt. Only an absolute path
// is loaded, and ORT_DISABLE_TELEMETRY=1 is set before. Blocking; any thread.
// Error: "failed to load the face engine runtime: " + cause.
// Log: "onnx: loading runtime <path>", then "onnx: runtime loaded" or
// "onnx: runtime FAILED" (application log).
Result<void> init_face_runtime(const std::filesystem::path& library);

// True when `version` ("1.30.0") names a 1.x runtime at least 1.MIN_MINOR. Pure.
bool runtime_version_supported(std::string_view version);

// The ONNX share of the machine's cores (thread_split), at most
// ONNX_MAX_THREADS; 1 when the count is unknown (0). Pure.
unsigned onnx_thread_count(unsigned logical_processors);

// ---- Sessions and runs

struct OrtSessionRelease {
  void operator()(OrtSession* s) const;
};
struct OrtValueRelease {
  void operator()(OrtValue* v) const;
};
using OrtSessionPtr = std::unique_ptr<OrtSession, OrtSessionRelease>;
using OrtValuePtr = std::unique_ptr<OrtValue, OrtValueRelease>;

// Every output of one run, by name, in the model's output order. Move-only.
struct SessionOutputs {
  std::vector<std::string> names;
  std::vector<OrtValuePtr> values;
};

// The texts a caller puts before the runtime's cause when a run fails:
// e.g. "face detector input tensor: " and "face detector inference failed: ".
struct RunTexts {
  std::string_view tensor_failed;
  std::string_view run_failed;
};

// One inference session over one model file. Move-only; used by one thread at a
// time (its engine is moved into the task that runs it).
class OnnxSession {
 public:
  // Runs the model with one float input `input_name` of `shape` over `data`
  // (the tensor reads `data` in place) and returns all outputs. Blocking.
  // Errors: texts.tensor_failed / texts.run_failed + the runtime's text.
  Result<SessionOutputs> run(const char* input_name, std::span<const int64_t> shape, std::span<float> data,
                             const RunTexts& texts);

  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  friend Result<OnnxSession> open_onnx_session(const std::filesystem::path& model);
  OnnxSession(OrtSessionPtr session, std::vector<std::string> outputs)
      : session_(std::move(session)), output_names_(std::move(outputs)) {}

  OrtSessionPtr session_;
  std::vector<std::string> output_names_;
};

// Opens a session over `model` with onnx_thread_count() intra-op threads and the
// runtime's defaults otherwise. The runtime must be loaded (init_face_runtime).
// Blocking; any thread. Log: "onnx: opening session <path>", "onnx: session open".
// Errors: "face session builder failed: " + cause, "face session thread config
// failed: " + cause, "failed to open face model <path>: File at `<path>` does not
// exist" (checked before the runtime sees the path), "failed to open face model
// <path>: " + cause.
Result<OnnxSession> open_onnx_session(const std::filesystem::path& model);

// The output `name` of a run as a flat read-only list of floats in the tensor's
// own order (the view lives as long as `outputs`). Errors: "face detector: missing
// output `<name>`", "face detector: output `<name>` extraction failed: " + cause
// (not a float tensor, or not in processor memory).
Result<std::span<const float>> session_output_f32(const SessionOutputs& outputs, std::string_view name);

}  // namespace tessiva::app
