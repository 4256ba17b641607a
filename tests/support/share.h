// Shared pieces of the sharing tests: a library with real, catalogued files of
// known bytes, the share-service stand-in started per test with its request
// record and upload log, and readers for both.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "support/library.h"
#include "support/scoped_env.h"
#include "standins/web/process.h"

namespace tessiva::testing {

// FNV-1a over a file's bytes, as the stand-in reports it for each upload.
inline std::string fnv1a_hex(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// Bytes that differ from file to file, so a mixed-up upload shows.
inline std::string file_bytes(const std::string& seed, size_t size) {
  std::string out(size, '\0');
  uint64_t x = std::hash<std::string>{}(seed) | 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// JSON lines of a file, waiting (with a deadline) until there are at least
// `at_least` of them.
inline std::vector<nlohmann::json> json_lines(const fs::path& file, size_t at_least = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ShareTest : public LibraryTest {
 protected:
  // Starts the service stand-in with `env` plus its record files, and points
  // the app at it.
  void start_service(std::vector<std::string> env = {}) {
    env.push_back("WEB_RECORD=" + record_path().string());
    env.push_back("WEB_SHARE_UPLOADS=" + uploads_path().string());
    web_ = std::make_unique<WebStandin>(env);
    ASSERT_TRUE(web_->ok());
    share_url_.set("TESSIVA_SHARE_URL", web_->url());
  }
  std::string service() const { return web_->url(); }
  // Ends the stand-in: every exchange with it fails at once.
  void stop_service() { web_.reset(); }

  // A real file of `size` bytes under the test folder, catalogued as an image.
  std::string add_file(const std::string& name, size_t size) {
    const fs::path p = tmp() / "photos" / name;
    fs::create_directories(p.parent_path());
    write_file(p, file_bytes(name, size));
    catalogue(p.string());
    return p.string();
  }
  void catalogue(const std::string& path) {
    core::MediaFile f;
    f.id = core::item_id_for_path(path);
    f.kind = core::MediaKind::Image;
    f.path = path;
    f.filename = fs::path(path).filename().string();
    f.bytes = 1;
    ASSERT_TRUE(cat().insert_media(f, 1000).ok());
  }

  // Every request the stand-in received, in order.
  std::vector<nlohmann::json> requests(size_t at_least = 0) { return json_lines(record_path(), at_least); }
  // The paths of those requests ("PUT /upload/tok1/0", "POST /api/upload-finalize").
  std::vector<std::string> request_lines(size_t at_least = 0) {
    std::vector<std::string> out;
    for (const auto& r : requests(at_least))
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  // One line per finished upload, {"stall": i} when a stall began and
  // {"stall_over": i} when it ended.
  std::vector<nlohmann::json> uploads(size_t at_least = 0) { return json_lines(uploads_path(), at_least); }
  // Whether the stand-in's stall has ended yet: an upload that gave up while
  // this is false did so without waiting the stall out.
  bool stall_over() {
    for (const auto& line : uploads())
      if (line.contains("stall_over")) return true;
    return false;
  }

  fs::path record_path() const { return tmp() / "requests.jsonl"; }
  fs::path uploads_path() const { return tmp() / "uploads.jsonl"; }

 private:
  std::unique_ptr<WebStandin> web_;
  ScopedEnv share_url_;
};

}  // namespace tessiva::testing
