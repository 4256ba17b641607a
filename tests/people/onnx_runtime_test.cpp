// Loading ONNX Runtime once per process (remembered failure, absolute path,
// telemetry off, no network, nothing under the home folder), opening sessions
// and reading outputs, with the real runtime library and generated models.
#include "app/people/onnx_runtime.h"

#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <vips/vips.h>

#include <cstddef>
#include <thread>

#include "app/people/faces.h"
#include "app/people/regions.h"
#include "support/people.h"

namespace tessiva::testing {
namespace {

namespace fs = std::filesystem;
using app::FaceEngine;
using app::RegionEngine;

// These tests drive the runtime loader, session opening and output reading against the real
// library and small generated models. The session tests run in the test process itself and share
// its one runtime load. The load tests run in two roles: the parent finds this variable unset and
// starts the same binary again, filtered to the same test, and the child finds a mode here and
// does the real loading. A child's failed checks reach the parent only through its exit code and
// captured output.
constexpr const char* CHILD_ENV = "TESSIVA_ONNX_CHILD";

// The mode this process was started in by run_in_child, or "" in the parent.
std::string child_mode() {
  // getenv gives null for an unset variable, and a std::string must not be built from null. Unset
  // and empty therefore both mean the parent role.
  const char* m = std::getenv(CHILD_ENV);
  return m ? m : "";
}

// Runs the current test again in a fresh process (the runtime is loaded once per
// process, so each load outcome needs its own) with CHILD_ENV=mode and `env`.
void run_in_child(const std::string& mode, std::vector<std::string> env = {}) {
  // GoogleTest has a current test only while one is running, so this helper has to be called from
  // a test body. Suite and name together, such as "OnnxRuntimeLoad.ConcurrentFirstUsersLoadOnce",
  // select just the calling test in the child.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // The mode must not be empty: the child would then take itself for a parent and start another
  // child, without end.
  env.push_back(std::string(CHILD_ENV) + "=" + mode);
  platform::ChildOptions opts;
  opts.extra_env = env;
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  opts.time_limit = std::chrono::seconds(120);
  // The link leads to the running binary whatever the working directory or argv[0] is.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto r = platform::run_child(self, {"--gtest_filter=" + filter}, opts);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // How the child ended is checked apart from its exit code, so that a death by signal is reported
  // with the signal number. GoogleTest exits with 0 only when no check failed, which is how the
  // child's own assertions count here.
  EXPECT_EQ(r->end, platform::ChildEnd::Exited) << "signal " << r->term_signal << "\n" << r->out << r->err;
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
}

// The parts compare as numbers, not text: "1.3.0" is refused although "3" sorts after "24", and
// "1.240.1" is accepted. "10.30.0" shows that a leading "1" is not enough, and "1.24-rc" that the
// minor part must be digits only.
TEST(OnnxRuntimeVersion, AcceptsOneDotTwentyFourAndLaterOneDotX) {
  struct Case {
    const char* version;
    bool ok;
  } cases[] = {
      {"1.30.0", true}, {"1.24", true},     {"1.24.0", true}, {"1.240.1", true}, {"1.23.2", false}, {"1.3.0", false},
      {"2.0.0", false}, {"10.30.0", false}, {"", false},      {"1.", false},     {"1.x", false},    {"1.24-rc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(app::runtime_version_supported(c.version), c.ok);
  }
}

// A count of 0 stands for an unknown number of cores and still yields one thread. The share
// reaches 2 by 12 cores and 4 by 24, and 96 cores get no more than 24 do.
TEST(OnnxRuntimeThreads, TheSessionsShareOfTheCoresAndOneWhenUnknown) {
  // The ONNX column of the engine's thread split, at most four.
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 1}, {8, 1}, {12, 2}, {16, 2}, {24, 4}, {96, 4}};
  for (auto [cpus, want] : cases) EXPECT_EQ(app::onnx_thread_count(cpus), want) << cpus;
}

class OnnxSessionTest : public OnnxTest {
 protected:
  // This runs before each test, so every call after the first in a process relies on the
  // remembered success. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    OnnxTest::SetUp();
    ASSERT_TRUE(app::init_face_runtime(onnx_runtime_library()).ok());
  }
};

TEST_F(OnnxSessionTest, MissingModelIsReportedWithItsPathBeforeTheRuntimeSeesIt) {
  const fs::path model = models_dir() / "face-detect-v1.onnx";
  auto s = app::open_onnx_session(model);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "failed to open face model " + model.string() + ": File at `" + model.string() + "` does not exist");
  // The opening line is logged even though the file is absent, while the "session open" line is
  // kept for success.
  EXPECT_EQ(log_lines("onnx: opening session "), std::vector<std::string>{"onnx: opening session " + model.string()});
  EXPECT_TRUE(log_lines("onnx: session open").empty());
}

TEST_F(OnnxSessionTest, CorruptModelGivesTheRuntimesCause) {
  fs::create_directories(models_dir());
  const fs::path model = models_dir() / "face-detect-v1.onnx";
  // The file exists, so the failure comes from parsing it and not from the check for a missing
  // file. The cause is the runtime's own wording, so only the prefix and a non-empty rest are
  // checked.
  write_file(model, "this is not a model\n");
  auto s = app::open_onnx_session(model);
  ASSERT_FALSE(s.ok());
  const std::string prefix = "failed to open face model " + model.string() + ": ";
  ASSERT_EQ(s.error().text().rfind(prefix, 0), 0u) << s.error().text();
  EXPECT_GT(s.error().text().size(), prefix.size());
}

TEST_F(OnnxSessionTest, OutputsAreReadByNameAsFlatFloatLists) {
  install("face_detect_cells", "face-detect-v1.onnx");
  auto s = app::open_onnx_session(models_dir() / "face-detect-v1.onnx");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(log_lines("onnx: session open").size(), 1u);
  // The number of values must equal the product of the shape, here 1 * 3 * 640 * 640 = 1,228,800.
  std::vector<float> input(3 * 640 * 640, 0.0f);
  const int64_t shape[] = {1, 3, 640, 640};
  auto out = s->run("input", shape, input, {"t: ", "r: "});
  ASSERT_TRUE(out.ok()) << out.error().text();

  auto cls = app::session_output_f32(*out, "cls_8");
  ASSERT_TRUE(cls.ok()) << cls.error().text();
  // At stride 8 the 640-pixel side gives 640 / 8 = 80 cells, with one score per cell. At stride 32
  // it gives 20 cells a side, and ten key point values per cell make 4,000.
  EXPECT_EQ(cls->size(), 80u * 80u);
  auto kps = app::session_output_f32(*out, "kps_32");
  ASSERT_TRUE(kps.ok());
  EXPECT_EQ(kps->size(), 20u * 20u * 10u);
  EXPECT_FLOAT_EQ((*kps)[0], -4.0f);  // red 0 reads (0 - 128) / 32

  auto missing = app::session_output_f32(*out, "fc1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "face detector: missing output `fc1`");
}

TEST_F(OnnxSessionTest, IntegerOutputIsAnExtractionFailureNotAMissingOne) {
  install("face_detect_intcls", "face-detect-v1.onnx");
  auto s = app::open_onnx_session(models_dir() / "face-detect-v1.onnx");
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::vector<float> input(3 * 640 * 640, 0.0f);
  const int64_t shape[] = {1, 3, 640, 640};
  // The run itself succeeds with an integer output. The element type matters only when the output
  // is read as floats, so the error appears there and names both types.
  auto out = s->run("input", shape, input, {"t: ", "r: "});
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto cls = app::session_output_f32(*out, "cls_8");
  ASSERT_FALSE(cls.ok());
  EXPECT_EQ(cls.error().text(), "face detector: output `cls_8` extraction failed: the tensor holds int64, not float");
}

TEST_F(OnnxSessionTest, RunFailuresCarryTheCallersTexts) {
  install("face_embed_fail", "face-embed-v1.onnx");
  auto s = app::open_onnx_session(models_dir() / "face-embed-v1.onnx");
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::vector<float> input(3 * 112 * 112, 1.0f);
  const int64_t shape[] = {1, 3, 112, 112};
  // The last argument holds two prefixes: the first for a failure to build the input tensor, the
  // second for a failure of the run. This input fits its shape, so the second one applies.
  auto out = s->run("data", shape, input, {"embedder tensor: ", "embedder run: "});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text().rfind("embedder run: ", 0), 0u) << out.error().text();

  // The shape asks for 1 * 3 * 112 * 113 = 37,968 values and the data holds 37,632, so the call
  // fails before the model runs and carries the tensor prefix.
  const int64_t wrong[] = {1, 3, 112, 113};  // more elements than the data holds
  auto bad = s->run("data", wrong, input, {"embedder tensor: ", "embedder run: "});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("embedder tensor: ", 0), 0u) << bad.error().text();
}

// ---- One load per process: each case runs in a fresh child process.

// The path of the shared library that holds libvips: a real library without
// the runtime's entry point.
std::string vips_library_path() {
  Dl_info info{};
  // dladdr finds the loaded object that contains the given address and returns 0 when there is
  // none. The empty result then stops the calling test at its assertion.
  if (::dladdr(reinterpret_cast<void*>(&vips_version), &info) == 0 || !info.dli_fname) return {};
  return fs::weakly_canonical(info.dli_fname).string();
}

TEST(OnnxRuntimeLoad, FailedLoadIsRememberedForBothEngines) {
  struct Case {
    const char* mode;
    std::string path;
    std::string cause_part;
  };
  const std::string vips = vips_library_path();
  ASSERT_FALSE(vips.empty());
  // Both roles build this table: the parent takes the modes from it, and the child finds its own
  // path and expected cause by mode.
  const std::vector<Case> cases = {
      {"missing", "/nonexistent/tessiva/libonnxruntime.so.1", "No such file or directory"},
      {"no_entry", vips, "OrtGetApiBase"},
      {"relative", "libonnxruntime.so.1", "the runtime library path is not absolute: libonnxruntime.so.1"},
  };
  const std::string mode = child_mode();
  if (mode.empty()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode);
      run_in_child(c.mode);
    }
    return;
  }
  const Case* c = nullptr;
  for (const auto& k : cases)
    if (mode == k.mode) c = &k;
  ASSERT_NE(c, nullptr) << mode;

  TempDir tmp;
  const fs::path log = tmp.path() / "tessiva.log";
  app::applog::init(log);
  // The folder holds no models, yet the error is about the runtime, so the runtime is loaded
  // before any model is opened.
  auto face = FaceEngine::load(c->path, tmp.path());
  ASSERT_FALSE(face.ok());
  const std::string text = face.error().text();
  EXPECT_EQ(text.rfind("failed to load the face engine runtime: ", 0), 0u) << text;
  EXPECT_NE(text.find(c->cause_part), std::string::npos) << text;

  auto region = RegionEngine::load(onnx_runtime_library(), tmp.path());  // a good path does not retry
  ASSERT_FALSE(region.ok());
  // The text is identical down to the "face engine" prefix, although the region engine is asking:
  // the first failure is handed back unchanged.
  EXPECT_EQ(region.error().text(), text);

  const std::string lines = read_file(log);
  EXPECT_NE(lines.find("] onnx: loading runtime " + c->path + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("] onnx: runtime FAILED\n"), std::string::npos) << lines;
  size_t count = 0;
  // The two expected matches are the loading line and the FAILED line. Library paths do not add to
  // the count, since "libonnxruntime" lacks the colon and space.
  for (size_t at = lines.find("onnx: "); at != std::string::npos; at = lines.find("onnx: ", at + 1)) ++count;
  EXPECT_EQ(count, 2u) << "nothing more is logged after the failed load:\n" << lines;
}

TEST(OnnxRuntimeLoad, ConcurrentFirstUsersLoadOnce) {
  if (child_mode().empty()) return run_in_child("concurrent");
  TempDir tmp;
  fs::path generated;
  const std::string why = generated_models_dir(generated);
  ASSERT_TRUE(why.empty()) << why;
  for (auto [variant, name] : {std::pair{"face_detect_cells", "face-detect-v1.onnx"},
                               {"face_embed_echo", "face-embed-v1.onnx"},
                               {"object_detect_queries", "object-detect-v1.onnx"},
                               {"subject_embed_echo", "subject-embed-v1.onnx"}}) {
    ASSERT_TRUE(install_model(generated, variant, tmp.path(), name));
  }
  const fs::path log = tmp.path() / "tessiva.log";
  app::applog::init(log);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. Odd indexes
    // load the face engine and even ones the region engine, four of each.
    threads.emplace_back([&, i] {
      bool loaded = i % 2 ? FaceEngine::load(onnx_runtime_library(), tmp.path()).ok()
                          : RegionEngine::load(onnx_runtime_library(), tmp.path()).ok();
      if (loaded) ++ok;
    });
  }
  // Destroying a jthread joins it, so the counter and the log are final before they are read
  // below.
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
  const std::string lines = read_file(log);
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = lines.find(s); at != std::string::npos; at = lines.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("onnx: loading runtime "), 1u) << lines;
  EXPECT_EQ(count("onnx: runtime loaded"), 1u) << lines;
  // Sessions, unlike the runtime, are not shared: eight engines with two models each open 16.
  EXPECT_EQ(count("onnx: session open"), 16u) << lines;
}

// Any attempt to open an internet socket ends the process at once (SIGSYS).
bool forbid_internet_sockets() {
#if defined(__x86_64__)
  constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // Jump offsets count the instructions to skip, so inserting or removing a line means recounting
  // them. AF_INET skips two, past the AF_INET6 test and the allow, to reach the kill; AF_INET6
  // skips one. The architecture is tested first because system call numbers differ between
  // architectures. Other socket families, such as AF_UNIX, stay allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  // The length is in instructions, not bytes: 11 here.
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // The kernel demands this flag before an unprivileged process may install a filter. Neither step
  // can be undone, so this belongs in a child process only.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // TSYNC puts the filter on every existing thread, and later threads inherit it. If a thread
  // cannot be synchronised the call returns its id, a positive number, so only 0 counts as
  // success.
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

TEST(OnnxRuntimeLoad, RunsWithTelemetryOffNoNetworkAndNothingUnderHome) {
  if (child_mode().empty()) {
    fs::path generated;  // made here, so the child only reads it
    const std::string why = generated_models_dir(generated);
    ASSERT_TRUE(why.empty()) << why;
    TempDir home;
    // The XDG folders are set as well, because inherited values could point outside the temporary
    // home and writes there would go unseen.
    run_in_child("isolated", {"HOME=" + home.path().string(), "XDG_CACHE_HOME=" + (home.path() / ".cache").string(),
                              "XDG_DATA_HOME=" + (home.path() / ".local/share").string()});
    std::vector<std::string> written;
    // Directories are listed too, so even an empty cache folder counts as written. The message
    // below may use front() because it is evaluated only when the list is not empty.
    for (const auto& e : fs::recursive_directory_iterator(home.path())) written.push_back(e.path().string());
    EXPECT_TRUE(written.empty()) << "written under HOME: " << written.front();
    return;
  }
  // The filter goes in before the runtime is loaded, so loading, session opening and inference all
  // run under it. A forbidden socket call shows up in the parent as a child ended by a signal.
  ASSERT_TRUE(forbid_internet_sockets()) << "seccomp filter could not be installed";
  TempDir tmp;
  fs::path generated;
  const std::string why = generated_models_dir(generated);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(install_model(generated, "face_detect_cells", tmp.path(), "face-detect-v1.onnx"));
  ASSERT_TRUE(install_model(generated, "face_embed_echo", tmp.path(), "face-embed-v1.onnx"));
  auto engine = FaceEngine::load(onnx_runtime_library(), tmp.path());
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  Canvas c(640, 640);
  paint_face_cell(c, 32, 3, 3, 255, {0.5f, 0.5f, 0.0f, 0.0f},
                  {0.25f, 0.375f, 0.75f, 0.375f, 0.5f, 0.5f, 0.3125f, 0.75f, 0.6875f, 0.75f});
  // Running a detection extends the check from loading to real inference.
  auto faces = engine->detect_and_embed(c.image());
  ASSERT_TRUE(faces.ok()) << faces.error().text();
  EXPECT_EQ(faces->size(), 1u);
  // The parent does not pass this variable to the child explicitly; it is read here after the
  // load, from the environment of the process that loaded the runtime.
  const char* telemetry = std::getenv("ORT_DISABLE_TELEMETRY");
  ASSERT_NE(telemetry, nullptr);
  EXPECT_STREQ(telemetry, "1");
}

}  // namespace
}  // namespace tessiva::testing
