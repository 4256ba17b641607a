// The one JSON writer for everything the back end sends: command replies and
// event payloads. Compact text, keys in the order they are written, strings with
// the standard escapes, floats in their shortest round-trip form (32-bit floats
// as 32-bit), NaN and infinities as null. Parsing is left to nlohmann-json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessiva::app {

// A finished JSON value as text (a reply body or an event payload).
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

// Builds one JSON value into a growing buffer. Commas and colons are placed
// by the writer; the caller only opens, fills and closes containers. Any thread;
// one writer per thread.
//
//   JsonWriter w;
//   w.begin_object().key("found").u64(3).key("name").str("a\"b").end_object();
//   w.text();   // {"found":3,"name":"a\"b"}
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  // ---- Containers
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next member's name; must be followed by exactly one value.
  JsonWriter& key(std::string_view name);

  // ---- Values
  JsonWriter& null();
  JsonWriter& boolean(bool v);
  JsonWriter& i64(int64_t v);
  JsonWriter& u64(uint64_t v);
  // Shortest text that reads back to the same 64-bit / 32-bit value; integral
  // values keep a ".0" (12.0); NaN and infinities are written as null.
  JsonWriter& f64(double v);
  JsonWriter& f32(float v);
  // A JSON string; invalid UTF-8 bytes are replaced by U+FFFD so the output is
  // always valid JSON.
  JsonWriter& str(std::string_view v);
  // A value that is already JSON text (a nested reply); inserted unchanged.
  JsonWriter& raw(std::string_view json);

  // ---- Optional values: null when absent
  JsonWriter& opt_str(const std::optional<std::string>& v) { return v ? str(*v) : null(); }
  JsonWriter& opt_i64(const std::optional<int64_t>& v) { return v ? i64(*v) : null(); }
  JsonWriter& opt_f64(const std::optional<double>& v) { return v ? f64(*v) : null(); }
  JsonWriter& opt_f32(const std::optional<float>& v) { return v ? f32(*v) : null(); }

  // An array of strings.
  JsonWriter& str_list(const std::vector<std::string>& items);

  const std::string& text() const { return out_; }
  JsonText take() { return JsonText{std::move(out_)}; }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: true once it holds a member.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// ---- Number and string formatting, exposed for the writer's tests and for
// modules that build text by hand.
// Shortest round-trip form: "0.1", "12.0", "1e21", "1.5e-7"; "null" when not finite.
std::string format_f64(double v);
std::string format_f32(float v);
// Appends `v` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view v);

// Small ready-made values for replies.
inline JsonText json_null() { return JsonText{"null"}; }
JsonText json_count(uint64_t n);
JsonText json_string(std::string_view s);
JsonText json_optional_string(const std::optional<std::string>& s);
JsonText json_string_list(const std::vector<std::string>& items);

}  // namespace tessiva::app
