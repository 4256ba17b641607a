// Argument checks, the handler registry and dispatch of one invocation.
#include "app/runtime/dispatch.h"

#include <nlohmann/json.hpp>

#include <cassert>
#include <cstdio>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "app/base/applog.h"
#include "app/platform/host_calls.h"

namespace tessiva::app {

namespace {

using json = nlohmann::json;

// ---- Argument reading

// How a JSON value is described in a type or value mismatch.
std::string describe(const json& v) {
  // Scalars are shown with their value, for example "integer `-3`" or "boolean `true`". Arrays and
  // objects are named by type alone, which keeps the message short however large they are.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    // The parser stores non-negative integers as unsigned; reading them through int64_t would
    // misprint values above the signed maximum.
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + format_f64(v.get<double>()) + "`";
    case json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For a value of the wrong JSON type: 5 where text is wanted gives "invalid type: integer `5`,
// expected a string".
std::string wrong_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// For the right type outside its range: -1 for a count gives "invalid value: integer `-1`,
// expected u64".
std::string wrong_value(const json& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

// Converts one present value by its kind; the error is the reader's reason.
Result<Args::Value> convert(const json& v, ArgKind kind) {
  // Nothing is coerced: "5" is not a count. Each case must produce the variant alternative that
  // the matching Args accessor asks for, since typed() compares the held type exactly.
  switch (kind) {
    case ArgKind::Text:
      if (!v.is_string()) return Error::message(wrong_type(v, "a string"));
      return Args::Value(v.get<std::string>());
    case ArgKind::TextList: {
      if (!v.is_array()) return Error::message(wrong_type(v, "a sequence"));
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        // The first wrong element ends the conversion, and the message describes that element, not
        // the array.
        if (!e.is_string()) return Error::message(wrong_type(e, "a string"));
        out.push_back(e.get<std::string>());
      }
      return Args::Value(std::move(out));
    }
    case ArgKind::Count:
      // Order matters: is_number_integer() is also true for unsigned values, so only after this
      // test does it mean a negative number. Integers too big for uint64_t are parsed as floating
      // point and end as an invalid type.
      if (v.is_number_unsigned()) return Args::Value(v.get<uint64_t>());
      if (v.is_number_integer()) return Error::message(wrong_value(v, "u64"));  // negative
      return Error::message(wrong_type(v, "u64"));
    case ArgKind::ProcessId:
      if (v.is_number_unsigned()) {
        const uint64_t n = v.get<uint64_t>();
        // Checked before the cast, which would otherwise turn 4294967296 into process id 0.
        if (n > UINT32_MAX) return Error::message(wrong_value(v, "u32"));
        return Args::Value(static_cast<uint32_t>(n));
      }
      if (v.is_number_integer()) return Error::message(wrong_value(v, "u32"));
      return Error::message(wrong_type(v, "u32"));
    case ArgKind::Coordinate:
      if (!v.is_number()) return Error::message(wrong_type(v, "f32"));
      return Args::Value(static_cast<float>(v.get<double>()));
    case ArgKind::Flag:
      if (!v.is_boolean()) return Error::message(wrong_type(v, "a boolean"));
      return Args::Value(v.get<bool>());
    case ArgKind::OptText:
      if (v.is_null()) return Args::Value(std::optional<std::string>());
      if (!v.is_string()) return Error::message(wrong_type(v, "a string"));
      // Wrapped explicitly so the variant holds an optional; a bare string would select the
      // alternative that text() reads, not opt_text().
      return Args::Value(std::optional<std::string>(v.get<std::string>()));
    case ArgKind::OptFlag:
      // Stored as a plain bool, so handlers read both flag kinds through flag().
      if (v.is_null()) return Args::Value(false);
      if (!v.is_boolean()) return Error::message(wrong_type(v, "a boolean"));
      return Args::Value(v.get<bool>());
  }
  return Error::message("unknown argument kind");
}

// The value of an optional kind when its key is absent.
std::optional<Args::Value> absent_value(ArgKind kind) {
  // These defaults match what convert() makes of null. For other kinds the empty result tells
  // Args::read to report a missing key.
  if (kind == ArgKind::OptText) return Args::Value(std::optional<std::string>());
  if (kind == ArgKind::OptFlag) return Args::Value(false);
  return std::nullopt;
}

// ---- Replies

platform::InvokeReply to_reply(Result<JsonText> r) {
  if (r) return platform::InvokeReply{true, std::move(r->text)};
  return platform::InvokeReply{false, r.error().text()};
}

// Argument checks, then the handler; every failure as the page's error text.
Result<JsonText> run_checked(AppState& st, const CommandSpec& spec, std::string_view payload, std::string_view window) {
  // Arguments come before the handler lookup, so a bad argument is reported even for a command
  // that has no handler yet.
  TRY_ASSIGN(args, Args::read(spec, payload, window));
  Handler h = command_registry().find(spec.name);
  if (!h) return Error::message("not available yet: " + std::string(spec.name));
  try {
    // An exception must not leave this function: invoke_handler sends the reply only after it
    // returns, so the page would otherwise get no answer from that step.
    return h(st, *args);
  } catch (const std::exception& e) {
    const std::string text = std::string(spec.name) + ": internal error: " + e.what();
    std::fprintf(stderr, "%s\n", text.c_str());
    applog::append_line(text);
    return Error::message(text);
  } catch (...) {
    const std::string text = std::string(spec.name) + ": internal error";
    std::fprintf(stderr, "%s\n", text.c_str());
    applog::append_line(text);
    return Error::message(text);
  }
}

}  // namespace

// Gives, for example, "invalid args `limit` for command `on_this_day`: " followed by the reason.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Result<Args> Args::read(const CommandSpec& spec, std::string_view payload_json, std::string_view window) {
  Args args{std::string(spec.name), std::string(window)};
  // A command without arguments never looks at its payload, so even malformed JSON is accepted
  // there.
  if (spec.args.empty()) return args;
  // An empty body carries no arguments at all, like a payload that is not an object.
  json payload = payload_json.empty() ? json() : json::parse(payload_json, nullptr, false);
  // With exceptions turned off, parse marks bad JSON as discarded. An empty body became null
  // above, so it counts as missing keys, not as a bytes payload.
  const bool bytes = payload.is_discarded();
  const std::string command(spec.name);
  for (const auto& a : spec.args) {
    const std::string key(a.key);
    // Tested inside the loop so the message can name the first declared key. It applies to
    // optional keys too.
    if (bytes) {
      return Error::message(invalid_args_text(
          key, command,
          "command " + command + " expected a value for key " + key + " but the IPC call used a bytes payload"));
    }
    // Stays null only when the key is absent; a JSON null is a present value and goes to
    // convert(). A payload such as [1] has no keys, so a command with only optional arguments
    // still runs on defaults. Keys the table does not declare are ignored.
    const json* v = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(key);
      if (it != payload.end()) v = &*it;
    }
    if (!v) {
      if (auto dflt = absent_value(a.kind)) {
        args.set(key, std::move(*dflt));
        continue;
      }
      return Error::message(invalid_args_text(key, command, "command " + command + " missing required key " + key));
    }
    auto converted = convert(*v, a.kind);
    // The first failure in table order ends the read, so later arguments are not checked.
    if (!converted) return Error::message(invalid_args_text(key, command, converted.error().text()));
    args.set(key, std::move(*converted));
  }
  return args;
}

// The pointer leads into this object's own values, so it must not be kept beyond the Args.
const Args::Value* Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {
// Reading a key with an accessor of another kind is a programming error: it asserts in debug
// builds. With NDEBUG the caller gets a shared empty value instead, such as "" or 0.
template <class V>
const V& typed(const Args::Value* v) {
  static const V empty{};
  if (!v || !std::holds_alternative<V>(*v)) {
    assert(false && "argument not declared with this kind");
    return empty;
  }
  return std::get<V>(*v);
}
}  // namespace

const std::string& Args::text(std::string_view key) const { return typed<std::string>(find(key)); }
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return typed<std::vector<std::string>>(find(key));
}
uint64_t Args::count(std::string_view key) const { return typed<uint64_t>(find(key)); }
uint32_t Args::pid(std::string_view key) const { return typed<uint32_t>(find(key)); }
float Args::coord(std::string_view key) const { return typed<float>(find(key)); }
bool Args::flag(std::string_view key) const { return typed<bool>(find(key)); }
const std::optional<std::string>& Args::opt_text(std::string_view key) const {
  return typed<std::optional<std::string>>(find(key));
}

// Accepts a handler only for a name in the table, only if it is not null, and only once: the first
// registration stays. Refused names are collected so command_registry() can print them.
bool CommandRegistry::add(std::string_view name, Handler handler) {
  const CommandSpec* spec = find_command(name);
  if (!spec || !handler || find(name)) {
    refused_.emplace_back(name);
    return false;
  }
  // Keeps the table's name, which lasts as long as the process, rather than the caller's view.
  handlers_.emplace_back(spec->name, handler);
  return true;
}

Handler CommandRegistry::find(std::string_view name) const {
  for (const auto& [n, h] : handlers_) {
    if (n == name) return h;
  }
  return nullptr;
}

// Filled on first use and constant from then on, so pool threads read it without a lock. A refused
// handler is only printed; the remaining commands still work.
const CommandRegistry& command_registry() {
  static const CommandRegistry registry = [] {
    CommandRegistry r;
    register_all_commands(r);
    for (const auto& name : r.refused()) {
      std::fprintf(stderr, "dispatch: handler for %s refused (unknown or registered twice)\n", name.c_str());
    }
    return r;
  }();
  return registry;
}

// False means the name is unknown and the reply was not called, so the caller must answer. True
// means a task was submitted and will answer through inv.reply.
bool invoke_handler(AppState& st, Invocation inv) {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  TaskPool& pool = spec->mode == CommandMode::Sync ? st.runtime->sync_lane() : st.runtime->commands();
  // The task owns the invocation; AppState outlives every task.
  pool.submit([&st, spec, inv = std::move(inv)]() mutable {
    auto reply = to_reply(run_checked(st, *spec, inv.payload, inv.window));
    inv.reply(std::move(reply));
  });
  return true;
}

// The returned function holds only a reference to the state, so the state must outlive it.
platform::InvokeFn make_invoke_fn(AppState& st) {
  return [&st](const std::string& window, const std::string& command, const std::string& args_json,
               std::function<void(platform::InvokeReply)> reply) {
    // Host calls are tested first, so a table command with the same name would not be reached from
    // the page.
    if (platform::is_host_call(command)) {
      if (!st.app.host) {
        reply(platform::InvokeReply{false, command_not_found_text(command)});
        return;
      }
      platform::handle_host_call(*st.app.host, st.app.events.get(), command, args_json, std::move(reply));
      return;
    }
    // The reply is copied, not moved, because the next line still needs it after the invocation
    // has been moved away. Only one of the two copies gets called.
    Invocation inv{window, command, args_json, reply};
    if (!invoke_handler(st, std::move(inv))) reply(platform::InvokeReply{false, command_not_found_text(command)});
  };
}

// Runs the command on the calling thread and returns its result directly, with the same argument
// checks and exception handling as a page call. It uses no pool and does not recognise host calls,
// which end as "not found" unless the table has the name.
Result<JsonText> run_command(AppState& st, std::string_view command, std::string_view payload_json,
                             std::string_view window) {
  const CommandSpec* spec = find_command(command);
  if (!spec) return Error::message(command_not_found_text(command));
  return run_checked(st, *spec, payload_json, window);
}

}  // namespace tessiva::app
