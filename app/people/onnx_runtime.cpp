// The ONNX Runtime C interface behind move-only owners. The library is opened
// with dlopen by absolute path and kept for the life of the process (sessions
// and the environment point into it); each OrtStatus becomes a Result at once.
#include "app/people/onnx_runtime.h"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "app/base/applog.h"
#include "app/engine/thread_split.h"
#include "app/platform/cores.h"

namespace tessiva::app {

namespace {

// A dlopen handle, closed on destruction unless kept for the process.
class SharedLibrary {
 public:
  // Opens `path` (absolute). Error: the loader's text.
  static Result<SharedLibrary> open(const std::string& path) {
    ::dlerror();
    // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails the
    // open instead of a later call. RTLD_LOCAL keeps its symbols out of the lookup of libraries
    // loaded afterwards; they are reached through symbol().
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      return Error::message(why ? why : "cannot load " + path);
    }
    return SharedLibrary(h);
  }
  // The moved-from object is left with a null handle, so one library is closed once.
  SharedLibrary(SharedLibrary&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() {
    if (handle_) ::dlclose(handle_);
  }

  // The symbol `name` typed as F. Error: the loader's text.
  template <class F>
  Result<F*> symbol(const char* name) const {
    ::dlerror();
    void* sym = ::dlsym(handle_, name);
    if (!sym) {
      const char* why = ::dlerror();
      return Error::message(why ? why : std::string("missing symbol ") + name);
    }
    // A void pointer from dlsym is converted to a function pointer; POSIX guarantees this works. F
    // must match the real signature, as nothing checks it.
    return reinterpret_cast<F*>(sym);
  }

  // Keeps the library loaded until the process ends.
  void keep() { handle_ = nullptr; }

 private:
  explicit SharedLibrary(void* h) : handle_(h) {}
  void* handle_;
};

// The process's runtime: written once inside the once-cell, read-only afterwards.
struct LoadedRuntime {
  // Non-null means the runtime is usable. A failed load leaves it null, which open_onnx_session
  // tests before it calls anything.
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  // Empty both before the load and after a successful one, so it cannot tell whether the runtime
  // is ready; `api` does.
  std::optional<std::string> error;
};

// The once-cell of the runtime load. Process-wide by nature: the library and its
// environment are shared by every engine and must be made exactly once.
LoadedRuntime& loaded() {
  static LoadedRuntime rt;
  return rt;
}
std::once_flag& load_once() {
  static std::once_flag once;
  return once;
}

// Dereferences without a test: valid only once load_runtime has set the pointer.
const OrtApi& api() { return *loaded().api; }

// Turns a status into a Result, releasing it.
Result<void> check(OrtStatus* status, std::string_view prefix) {
  // The runtime reports success as a null status, which needs no release.
  if (!status) return Ok();
  // The message belongs to the status, so it is copied before the status is released.
  std::string text = std::string(prefix) + api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return Error::message(std::move(text));
}

// The cause of a failed load, or none; fills `rt` on success.
std::optional<std::string> load_runtime(const std::filesystem::path& library, LoadedRuntime& rt) {
  const std::string text = library.string();
  // A bare file name would make dlopen search the system's library directories and perhaps load
  // another copy.
  if (!library.is_absolute()) return "the runtime library path is not absolute: " + text;
  // Telemetry is off before the library can start any of it.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  // Until keep() is called, each early return below unloads the library through this local owner.
  auto lib = SharedLibrary::open(text);
  if (!lib) return lib.error().text();
  using GetApiBase = const OrtApiBase*();
  auto get_base = lib->symbol<GetApiBase>("OrtGetApiBase");
  if (!get_base) return get_base.error().text();
  const OrtApiBase* base = (*get_base)();
  if (!base) return "OrtGetApiBase returned nothing";
  const char* version = base->GetVersionString();
  std::string v = version ? version : "";
  if (!runtime_version_supported(v)) {
    return "ONNX Runtime " + (v.empty() ? std::string("of unknown version") : v) + " is older than 1." +
           std::to_string(ONNX_RUNTIME_MIN_MINOR) + " or not a 1.x release";
  }
  // The library hands out a table of functions for the interface version asked for, and null when
  // it does not know that version. The version text is tested first because the base needs no such
  // table.
  const OrtApi* a = base->GetApi(ONNX_API_VERSION);
  if (!a) return "ONNX Runtime " + v + " does not offer C API version " + std::to_string(ONNX_API_VERSION);
  // Set before the first call that can fail: check() reads the error text through api(), which
  // looks in this same object.
  rt.api = a;
  OrtEnv* env = nullptr;
  if (auto ok = check(a->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "default", &env), "cannot create the environment: ");
      !ok) {
    // The table lies inside the library, which is unloaded on return, so the pointer must not
    // outlive this branch.
    rt.api = nullptr;
    return ok.error().text();
  }
  // Nothing is reported back from this machine.
  (void)check(a->DisableTelemetryEvents(env), "");
  OrtMemoryInfo* cpu = nullptr;
  if (auto ok = check(a->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu), "cannot describe memory: ");
      !ok) {
    // The environment is released while the library is still loaded; the return below unloads it.
    a->ReleaseEnv(env);
    rt.api = nullptr;
    return ok.error().text();
  }
  rt.env = env;
  rt.cpu = cpu;
  // Comes last, when nothing can fail any more. From here the pointers in `rt` stay valid until
  // the process ends.
  lib->keep();
  return std::nullopt;
}

struct TypeInfoRelease {
  void operator()(OrtTensorTypeAndShapeInfo* p) const { api().ReleaseTensorTypeAndShapeInfo(p); }
};
struct OptionsRelease {
  void operator()(OrtSessionOptions* p) const { api().ReleaseSessionOptions(p); }
};

std::string element_type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "type " + std::to_string(static_cast<int>(t));
  }
}

// The float data of `value`, or the reason it has none.
Result<std::span<const float>> float_data(OrtValue* value) {
  int is_tensor = 0;
  if (auto ok = check(api().IsTensor(value, &is_tensor), ""); !ok) return ok.error();
  if (!is_tensor) return Error::message("the output is not a tensor");
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto ok = check(api().GetTensorTypeAndShape(value, &raw_info), ""); !ok) return ok.error();
  // Owned from here on, so the returns below release the shape description.
  std::unique_ptr<OrtTensorTypeAndShapeInfo, TypeInfoRelease> info(raw_info);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto ok = check(api().GetTensorElementType(info.get(), &type), ""); !ok) return ok.error();
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return Error::message("the tensor holds " + element_type_name(type) + ", not float");
  }
  const OrtMemoryInfo* mem = nullptr;
  if (auto ok = check(api().GetTensorMemoryInfo(value, &mem), ""); !ok) return ok.error();
  // The query returns no status, so the variable starts with a defined value.
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  api().MemoryInfoGetDeviceType(mem, &device);
  // The caller reads the floats through a plain pointer, which is possible only for processor
  // memory.
  if (device != OrtMemoryInfoDeviceType_CPU) return Error::message("the tensor is not in processor memory");
  size_t rank = 0;
  if (auto ok = check(api().GetDimensionsCount(info.get(), &rank), ""); !ok) return ok.error();
  std::vector<int64_t> dims(rank);
  if (auto ok = check(api().GetDimensions(info.get(), dims.data(), rank), ""); !ok) return ok.error();
  size_t count = 1;
  // The element count is the product of the dimensions: 1 × 6400 × 10 gives 64000. No dimensions
  // (a scalar) gives 1. A zero or negative dimension gives 0, and the count stays 0 through the
  // remaining ones.
  for (int64_t d : dims) count = d < 0 ? 0 : count * static_cast<size_t>(d);
  void* data = nullptr;
  if (auto ok = check(api().GetTensorMutableData(value, &data), ""); !ok) return ok.error();
  if (!data) count = 0;
  // The span points into the tensor's own buffer and does not keep it alive.
  return std::span<const float>(static_cast<const float*>(data), count);
}

}  // namespace

// ---- Loading

bool runtime_version_supported(std::string_view version) {
  // The dot is part of the comparison, so "10.2" is refused, and "1." is too short to hold a minor
  // number.
  if (version.size() < 3 || version.substr(0, 2) != "1.") return false;
  int minor = 0;
  size_t i = 2;
  size_t digits = 0;
  // At most six digits are read, so `minor` cannot overflow. A seventh digit stops the loop and is
  // refused below because it is not a dot. "1.30.0" gives 30, and "1.9.0" gives 9, which is below
  // 24 although it would sort after it as text.
  for (; i < version.size() && version[i] >= '0' && version[i] <= '9' && digits < 6; ++i, ++digits) {
    minor = minor * 10 + (version[i] - '0');
  }
  if (digits == 0) return false;
  // The minor number must end the text or be followed by a dot: "1.24" passes, "1.24rc" does not.
  if (i < version.size() && version[i] != '.') return false;
  return minor >= ONNX_RUNTIME_MIN_MINOR;
}

unsigned onnx_thread_count(unsigned logical_processors) {
  const unsigned share = thread_split(logical_processors).onnx;
  return share < ONNX_MAX_THREADS ? share : ONNX_MAX_THREADS;
}

Result<void> init_face_runtime(const std::filesystem::path& library) {
  // A failed load is stored and the lambda still returns normally, so the flag counts as done and
  // no later call tries again.
  std::call_once(load_once(), [&] {
    applog::append_line("onnx: loading runtime " + library.string());
    LoadedRuntime& rt = loaded();
    if (auto cause = load_runtime(library, rt)) {
      rt.error = "failed to load the face engine runtime: " + *cause;
      applog::append_line("onnx: runtime FAILED");
    } else {
      applog::append_line("onnx: runtime loaded");
    }
  });
  // Read without a lock: call_once returns only after the load has finished, and nothing writes
  // the object afterwards.
  if (const auto& e = loaded().error) return Error::message(*e);
  return Ok();
}

// ---- Sessions

void OrtSessionRelease::operator()(OrtSession* s) const {
  if (s) api().ReleaseSession(s);
}
void OrtValueRelease::operator()(OrtValue* v) const {
  if (v) api().ReleaseValue(v);
}

Result<OnnxSession> open_onnx_session(const std::filesystem::path& model) {
  const std::string shown = model.string();
  applog::append_line("onnx: opening session " + shown);
  // Must precede the first api() call, which would dereference null when the load failed or was
  // never asked for.
  if (!loaded().api) return Error::message("face session builder failed: the runtime is not loaded");
  const unsigned threads = onnx_thread_count(platform::usable_cores());

  OrtSessionOptions* raw_options = nullptr;
  if (auto ok = check(api().CreateSessionOptions(&raw_options), "face session builder failed: "); !ok) {
    return ok.error();
  }
  std::unique_ptr<OrtSessionOptions, OptionsRelease> options(raw_options);
  if (auto ok = check(api().SetIntraOpNumThreads(options.get(), static_cast<int>(threads)),
                      "face session thread config failed: ");
      !ok) {
    return ok.error();
  }
  std::error_code ec;
  // The error_code form does not throw. A path that cannot be examined, for example for lack of
  // permission, also counts as missing.
  if (!std::filesystem::exists(model, ec)) {
    return Error::message("failed to open face model " + shown + ": File at `" + shown + "` does not exist");
  }
  OrtSession* raw_session = nullptr;
  if (auto ok = check(api().CreateSession(loaded().env, shown.c_str(), options.get(), &raw_session),
                      "failed to open face model " + shown + ": ");
      !ok) {
    return ok.error();
  }
  // Takes ownership before the queries below, so a failure there closes the session.
  OrtSessionPtr session(raw_session);

  // The output names are read once; every run asks for all of them.
  size_t count = 0;
  if (auto ok = check(api().SessionGetOutputCount(session.get(), &count), "failed to open face model " + shown + ": ");
      !ok) {
    return ok.error();
  }
  // The runtime's shared default allocator: it is borrowed and not released here.
  OrtAllocator* alloc = nullptr;
  if (auto ok = check(api().GetAllocatorWithDefaultOptions(&alloc), "failed to open face model " + shown + ": "); !ok) {
    return ok.error();
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto ok = check(api().SessionGetOutputName(session.get(), i, alloc, &name),
                        "failed to open face model " + shown + ": ");
        !ok) {
      return ok.error();
    }
    // The name is in memory from the runtime's allocator, so it is copied before being handed
    // back.
    names.emplace_back(name);
    (void)check(api().AllocatorFree(alloc, name), "");
  }
  applog::append_line("onnx: session open");
  return OnnxSession(std::move(session), std::move(names));
}

Result<SessionOutputs> OnnxSession::run(const char* input_name, std::span<const int64_t> shape, std::span<float> data,
                                        const RunTexts& texts) {
  OrtValue* raw_input = nullptr;
  // The tensor borrows `data` without copying, so the buffer must stay alive and unchanged until
  // the run ends. A shape of 1 × 3 × 640 × 640 needs 1,228,800 floats, or 4,915,200 bytes.
  if (auto ok =
          check(api().CreateTensorWithDataAsOrtValue(loaded().cpu, data.data(), data.size_bytes(), shape.data(),
                                                     shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_input),
                texts.tensor_failed);
      !ok) {
    return ok.error();
  }
  OrtValuePtr input(raw_input);
  // These pointers refer to the strings in output_names_, which must not change during the run.
  std::vector<const char*> names;
  names.reserve(output_names_.size());
  for (const auto& n : output_names_) names.push_back(n.c_str());
  // A null entry asks the runtime to allocate that output itself.
  std::vector<OrtValue*> raw_outputs(names.size(), nullptr);
  const OrtValue* inputs[] = {input.get()};
  const char* input_names[] = {input_name};
  OrtStatus* status =
      api().Run(session_.get(), nullptr, input_names, inputs, 1, names.data(), names.size(), raw_outputs.data());
  SessionOutputs out;
  out.names = output_names_;
  // The outputs get their owners before the status is examined, so those already made are released
  // when the run fails.
  for (OrtValue* v : raw_outputs) out.values.emplace_back(v);
  if (auto ok = check(status, texts.run_failed); !ok) return ok.error();
  return out;
}

Result<std::span<const float>> session_output_f32(const SessionOutputs& outputs, std::string_view name) {
  // Names and values are matched by position; the first output with the name is used.
  for (size_t i = 0; i < outputs.names.size() && i < outputs.values.size(); ++i) {
    if (outputs.names[i] != name) continue;
    auto data = float_data(outputs.values[i].get());
    if (!data) {
      return Error::message("face detector: output `" + std::string(name) +
                            "` extraction failed: " + data.error().text());
    }
    return *data;
  }
  return Error::message("face detector: missing output `" + std::string(name) + "`");
}

}  // namespace tessiva::app
