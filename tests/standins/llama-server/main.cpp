// Test stand-in for the local language-model server. Built as `llama-server` so
// that /proc/<pid>/exe names it like the real program. It accepts the embedding
// and vision argument lists, lists scripted devices, and serves /health,
// /v1/embeddings and /v1/chat/completions on 127.0.0.1 only.
//
// Command lines:
//   llama-server --list-devices
//   llama-server -m MODEL --embedding --host 127.0.0.1 --port N -c 2048 -b 2048 -ub 2048 --pooling mean
//                [-t N] [--api-key KEY]
//   llama-server -m MODEL --mmproj PROJ --host 127.0.0.1 --port N -c 4096 -ngl 99|0 [--no-mmproj-offload]
//                [-t N] [--api-key KEY]
// With --api-key every request but GET /health must carry "Authorization:
// Bearer KEY" (or "X-Api-Key: KEY"); any other is answered 401
// {"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}},
// as the real server does (after the 503 of a model that still loads).
// Model and projector files must exist (their content is not read); a missing
// one ends the program with exit code 1, as the real server does. Any other
// argument, or a host other than 127.0.0.1, ends it with exit code 1 too.
//
// Environment (all optional):
//   LLAMA_STANDIN_DEVICE         --list-devices prints one Vulkan device with this name
//                                ("Vulkan0: NAME (TOTAL MiB, FREE MiB free)" under a heading);
//                                unset, empty or "none": the heading and no device line.
//   LLAMA_STANDIN_VRAM_TOTAL_MIB that device's total memory (default 8192)
//   LLAMA_STANDIN_VRAM_FREE_MIB  that device's free memory (default 7000)
//   LLAMA_STANDIN_LIST_DEVICES   --list-devices prints exactly this text instead
//   LLAMA_STANDIN_LOAD_MS        for this many ms after the port opens the model "loads": every
//                                request, /health included, answers 503
//                                {"error":{"message":"Loading model","type":"unavailable_error","code":503}};
//                                then /health answers 200 {"status":"ok"} (default 0)
//   LLAMA_STANDIN_FAIL           a scripted failure:
//                                  never-listen  stay alive without ever opening the port
//                                  exit          exit at once (after the LLAMA_STANDIN_STDERR lines)
//                                                with code LLAMA_STANDIN_EXIT_CODE (default 1)
//                                  bad-utf8      write one line of invalid UTF-8 on stderr (after
//                                                the LLAMA_STANDIN_STDERR text), then carry on normally
//                                  http-500      answer every /v1/ request with 500
//   LLAMA_STANDIN_STDERR         text written to stderr at start, before anything else
//   LLAMA_STANDIN_STDERR_FLOOD_KIB  write this many KiB of numbered lines to stderr before the
//                                port opens (a server whose stderr is not drained blocks here)
//   LLAMA_STANDIN_DELAY_MS       pause before answering each /v1/ request (default 0)
//   LLAMA_STANDIN_EMBED_DIM      embedding dimension (default 768)
//   LLAMA_STANDIN_EMBED_VECTORS  path of a JSON object mapping an input, exactly as sent (prefix
//                                included), to the vector returned for it; other inputs get the
//                                hashed vector. Read at every request, so a test may change it.
//   LLAMA_STANDIN_EMBED_SHORT_IF an embeddings request with an input containing this text is
//                                answered 200 with one vector fewer than it has inputs
//   LLAMA_STANDIN_CHAT_REPLY     the content of every chat reply (default "A quiet stand-in scene.")
//   LLAMA_STANDIN_CHAT_REPLIES   path of a JSON array of reply texts used in turn; the last repeats
//   LLAMA_STANDIN_CHAT_SCRIPT    path of a JSON array of per-prompt rules (chat.h): replies cut
//                                into small writes, silent, broken off, with junk lines, or an
//                                error status
//   LLAMA_STANDIN_PROMPT_TPS     prompt speed in the timings (default 250.00)
//   LLAMA_STANDIN_EVAL_TPS       generation speed in the timings (default 25.00)
//   LLAMA_STANDIN_RECORD         path of a file to which one JSON line is appended per start
//                                {"pid":N,"args":[...]} and per request
//                                {"pid":N,"port":N,"method":"POST","path":"/v1/...","body":<JSON or text>}
//
// Replies follow the real server: a streamed chat starts with a role chunk whose
// delta.content is null, then one chunk per word, then a chunk with the finish
// reason ("length" when max_tokens cut the reply) and a timings object, with
// stream_options.include_usage a usage chunk whose choices are [], and
// "data: [DONE]"; frames are "data: {json}" and a blank line. A whole reply adds
// id, created, system_fingerprint and timings. Embeddings answer with the keys
// model, object, usage, data. A body that is not JSON gets 500; an unknown path
// 404. Each chat writes its timing lines to stderr under a line such as
// "0.00.224.178 I slot print_timing: id 3 | task 0 | ".
//
// Embeddings are a hashed bag of words: each lower-cased word (letters and digits)
// adds ±1 at a hashed index; the vector is L2-normalised, so texts sharing words
// are near. A leading "search_query: " or "search_document: " is ignored. An
// input without words embeds as the first unit vector.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "chat.h"
#include "hashed_embedding.h"
#include "tests/standins/env.h"

using json = nlohmann::json;

namespace {

using standin::env_long;
using standin::env_or;

void err_line(const std::string& line) {
  std::string s = line + "\n";
  (void)!::write(2, s.data(), s.size());
}

void record(const json& line) {
  const char* path = std::getenv("LLAMA_STANDIN_RECORD");
  if (!path || !*path) return;
  std::string s = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, s.data(), s.size());
  ::close(fd);
}

bool is_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<float> embed(std::string text, size_t dim) {
  for (const char* prefix : {"search_query: ", "search_document: "}) {
    std::string p(prefix);
    if (text.rfind(p, 0) == 0) {
      text = text.substr(p.size());
      break;
    }
  }
  return standin::hashed_embedding(text, dim);
}

struct Options {
  std::string model, mmproj, host = "127.0.0.1", pooling, api_key;
  int port = 8080;
  bool embedding = false, list_devices = false, no_mmproj_offload = false;
  std::vector<std::string> args;
};

int list_devices() {
  if (const char* raw = std::getenv("LLAMA_STANDIN_LIST_DEVICES")) {
    std::fputs(raw, stdout);
    return 0;
  }
  std::string name = env_or("LLAMA_STANDIN_DEVICE", "");
  std::printf("Available devices:\n");
  if (!name.empty() && name != "none")
    std::printf("  Vulkan0: %s (%ld MiB, %ld MiB free)\n", name.c_str(), env_long("LLAMA_STANDIN_VRAM_TOTAL_MIB", 8192),
                env_long("LLAMA_STANDIN_VRAM_FREE_MIB", 7000));
  return 0;
}

// Vectors chosen by the test for given inputs.
std::map<std::string, std::vector<float>> scripted_vectors() {
  std::map<std::string, std::vector<float>> out;
  const char* path = std::getenv("LLAMA_STANDIN_EMBED_VECTORS");
  if (!path || !*path) return out;
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    std::vector<float> vec;
    if (v.is_array())
      for (auto& x : v)
        if (x.is_number()) vec.push_back(x.get<float>());
    out.emplace(k, std::move(vec));
  }
  return out;
}

class ChatScript {
 public:
  ChatScript() {
    const char* path = std::getenv("LLAMA_STANDIN_CHAT_REPLIES");
    if (path && *path) {
      std::ifstream f(path);
      std::stringstream ss;
      ss << f.rdbuf();
      auto j = json::parse(ss.str(), nullptr, false);
      if (j.is_array())
        for (auto& e : j)
          if (e.is_string()) replies_.push_back(e.get<std::string>());
    }
    if (replies_.empty()) replies_.push_back(env_or("LLAMA_STANDIN_CHAT_REPLY", "A quiet stand-in scene."));
  }
  std::string next() {
    std::lock_guard lock(mu_);
    std::string r = replies_[std::min(next_, replies_.size() - 1)];
    ++next_;
    return r;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> replies_;
  size_t next_ = 0;
};

const auto started_at = std::chrono::steady_clock::now();
std::atomic<int> tasks{0};

// The timing block the real server logs after each reply: a prefixed heading
// (elapsed m.ss.mmm.uuu, level, slot and task), then the three figures.
void timing_lines(size_t prompt_tokens, size_t gen_tokens) {
  double ptps = std::strtod(env_or("LLAMA_STANDIN_PROMPT_TPS", "250.00").c_str(), nullptr);
  double etps = std::strtod(env_or("LLAMA_STANDIN_EVAL_TPS", "25.00").c_str(), nullptr);
  if (ptps <= 0) ptps = 250;
  if (etps <= 0) etps = 25;
  const long long us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_at).count();
  const double prompt_ms = 1000.0 * double(prompt_tokens) / ptps, eval_ms = 1000.0 * double(gen_tokens) / etps;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%lld.%02lld.%03lld.%03lld I slot print_timing: id 3 | task %d | \n"
                "prompt eval time = %10.2f ms / %5zu tokens (%8.2f ms per token, %8.2f tokens per second)\n"
                "       eval time = %10.2f ms / %5zu tokens (%8.2f ms per token, %8.2f tokens per second)\n"
                "      total time = %10.2f ms / %5zu tokens",
                us / 60000000, us / 1000000 % 60, us / 1000 % 1000, us % 1000, tasks++, prompt_ms, prompt_tokens,
                1000.0 / ptps, ptps, eval_ms, gen_tokens, 1000.0 / etps, etps, prompt_ms + eval_ms,
                prompt_tokens + gen_tokens);
  err_line(buf);
}

std::vector<std::string> split_words_keep_space(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    cur.push_back(c);
    if (c == ' ') {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

int serve(const Options& o) {
  const std::string fail = env_or("LLAMA_STANDIN_FAIL", "");
  if (fail == "bad-utf8") err_line("load: \xff\xfe bad bytes \xc3\x28 here");
  err_line("main: loading model '" + o.model + "'");
  if (!is_file(o.model)) {
    err_line("error: failed to open model file '" + o.model + "'");
    return 1;
  }
  if (!o.mmproj.empty() && !is_file(o.mmproj)) {
    err_line("error: failed to load multimodal projector '" + o.mmproj + "'");
    return 1;
  }
  if (long kib = env_long("LLAMA_STANDIN_STDERR_FLOOD_KIB", 0); kib > 0) {
    size_t written = 0;
    for (long i = 0; written < static_cast<size_t>(kib) * 1024; ++i) {
      std::string line = "load_tensors: filler line " + std::to_string(i) + " .................................";
      err_line(line);
      written += line.size() + 1;
    }
  }
  if (fail == "never-listen") {
    err_line("main: waiting without listening");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  httplib::Server srv;
  const size_t dim = static_cast<size_t>(std::max(1L, env_long("LLAMA_STANDIN_EMBED_DIM", 768)));
  const long load_ms = env_long("LLAMA_STANDIN_LOAD_MS", 0);
  const long delay_ms = env_long("LLAMA_STANDIN_DELAY_MS", 0);
  auto ready_at = std::make_shared<std::chrono::steady_clock::time_point>();
  ChatScript script;
  const std::string short_if = env_or("LLAMA_STANDIN_EMBED_SHORT_IF", "");
  const int pid = static_cast<int>(::getpid());
  std::atomic<uint64_t> next_chat{0};
  std::atomic<uint64_t> chat_requests{0};  // chat requests received, for the script's "from_request"

  auto log_request = [&](const httplib::Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) body = req.body;
    record({{"pid", pid}, {"port", o.port}, {"method", req.method}, {"path", req.path}, {"body", body}});
  };
  auto v1_gate = [&](httplib::Response& res) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (fail == "http-500") {
      res.status = 500;
      res.set_content(standin::error_body(500, "scripted failure", "server_error"), "application/json");
      return false;
    }
    return true;
  };

  // While the model loads, every endpoint answers 503; then, with a key, every
  // endpoint but /health wants it.
  srv.set_pre_routing_handler([&, ready_at](const httplib::Request& req, httplib::Response& res) {
    if (std::chrono::steady_clock::now() < *ready_at) {
      log_request(req);
      res.status = 503;
      res.set_content(standin::error_body(503, "Loading model", "unavailable_error"), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (o.api_key.empty() || req.path == "/health" || req.path == "/v1/health")
      return httplib::Server::HandlerResponse::Unhandled;
    std::string given = req.get_header_value("Authorization");
    if (given.empty()) given = req.get_header_value("X-Api-Key");
    if (given.rfind("Bearer ", 0) == 0) given = given.substr(7);
    if (given == o.api_key) return httplib::Server::HandlerResponse::Unhandled;
    log_request(req);
    res.status = 401;
    res.set_content(standin::error_body(401, "Invalid API Key", "authentication_error"), "application/json");
    err_line("srv  log_server_r: unauthorized: Invalid API Key");
    return httplib::Server::HandlerResponse::Handled;
  });
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty())
      res.set_content(standin::error_body(404, "File Not Found", "not_found_error"), "application/json");
  });

  srv.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    res.set_header("Connection", "close");
    res.set_content(R"({"status":"ok"})", "application/json");
  });

  auto parse_failure = [](httplib::Response& res, const json& body) {
    if (!body.is_discarded()) return false;
    res.status = 500;
    res.set_content(
        standin::error_body(500, "[json.exception.parse_error.101] parse error: syntax error while parsing value",
                            "server_error"),
        "application/json");
    return true;
  };

  srv.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    if (!v1_gate(res)) return;
    if (!o.embedding) {
      res.status = 501;
      res.set_content(standin::error_body(501, "This server does not support embeddings. Start it with `--embeddings`",
                                          "not_supported_error"),
                      "application/json");
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    if (parse_failure(res, body)) return;
    std::vector<std::string> inputs;
    if (body.is_object() && body.contains("input")) {
      const json& in = body["input"];
      if (in.is_string()) {
        inputs.push_back(in.get<std::string>());
      } else if (in.is_array()) {
        for (auto& e : in)
          if (e.is_string()) inputs.push_back(e.get<std::string>());
        if (inputs.size() != in.size()) inputs.clear();  // every element must be a text
      }
    }
    if (inputs.empty()) {
      res.status = 400;
      res.set_content(
          standin::error_body(400, "\"input\" must be a string or a list of strings", "invalid_request_error"),
          "application/json");
      return;
    }
    const auto chosen = scripted_vectors();
    standin::ojson data = standin::ojson::array();
    size_t tokens = 0;
    bool cut_short = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
      auto it = chosen.find(inputs[i]);
      data.push_back({{"embedding", it != chosen.end() ? it->second : embed(inputs[i], dim)},
                      {"index", i},
                      {"object", "embedding"}});
      tokens += split_words_keep_space(inputs[i]).size();
      if (!short_if.empty() && inputs[i].find(short_if) != std::string::npos) cut_short = true;
    }
    if (cut_short) data.erase(data.size() - 1);
    standin::ojson out = {{"model", o.model},
                          {"object", "list"},
                          {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}},
                          {"data", data}};
    res.set_content(out.dump(), "application/json");
  });

  srv.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    if (!v1_gate(res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (parse_failure(res, body)) return;
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
      res.status = 400;
      res.set_content(standin::error_body(400, "'messages' is required", "invalid_request_error"), "application/json");
      return;
    }
    const auto rule =
        standin::find_chat_rule(standin::prompt_text(body), ++chat_requests).value_or(standin::ChatRule{});
    if (rule.head_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.head_delay_ms));
    if (rule.status) {
      res.status = *rule.status;
      res.set_content(standin::error_body(*rule.status, rule.message, "server_error"), "application/json");
      return;
    }
    std::vector<std::string> pieces =
        rule.pieces ? *rule.pieces : split_words_keep_space(rule.reply ? *rule.reply : script.next());
    std::string finish = "stop";
    if (body.contains("max_tokens") && body["max_tokens"].is_number_unsigned()) {
      const size_t max_tokens = body["max_tokens"].get<size_t>();
      if (pieces.size() > max_tokens) {
        pieces.resize(max_tokens);
        finish = "length";
      }
    }
    if (rule.finish_reason) finish = *rule.finish_reason;
    standin::ChatContext c;
    c.model = o.model;
    c.id = "chatcmpl-standin" + std::to_string(pid) + "x" + std::to_string(next_chat++);
    c.created = static_cast<long long>(std::time(nullptr));
    c.prompt_tokens = 1 + body["messages"].dump().size() / 4;
    timing_lines(c.prompt_tokens, pieces.size());
    if (!body.value("stream", false)) {
      std::string content;
      for (const auto& p : pieces) content += p;
      res.set_content(standin::whole_reply(c, content, pieces.size(), finish), "application/json");
      return;
    }
    const bool include_usage = body.contains("stream_options") && body["stream_options"].is_object() &&
                               body["stream_options"].value("include_usage", false);
    std::string sse = rule.raw_body ? *rule.raw_body
                                    : standin::streamed_reply(c, pieces, finish, include_usage, rule.junk, rule.done);
    standin::send_stream(res, std::move(sse), rule);
  });

  if (!srv.bind_to_port(o.host.c_str(), o.port)) {
    err_line("error: couldn't bind HTTP server socket, hostname: " + o.host + ", port: " + std::to_string(o.port));
    return 1;
  }
  *ready_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(load_ms);
  err_line("main: server is listening on http://" + o.host + ":" + std::to_string(o.port) +
           " - starting the main loop");
  srv.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) o.args.push_back(argv[i]);
  record({{"pid", static_cast<int>(::getpid())}, {"args", o.args}});
  for (size_t i = 0; i < o.args.size(); ++i) {
    const std::string& a = o.args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= o.args.size()) {
        err_line("error: missing value for " + a);
        std::exit(1);
      }
      out = o.args[++i];
    };
    std::string v;
    if (a == "--list-devices")
      o.list_devices = true;
    else if (a == "--embedding")
      o.embedding = true;
    else if (a == "--no-mmproj-offload")
      o.no_mmproj_offload = true;
    else if (a == "-m")
      value(o.model);
    else if (a == "--mmproj")
      value(o.mmproj);
    else if (a == "--host")
      value(o.host);
    else if (a == "--pooling")
      value(o.pooling);
    else if (a == "--port")
      value(v), o.port = std::atoi(v.c_str());
    else if (a == "--api-key")
      value(o.api_key);
    else if (a == "-c" || a == "-b" || a == "-ub" || a == "-ngl" || a == "-t")
      value(v);
    else {
      err_line("error: invalid argument: " + a);
      return 1;
    }
  }
  if (o.list_devices) return list_devices();

  if (const char* s = std::getenv("LLAMA_STANDIN_STDERR")) {
    std::string text(s);
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    (void)!::write(2, text.data(), text.size());
  }
  if (env_or("LLAMA_STANDIN_FAIL", "") == "exit") return static_cast<int>(env_long("LLAMA_STANDIN_EXIT_CODE", 1));
  if (o.host != "127.0.0.1") {
    err_line("error: this stand-in listens on 127.0.0.1 only");
    return 1;
  }
  if (o.model.empty()) {
    err_line("error: no model given (-m)");
    return 1;
  }
  if (o.embedding && o.pooling != "mean") {
    err_line("error: the embedding server expects --pooling mean");
    return 1;
  }
  return serve(o);
}
