// One server process: spawn with a stderr reader, free port, health check,
// diagnosis, and the engine record's pids file and teardown.
#include "app/engine/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/engine/engine_http.h"
#include "app/engine/engine_log.h"
#include "app/platform/child.h"
#include "core/text.h"

namespace tessiva::app {

const char* to_text(DeviceTier t) {
  switch (t) {
    case DeviceTier::High: return "high";
    case DeviceTier::Low: return "low";
    case DeviceTier::Cpu: return "cpu";
  }
  return "cpu";
}

// ---- UTF-8

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    len = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    len = 4, cp = c & 0x07;
  else
    return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- Standard-error tail

void StderrTail::append_line(std::string_view line) {
  std::lock_guard lock(mu_);
  text_.append(line);
  text_.push_back('\n');
  if (text_.size() > TAIL_TRIM_BYTES) {
    size_t cut = text_.size() - TAIL_KEEP_BYTES;
    // Never start the tail in the middle of a character: move to the next lead byte.
    while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
    text_.erase(0, cut);
  }
}

std::string StderrTail::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

namespace {

// The line without a leading time stamp ("0.00.224.178 ") and level letter
// ("I ", "W ", "E ", ...), as the server writes them with its log prefix on.
std::string_view without_log_prefix(std::string_view line) {
  if (!line.empty() && line.front() >= '0' && line.front() <= '9') {
    const size_t blank = line.find(' ');
    if (blank != std::string_view::npos &&
        line.substr(0, blank).find_first_not_of("0123456789.") == std::string_view::npos)
      line.remove_prefix(blank + 1);
  }
  if (line.size() >= 2 && line[0] >= 'A' && line[0] <= 'Z' && line[1] == ' ') line.remove_prefix(2);
  return line;
}


}  // namespace

std::optional<std::string> EngineLogFilter::take(std::string_view line) {
  if (is_failure_line(line)) return std::string(line);
  const std::string_view body = trim_ascii(without_log_prefix(line), " \t");
  if (body.find("tokens per second") != std::string_view::npos) {
    if (body.find("prompt eval time") != std::string_view::npos) {
      pending_prompt_ = std::string(body);
      return std::nullopt;
    }
    const size_t eval = body.find("eval time");
    if (eval == std::string_view::npos) return std::nullopt;  // a progress figure
    std::string out = pending_prompt_.empty() ? std::string(body) : pending_prompt_ + " | " + std::string(body.substr(eval));
    pending_prompt_.clear();
    return out;
  }
  for (std::string_view chatter : {"slot ", "srv ", "que "})
    if (body.starts_with(chatter)) return std::nullopt;
  for (std::string_view timing : {"total time =", "graphs reused =", "draft acceptance ="})
    if (body.starts_with(timing)) return std::nullopt;
  return std::string(line);
}

void tail_engine_stderr(std::shared_ptr<StderrTail> tail, platform::UniqueFd fd) {
  EngineLogFilter filter;
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return;  // dropped, but the pipe keeps draining
    if (auto logged = filter.take(line)) engine_log("llama: " + *logged);
    tail->append_line(line);
  };
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(platform::raw_fd(fd), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take_line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(pending);
}

Result<SpawnedServer> spawn_llama_server(const std::string& exe, const std::vector<std::string>& args,
                                         pid_t process_group) {
  platform::SpawnOptions o;
  o.program = exe;
  o.args = args;
  o.stdout_mode = platform::Stdio::Null;
  o.stderr_mode = platform::Stdio::Pipe;
  o.process_group = process_group;
  auto child = platform::spawn_process(o);
  if (!child) {
    // spawn_process says "{program}: {strerror}"
    return Error("spawn " + child.error().text());
  }
  SpawnedServer s;
  s.tail = std::make_shared<StderrTail>();
  platform::UniqueFd err = std::move(child->stderr_pipe);
  s.process = std::move(*child);
  // Not joined: it ends when the server's stderr closes, and owns what it uses.
  std::thread(tail_engine_stderr, s.tail, std::move(err)).detach();
  return s;
}

// ---- Port and health

Result<uint16_t> pick_free_port() {
  platform::UniqueFd sock = platform::make_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return Error("pick a free port: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(platform::raw_fd(sock), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    return Error("pick a free port: " + std::string(std::strerror(errno)));
  socklen_t len = sizeof addr;
  if (::getsockname(platform::raw_fd(sock), reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return Error("read bound port: " + std::string(std::strerror(errno)));
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

bool is_healthy_reply(std::string_view reply) {
  return reply.size() >= 12 && reply.substr(0, 12) == "HTTP/1.1 200" &&
         reply.find("\"status\":\"ok\"") != std::string_view::npos;
}

namespace {

// One raw try: connect, send the request, read until the server closes.
bool health_try(uint16_t port) {
  platform::UniqueFd sock = platform::make_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  int fd = platform::raw_fd(sock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int rc;
  while ((rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) < 0 && errno == EINTR) {
  }
  if (rc < 0) return false;
  timeval tv{};
  tv.tv_sec = 0;
  tv.tv_usec = HEALTH_SOCKET_LIMIT_MS * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // failures ignored
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // time-out or reset fails the try
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return is_healthy_reply(utf8_lossy(reply));
}

}  // namespace

Result<void> wait_healthy(uint16_t port, uint64_t limit_secs, const platform::ChildProcess* child,
                          const std::atomic<bool>* stop) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(limit_secs);
  for (;;) {
    if (stop && stop->load()) return Error(platform::CANCELLED_BY_OPERATOR);
    if (health_try(port)) return Ok();
    if (child) {
      if (auto st = platform::peek_exit(*child))
        return Error("engine server on port " + std::to_string(port) + " exited before it became healthy (" +
                     platform::describe_exit(*st) + ")");
    }
    // Checked only after a failed try: a try begun in time that succeeds counts.
    if (clock::now() >= deadline)
      return Error("engine server on port " + std::to_string(port) + " did not become healthy within " +
                   std::to_string(limit_secs) + "s");
    if (child)
      platform::wait_exit(*child, HEALTH_RETRY_PAUSE_MS);  // wakes early when it exits
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(HEALTH_RETRY_PAUSE_MS));
  }
}

// ---- Diagnosis

bool is_failure_line(std::string_view line) {
  std::string_view rest = line;
  // A time stamp such as "0.00.224.178" may stand before the level letter.
  if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
    const size_t blank = rest.find(' ');
    if (blank != std::string_view::npos &&
        rest.substr(0, blank).find_first_not_of("0123456789.") == std::string_view::npos)
      rest.remove_prefix(blank + 1);
  }
  if (rest.starts_with("E ")) return true;
  const std::string lower = ascii_lower(line);
  return lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos;
}

std::string describe_start_failure(const StderrTail& tail) {
  std::string text = tail.text();
  std::vector<std::string_view> kept;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) kept.push_back(line);
  }
  if (kept.empty()) return NO_OUTPUT_DIAGNOSIS;
  // The lines that say what went wrong (the cause is often well before the
  // end, under the server's closing lines), then the very last line.
  std::vector<std::string_view> quoted;
  for (size_t i = 0; i + 1 < kept.size(); ++i)
    if (is_failure_line(kept[i])) quoted.push_back(kept[i]);
  if (quoted.size() > DIAGNOSIS_FAILURE_LINES)
    quoted.erase(quoted.begin(), quoted.end() - static_cast<std::ptrdiff_t>(DIAGNOSIS_FAILURE_LINES));
  if (quoted.empty()) {
    // Nothing says what failed: the last lines tell most.
    quoted.assign(kept.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(kept.size(), DIAGNOSIS_LAST_LINES)),
                  kept.end());
  } else {
    quoted.push_back(kept.back());
  }
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (i > 0) out += " | ";
    out += quoted[i];
  }
  return out;
}

std::string format_server_failure(const StderrTail& tail, const std::string& error) {
  return "vision server: " + error + " - " + describe_start_failure(tail);
}

// ---- Engine record

std::string engine_pids_text(uint32_t vision_pid, uint32_t embed_pid, const platform::ProcessStamp& owner) {
  return std::to_string(vision_pid) + "\n" + std::to_string(embed_pid) + "\n" + ENGINE_PIDS_OWNER_PREFIX +
         std::to_string(owner.pid) + " " + std::to_string(owner.start_ticks);
}

void LocalEngine::write_pids(const std::filesystem::path& folder) {
  std::filesystem::path path = folder / ENGINE_PIDS_FILE;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f)
      f << engine_pids_text(static_cast<uint32_t>(vision.pid), static_cast<uint32_t>(embed.pid),
                            platform::own_process_stamp());
  }  // a failed write is ignored: the start-up clean-up copes with a missing file
  pids_path = std::move(path);
}

void LocalEngine::set_api_key(const std::string& key) {
  remember_engine_key(vision_url, key);
  remember_engine_key(embed_url, key);
  keyed_ = true;
}

LocalEngine::~LocalEngine() {
  if (keyed_) {
    forget_engine_key(vision_url);
    forget_engine_key(embed_url);
  }
  if (pids_path) {
    std::error_code ec;
    std::filesystem::remove(*pids_path, ec);
    pids_path.reset();
  }
  platform::kill_child(vision);
  platform::kill_child(embed);
  // Closing the job ends anything else in the group; the servers are still
  // unreaped here, so the group id cannot belong to anyone else.
  job.reset();
  // The members' handles reap both servers as they are destroyed.
}

}  // namespace tessiva::app
