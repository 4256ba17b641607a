// The raw text of one window's event stream from the loopback host, collected
// on its own thread, for tests that drive `tessiva --serve` over HTTP.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tessiva::testing {

class EventStream {
 public:
  EventStream(int port, const std::string& token, const std::string& window = "main") : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, token, window] {
      client_.Get(("/ipc/events?window=" + window).c_str(), {{"X-Tessiva-Token", token}},
                  [this](const char* data, size_t len) {
                    std::lock_guard lock(mu_);
                    text_.append(data, len);
                    cv_.notify_all();
                    return !stop_;
                  });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventStream() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    client_.stop();  // ends a read that is waiting for the next event
    thread_.join();
  }
  // Waits until the collected text contains `needle`.
  bool wait_for(const std::string& needle, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until the host has ended the stream.
  bool wait_ended(std::chrono::seconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return ended_; });
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tessiva::testing
