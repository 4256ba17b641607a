// One llama-server stand-in serving as the vision server for a whole test
// suite, scripted per case through its chat script file, with its request
// record, plus an event recorder for the item sink.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/applog.h"
#include "app/base/http_client.h"
#include "app/engine/server.h"
#include "app/enrich/enrich_sink.h"
#include "support/temp_dir.h"

namespace tessiva::testing {

using json = nlohmann::json;

// Events sent on a fresh bus, in order.
class EventRecorder {
 public:
  EventRecorder() : bus_(std::make_shared<platform::EventBus>()) {
    bus_->subscribe([this](const platform::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  app::AppHandle app() const { return app::AppHandle{bus_, nullptr}; }
  // The "delta" of every "enrich:stream" event so far.
  std::vector<std::string> deltas() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == "enrich:stream") out.push_back(json::parse(e.payload_json)["delta"].get<std::string>());
    return out;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::shared_ptr<platform::EventBus> bus_;
  std::mutex mu_;
  std::vector<platform::Event> events_;
};

// The stand-in, started once per suite as a vision server (no embeddings).
class VisionServer {
 public:
  explicit VisionServer(const std::filesystem::path& dir) : dir_(dir) {
    script_ = dir / "script.json";
    record_ = dir / "record.jsonl";
    write_file(dir / "model.bin", "not a real model");
    write_file(script_, "[]");
    ::setenv("LLAMA_STANDIN_CHAT_SCRIPT", script_.c_str(), 1);
    ::setenv("LLAMA_STANDIN_RECORD", record_.c_str(), 1);
    auto port = app::pick_free_port();
    if (!port) return;
    port_ = *port;
    const std::string model = (dir / "model.bin").string();
    auto s = app::spawn_llama_server(std::string(TESSIVA_STANDIN_DIR) + "/llama-server",
                                     {"-m", model, "--mmproj", model, "--host", "127.0.0.1", "--port",
                                      std::to_string(port_), "-c", "4096", "-ngl", "0", "--no-mmproj-offload"});
    ::unsetenv("LLAMA_STANDIN_CHAT_SCRIPT");
    ::unsetenv("LLAMA_STANDIN_RECORD");
    if (!s) return;
    server_ = std::make_unique<app::SpawnedServer>(std::move(*s));
    healthy_ = app::wait_healthy(port_, 20, &server_->process).ok();
  }

  bool healthy() const { return healthy_; }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The rules the next requests are answered by (the stand-in reads the file
  // at every request).
  void script(const json& rules) const { write_file(script_, rules.dump()); }
  // The raw bytes a rule sends instead of a generated reply.
  std::string raw_file(const std::string& name, const std::string& bytes) const {
    const auto p = dir_ / name;
    write_file(p, bytes);
    return p.string();
  }
  // Request bodies recorded for `path`, oldest first.
  std::vector<json> bodies(const std::string& path = "/v1/chat/completions") const {
    std::vector<json> out;
    std::istringstream in(read_file(record_));
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("path", "") == path) out.push_back(j["body"]);
    }
    return out;
  }
  void clear_record() const { write_file(record_, ""); }
  // What the server wrote to standard error so far (its last few KiB).
  std::string stderr_text() const { return server_ ? server_->tail->text() : std::string(); }

 private:
  std::filesystem::path dir_, script_, record_;
  uint16_t port_ = 0;
  std::unique_ptr<app::SpawnedServer> server_;
  bool healthy_ = false;
};

// One SSE frame "data: {json}\n\n" with a content delta, as the server writes it.
inline std::string delta_frame(const std::string& content) {
  return "data: " + json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", content}}}}})}}.dump() + "\n\n";
}

}  // namespace tessiva::testing
