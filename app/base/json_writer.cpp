// Compact JSON writing with exact key order and shortest round-trip floats.
#include "app/base/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessiva::app {

namespace {

// Lays out the shortest digits of a float the way JSON readers and people
// expect: plain decimals within a window of magnitudes (integral values keep
// ".0"), scientific notation outside it ("1e21", "1.5e-7").
// `max_point` is the widest integral part written plainly; `min_point` the
// lowest decimal-point position written as "0.000ddd".
std::string layout_digits(bool negative, std::string_view digits, int point, int max_point, int min_point) {
  // value = 0.digits × 10^point; digits has no leading zero (except "0" itself).
  const int n = static_cast<int>(digits.size());
  // k counts the zeros the digits still need to reach the units place. For 1250 the digits are
  // "125" and point is 4, so k is 1 and the text becomes "1250.0".
  const int k = point - n;  // value = digits × 10^k
  std::string out;
  if (negative) out.push_back('-');
  if (k >= 0 && point <= max_point) {
    out.append(digits);
    out.append(static_cast<size_t>(k), '0');
    out.append(".0");
  } else if (point > 0 && point <= max_point) {
    // The decimal point falls inside the digits: "125" with point 2 gives "12.5".
    out.append(digits.substr(0, static_cast<size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(point)));
  } else if (point > min_point && point <= 0) {
    out.append("0.");
    // Zeros fill the gap between the decimal point and the first digit. For 0.00125, point is -2,
    // so two zeros go before "125".
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    // Scientific form has one digit before the decimal point, so the exponent is one less than
    // point: "15" with point -6 gives "1.5e-7".
    out.append(std::to_string(point - 1));
  }
  return out;
}

// Splits std::to_chars' shortest scientific text ("-1.25e+03") into sign,
// digits and the decimal point position.
template <class F>
std::string format_float(F v, int max_point, int min_point) {
  // JSON has no spelling for NaN or infinity. Returning here also means the parsing below only
  // ever sees digits and an exponent.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  assert(res.ec == std::errc());
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  // The sign is taken from the text, so negative zero keeps it and comes out as "-0.0".
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const size_t e_pos = s.find('e');
  std::string_view mant = s.substr(0, e_pos);
  // The copy gives atoi a terminated string, which a string_view does not promise. atoi accepts
  // the explicit plus sign and leading zeros, so "+03" reads as 3.
  const int exp10 = std::atoi(std::string(s.substr(e_pos + 1)).c_str());
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // Trailing zeros never appear in a shortest form except for zero itself.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // to_chars puts one digit before the point while layout_digits expects none, hence the + 1.
  // "-1.25e+03" is passed on as negative, "125" and point 4.
  return layout_digits(negative, digits, exp10 + 1, max_point, min_point);
}

void append_hex4(std::string& out, unsigned v) {
  static const char* hex = "0123456789abcdef";
  out.append("\\u00");
  out.push_back(hex[(v >> 4) & 0xF]);
  out.push_back(hex[v & 0xF]);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8_seq_len(std::string_view s, size_t i) {
  // The caller must ensure i < s.size(). The high bits of this first byte give the sequence
  // length, and its remaining low bits start the code point.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps the loop below
  // within s.
  if (i + len > s.size()) return 0;
  for (size_t j = 1; j < len; ++j) {
    const auto b = static_cast<unsigned char>(s[i + j]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. E2 82 AC starts at 0x2, grows to 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  return len;
}

}  // namespace

// Plain decimals run from 1e-5 up to below 1e16: 1e15 has point 16 and is written out, while 1e16
// has point 17 and stays "1e16". At the low end 1e-6 has point -5 and turns scientific.
std::string format_f64(double v) { return format_float(v, 16, -5); }
// The 32-bit window differs: 1e12 is still plain and 1e13 is not, while 1e-6 is plain and 1e-7 is
// not.
std::string format_f32(float v) { return format_float(v, 13, -6); }

void append_json_string(std::string& out, std::string_view v) {
  out.push_back('"');
  size_t i = 0;
  while (i < v.size()) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20) {
            append_hex4(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t len = utf8_seq_len(v, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
      // Skipping a single byte keeps any good text after a broken sequence. A lone E2 followed by
      // "A" gives U+FFFD and then "A".
      ++i;
    } else {
      out.append(v.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

// Must run before a value's text is appended, because it decides whether a comma goes first.
void JsonWriter::before_value() {
  // key() has already written the comma and marked the container as filled, so a value after a key
  // only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // With no container open there is nothing to separate, so a top-level value gets no comma.
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value(), which must see the parent's entry and not that of the new
  // container.
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Each end call needs a matching begin, and a key still waiting for its value must not be closed
  // over.
  assert(!has_member_.empty() && !after_key_);
  has_member_.pop_back();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  assert(!has_member_.empty() && !after_key_);
  has_member_.pop_back();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!has_member_.empty() && !after_key_);
  // The comma is placed here and not by before_value(), since that would put it between the name
  // and its value.
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t v) {
  before_value();
  // The longest 64-bit value, with its sign, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  out_.append(format_f64(v));
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  before_value();
  // Formatting as 32-bit keeps the text short: 0.1f gives "0.1", where widening to double first
  // would give "0.10000000149011612".
  out_.append(format_f32(v));
  return *this;
}

JsonWriter& JsonWriter::str(std::string_view v) {
  before_value();
  append_json_string(out_, v);
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  // The text is neither checked nor escaped, so the caller must pass exactly one complete JSON
  // value.
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::str_list(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& s : items) str(s);
  return end_array();
}

JsonText json_count(uint64_t n) {
  JsonWriter w;
  w.u64(n);
  return w.take();
}

JsonText json_string(std::string_view s) {
  JsonWriter w;
  w.str(s);
  return w.take();
}

JsonText json_optional_string(const std::optional<std::string>& s) {
  JsonWriter w;
  // An absent string becomes null, while a present but empty one becomes "".
  w.opt_str(s);
  return w.take();
}

JsonText json_string_list(const std::vector<std::string>& items) {
  JsonWriter w;
  w.str_list(items);
  return w.take();
}

}  // namespace tessiva::app
