/*
 * Draws random API keys, keeps a process-wide book of them by server base URL, and adds the
 * matching key to a request as a bearer token. A key has to be in the book before add_engine_key
 * runs, because a request that matches no entry is left unchanged. Failed replies are reduced to
 * one error text: the status, then whatever message the body yields.
 */
#include "app/engine/engine_http.h"

#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/engine/embed.h"
#include "app/engine/server.h"
#include "core/text.h"

namespace tessiva::app {

namespace {

struct KeyBook {
  std::mutex mu;  // guards keys
  std::map<std::string, std::string> keys;  // base URL -> key
};

KeyBook& key_book() {
  static KeyBook book;
  return book;
}

// Whether `url` addresses the server at `base`.
bool at_base(std::string_view url, std::string_view base) {
  if (!url.starts_with(base)) return false;
  if (url.size() == base.size()) return true;
  const char next = url[base.size()];
  return next == '/' || next == '?';
}


}  // namespace

std::string new_engine_api_key() {
  unsigned char bytes[32];
  // The system's random source does not fail once the process runs; a key
  // that could not be drawn must never be a predictable one.
  if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) throw std::runtime_error("cannot draw an engine key");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // High half first: byte 0x3F becomes "3f", so 32 bytes give 64 characters.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

void remember_engine_key(const std::string& base_url, const std::string& key) {
  KeyBook& book = key_book();
  std::lock_guard lock(book.mu);
  // Assignment replaces an older key when a base URL comes back.
  book.keys[base_url] = key;
}

void forget_engine_key(const std::string& base_url) {
  KeyBook& book = key_book();
  std::lock_guard lock(book.mu);
  book.keys.erase(base_url);
}

void add_engine_key(HttpRequest& req) {
  KeyBook& book = key_book();
  std::lock_guard lock(book.mu);
  for (const auto& [base, key] : book.keys) {
    if (at_base(req.url, base)) {
      req.headers.emplace_back("Authorization", "Bearer " + key);
      return;
    }
  }
}

std::string engine_error_message(std::string_view body) {
  // With exceptions off, malformed JSON gives a discarded value, which is no object and so falls
  // through to the raw text below.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    const auto error = doc.find("error");
    if (error != doc.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) return std::string(trim_ascii(message->get<std::string>(), " \t\r\n"));
    }
  }
  return std::string(trim_ascii(utf8_lossy(cut_utf8(body, ENGINE_ERROR_BODY_BYTES)), " \t\r\n"));
}

std::string engine_status_error(long status, std::string_view body) {
  const std::string phrase = http_reason_phrase(status);
  std::string out = "HTTP " + std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
  if (std::string message = engine_error_message(body); !message.empty()) out += ": " + message;
  return out;
}

}  // namespace tessiva::app
