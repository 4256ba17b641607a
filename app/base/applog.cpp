// The application log file: path slot, start-up trim and line appends.
#include "app/base/applog.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "core/db.h"

namespace tessiva::app::applog {

namespace {

// The one log lock: guards the path slot and serialises every write.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by log_mutex(); empty until init().
std::optional<std::filesystem::path>& log_path_slot() {
  static std::optional<std::filesystem::path> path;
  return path;
}

int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

std::optional<size_t> trim_cut(std::string_view text) {
  if (text.size() <= MAX_LOG_BYTES) return std::nullopt;
  if (!core::valid_utf8(text)) return std::nullopt;
  const size_t middle = text.size() / 2;
  const size_t nl = text.find('\n', middle);
  if (nl != std::string_view::npos) return nl + 1;
  size_t cut = middle;
  // Step over continuation bytes so the kept text starts on a whole character.
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return cut;
}

void init(const std::filesystem::path& path) {
  {
    std::lock_guard lock(log_mutex());
    log_path_slot() = path;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= MAX_LOG_BYTES) return;

  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in.good() && !in.eof()) return;
    text = std::move(ss).str();
  }
  const auto cut = trim_cut(text);
  if (!cut) return;

  // The kept half is written beside the log and renamed over it, so a crash
  // mid-trim leaves either the old log or the new one, never half of each.
  auto tmp = path;
  tmp += ".trim";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data() + *cut, static_cast<std::streamsize>(text.size() - *cut));
    out.close();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

void stderr_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void append_line(std::string_view message) {
  std::lock_guard lock(log_mutex());
  const auto& path = log_path_slot();
  if (!path) return;
  std::string line = "[" + std::to_string(unix_seconds_now()) + "] ";
  line.append(message);
  line.push_back('\n');
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace tessiva::app::applog
