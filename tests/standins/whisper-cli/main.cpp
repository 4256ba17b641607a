// Test stand-in for the speech recogniser, built as `whisper-cli`. It takes the
// two argument lists the application uses, reads a 16 kHz mono 16-bit WAV
// file in full and "recognises" scripted segments:
//
//   whisper-cli -m MODEL -f WAV -oj -of BASE [-t N]   timed lines on stdout, BASE.json written
//   whisper-cli -m MODEL -f WAV -nt [-t N]            the segment texts on stdout, no times
// (-t N: the thread count, a whole number of at least 1, as the real program wants)
//
// Like the real program it prints each segment as
// "[00:00:01.230 --> 00:00:04.560]  text" (with -nt: " text"), writes its
// diagnostics on stderr and the JSON transcript as
// {"systeminfo", "model", "params", "result", "transcription": [{"timestamps":
// {"from","to"}, "offsets": {"from","to"} (ms), "text"}]}. A missing model file,
// an unreadable input or a WAV of another format ends it with exit code 1; any
// other argument with exit code 2.
//
// Environment (all optional):
//   WHISPER_STANDIN_SEGMENTS  JSON array of [from_ms, to_ms, "text"]; by default one
//                             segment "Segment N." per 5 s of the sound track
//   WHISPER_STANDIN_MODE      a scripted behaviour:
//                               fail       exit 1 in both modes (stderr: WHISPER_STANDIN_STDERR
//                                          or "whisper: scripted failure")
//                               fail-json  exit 1 with -oj only
//                               bad-json   with -oj write "{"transcription": [" (cut JSON)
//                               no-json    with -oj write no JSON file
//                               hang       print the first segment line, then sleep 600 s
//                               bad-utf8   print a line of invalid UTF-8 after the first segment
//                                          line, then WHISPER_STANDIN_FLOOD_KIB (default 1024) KiB
//                                          of more segment lines, then finish normally
//   WHISPER_STANDIN_JSON      with -oj write exactly this text as the JSON file
//   WHISPER_STANDIN_LINE_DELAY_MS  pause before each segment line (default 0)
//   WHISPER_STANDIN_RECORD    file to append one line per run to: the arguments joined by " "
//   WHISPER_STANDIN_PIDFILE   file the process id is written to at start
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/standins/env.h"

namespace {

using standin::env_long;
using standin::env_or;

struct Segment {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  std::string text;
};

std::string stamp(int64_t ms, char sep) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60), sep,
                static_cast<long long>(ms % 1000));
  return buf;
}

uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Milliseconds of sound in a 16 kHz mono 16-bit WAV, every sample read; -1 and
// a reason when the file is not one.
int64_t wav_millis(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "failed to open '" + path + "'";
    return -1;
  }
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
    why = "failed to read WAV file '" + path + "'";
    return -1;
  }
  uint32_t rate = 0, channels = 0, bits = 0;
  size_t pos = 12;
  while (pos + 8 <= data.size()) {
    const uint32_t size = le32(data.data() + pos + 4);
    const unsigned char* body = data.data() + pos + 8;
    if (std::memcmp(data.data() + pos, "fmt ", 4) == 0 && size >= 16) {
      channels = le16(body + 2);
      rate = le32(body + 4);
      bits = le16(body + 14);
    } else if (std::memcmp(data.data() + pos, "data", 4) == 0) {
      if (rate != 16000 || channels != 1 || bits != 16) {
        why = "WAV file '" + path + "' must be 16 kHz mono 16-bit";
        return -1;
      }
      // ffmpeg writing to a pipe leaves the size open; take what is there.
      const uint64_t have = data.size() - (pos + 8);
      const uint64_t bytes = (size == 0 || size == 0xFFFFFFFFu || size > have) ? have : size;
      uint64_t sum = 0;
      for (uint64_t i = 0; i < bytes; ++i) sum += body[i];  // read every sample, as the real one does
      if (sum == UINT64_MAX) std::fputc('\n', stderr);
      return static_cast<int64_t>(bytes / 2 * 1000 / 16000);
    }
    pos += 8 + size + (size & 1);
  }
  why = "failed to read WAV file '" + path + "'";
  return -1;
}

std::vector<Segment> scripted_segments(int64_t millis) {
  std::vector<Segment> out;
  const std::string text = env_or("WHISPER_STANDIN_SEGMENTS", "");
  if (!text.empty()) {
    auto list = nlohmann::json::parse(text, nullptr, false);
    if (list.is_array()) {
      for (auto& s : list)
        if (s.is_array() && s.size() == 3)
          out.push_back({s[0].get<int64_t>(), s[1].get<int64_t>(), s[2].get<std::string>()});
    }
    return out;
  }
  int64_t n = 1;
  for (int64_t t = 0; t < millis; t += 5000, ++n)
    out.push_back({t, std::min<int64_t>(t + 5000, millis), "Segment " + std::to_string(n) + "."});
  return out;
}

void pause_line() {
  const long ms = env_long("WHISPER_STANDIN_LINE_DELAY_MS", 0);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void print_timed(const Segment& s) {
  std::printf("[%s --> %s]  %s\n", stamp(s.from_ms, '.').c_str(), stamp(s.to_ms, '.').c_str(), s.text.c_str());
  std::fflush(stdout);
}

std::string transcript_json(const std::vector<Segment>& segs, const std::string& model) {
  nlohmann::ordered_json root;
  root["systeminfo"] = "AVX = 1 | stand-in";
  root["model"] = {{"type", "base"}, {"multilingual", true}};
  root["params"] = {{"model", model}, {"language", "en"}, {"translate", false}};
  root["result"] = {{"language", "en"}};
  root["transcription"] = nlohmann::ordered_json::array();
  for (const auto& s : segs) {
    nlohmann::ordered_json item;
    item["timestamps"] = {{"from", stamp(s.from_ms, ',')}, {"to", stamp(s.to_ms, ',')}};
    item["offsets"] = {{"from", s.from_ms}, {"to", s.to_ms}};
    item["text"] = s.text;
    root["transcription"].push_back(item);
  }
  return root.dump(1, '\t');
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, wav, base;
  bool json = false, no_times = false;
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    joined += (i > 1 ? " " : "") + a;
    if (a == "-m" && i + 1 < argc) {
      model = argv[++i];
      joined += " " + model;
    } else if (a == "-f" && i + 1 < argc) {
      wav = argv[++i];
      joined += " " + wav;
    } else if (a == "-of" && i + 1 < argc) {
      base = argv[++i];
      joined += " " + base;
    } else if (a == "-oj") {
      json = true;
    } else if (a == "-nt") {
      no_times = true;
    } else if (a == "-t" && i + 1 < argc) {
      const std::string n = argv[++i];
      joined += " " + n;
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || std::stol(n) < 1) {
        std::fprintf(stderr, "error: invalid thread count: %s\n", n.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "error: unknown argument: %s\n", a.c_str());
      return 2;
    }
  }
  const std::string record = env_or("WHISPER_STANDIN_RECORD", "");
  if (!record.empty()) std::ofstream(record, std::ios::app) << joined << "\n";
  const std::string pidfile = env_or("WHISPER_STANDIN_PIDFILE", "");
  if (!pidfile.empty()) std::ofstream(pidfile, std::ios::trunc) << ::getpid() << "\n";
  if (model.empty() || wav.empty() || (json && base.empty()) || json == no_times) {
    std::fprintf(stderr, "error: expected -m MODEL -f FILE and either -oj -of BASE or -nt\n");
    return 2;
  }

  // A scripted failure writes only its own text, so tests can state it exactly.
  const std::string mode = env_or("WHISPER_STANDIN_MODE", "");
  if (mode == "fail" || (mode == "fail-json" && json)) {
    std::fprintf(stderr, "%s\n", env_or("WHISPER_STANDIN_STDERR", "whisper: scripted failure").c_str());
    return 1;
  }
  std::fprintf(stderr, "whisper_init_from_file_with_params_no_state: loading model from '%s'\n", model.c_str());
  if (access(model.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "whisper_init_from_file_with_params_no_state: failed to open '%s'\n", model.c_str());
    std::fprintf(stderr, "error: failed to initialize whisper context\n");
    return 1;
  }
  std::string why;
  const int64_t millis = wav_millis(wav, why);
  if (millis < 0) {
    std::fprintf(stderr, "error: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(stderr, "main: processing '%s' (%lld samples, %.1f sec), 4 threads, lang = en, task = transcribe\n",
               wav.c_str(), static_cast<long long>(millis * 16), millis / 1000.0);
  const std::vector<Segment> segs = scripted_segments(millis);

  for (size_t i = 0; i < segs.size(); ++i) {
    pause_line();
    if (no_times) {
      std::printf(" %s\n", segs[i].text.c_str());
      std::fflush(stdout);
    } else {
      print_timed(segs[i]);
    }
    if (i == 0 && mode == "hang") {
      std::this_thread::sleep_for(std::chrono::seconds(600));
      return 0;
    }
    if (i == 0 && mode == "bad-utf8") {
      std::printf("[00:00:00.000 --> 00:00:01.000]  caf\xe9 \xff\xfe\n");
      const long kib = env_long("WHISPER_STANDIN_FLOOD_KIB", 1024);
      Segment flood{0, 1000, "more words that nobody reads any longer"};
      for (long written = 0; written < kib * 1024; written += 80) print_timed(flood);
    }
  }

  if (json) {
    const std::string path = base + ".json";
    std::fprintf(stderr, "output_json: saving output to '%s'\n", path.c_str());
    if (mode != "no-json") {
      std::string body = transcript_json(segs, model);
      if (mode == "bad-json") body = "{\"transcription\": [";
      const char* exact = std::getenv("WHISPER_STANDIN_JSON");
      if (exact) body = exact;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    }
  }
  return 0;
}
