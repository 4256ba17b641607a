// The raw text of the loopback host's event stream, collected on its own
// thread, for tests that drive `tessiva --serve` over HTTP.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tessiva::testing {

// Keeps one streaming GET open on a background thread and appends what arrives to a text buffer
// that the test can wait on. The mutex guards the text and the stop flag, which both threads use.
// A wait searches everything received so far, so an event that came before the call still counts.
class EventStream {
 public:
  EventStream(int port, const std::string& token) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, token] {
      client_.Get("/ipc/events?window=main", {{"X-Tessiva-Token", token}}, [this](const char* data, size_t len) {
        std::lock_guard lock(mu_);
        text_.append(data, len);
        cv_.notify_all();
        return !stop_;
      });
    });
  }
  ~EventStream() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // Ends a Get that is blocked waiting for data; without it the join could last until the 60 s
    // read timeout.
    client_.stop();
    thread_.join();
  }
  bool wait_for(const std::string& needle, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tessiva::testing
