// A strict reader for the one reply shape the embedding server sends. A 768-
// number vector is most of a reply's bytes, and converting its numbers
// dominated reading it; std::from_chars converts each correctly rounded, as
// strtod does, at a fraction of the cost.
#include "app/engine/embed_reply.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace tessiva::app {

namespace {

// Deeper nesting than this in a part of the reply that is only skipped is
// left to the general parser.
constexpr int MAX_DEPTH = 256;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool at_end() {
    ws();
    return i_ == s_.size();
  }

  // The top-level object: exactly one "data" key, holding the entries.
  bool top(std::vector<std::vector<float>>& out) {
    bool seen = false;
    const bool ok = object([&](std::string_view key) {
      if (key != "data") return skip(1);
      if (seen) return false;  // a repeated key: which one counts is the general parser's call
      seen = true;
      return data(out);
    });
    return ok && seen && !out.empty();
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }

  // An object; member(key) reads each value. Keys with escapes are left to
  // the general parser, which compares them decoded.
  template <class Member>
  bool object(Member member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!string(&key) || key.find('\\') != std::string_view::npos || !eat(':') || !member(key)) return false;
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  // A string of printable ASCII and escapes; its raw text into `raw`.
  bool string(std::string_view* raw) {
    if (!eat('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (raw) *raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          if (i_ + 4 >= s_.size()) return false;
          for (size_t k = 1; k <= 4; ++k) {
            const char h = s_[i_ + k];
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
          }
          i_ += 4;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }

  // The extent of a JSON number at the cursor, checked against the grammar.
  bool number_text(std::string_view& text, bool& integer) {
    ws();
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    integer = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      integer = false;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integer = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    text = s_.substr(start, i_ - start);
    return true;
  }

  // One number as the general parser reads it: an integer that fits 64 bits
  // through that integer (so "-0" is +0), anything else through the nearest
  // double; then to float.
  bool number(float& out) {
    std::string_view t;
    bool integer = false;
    if (!number_text(t, integer)) return false;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (integer) {
      if (t.front() == '-') {
        int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = static_cast<float>(static_cast<double>(v));
          return true;
        }
      } else {
        uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = static_cast<float>(static_cast<double>(v));
          return true;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) return false;  // out of range: the general parser decides
    out = static_cast<float>(d);
    return true;
  }

  bool data(std::vector<std::vector<float>>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      std::vector<float> vec;
      bool seen = false;
      const bool ok = object([&](std::string_view key) {
        if (key != "embedding") return skip(3);
        if (seen) return false;
        seen = true;
        return numbers(vec);
      });
      if (!ok || !seen) return false;
      out.push_back(std::move(vec));
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  bool numbers(std::vector<float>& vec) {
    if (!eat('[')) return false;
    if (peek(']')) return false;  // an empty vector is the general parser's error to word
    // Room for a usual vector at once (a number takes at least 2 bytes with its comma).
    vec.reserve(std::min<size_t>(1024, (s_.size() - i_) / 2));
    for (;;) {
      float f = 0;
      if (!number(f)) return false;
      vec.push_back(f);
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  // Any value, checked and passed over.
  bool skip(int depth) {
    if (depth > MAX_DEPTH) return false;
    ws();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object([&](std::string_view) { return skip(depth + 1); });
      case '[': {
        ++i_;
        if (eat(']')) return true;
        for (;;) {
          if (!skip(depth + 1)) return false;
          if (eat(']')) return true;
          if (!eat(',')) return false;
        }
      }
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        std::string_view t;
        bool integer = false;
        return number_text(t, integer);
      }
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::vector<float>>> quick_embedding_vectors(std::string_view body) {
  Reader r(body);
  std::vector<std::vector<float>> out;
  if (!r.top(out) || !r.at_end()) return std::nullopt;
  return out;
}

}  // namespace tessiva::app
