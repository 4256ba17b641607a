// Result<T>: the value of an operation that can fail in an expected way.
// The error is the user-facing text ("sqlite: …", "io: …" or a short sentence);
// its kind tells catalog storage failures apart from plain messages.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tessiva {

class Error {
 public:
  // Transient: a connection that could not be made, broke, stalled or timed
  // out; shown as is, and worth trying again later.
  enum class Kind { Message, Sqlite, Io, Transient };

  Error() = default;
  explicit Error(std::string text, Kind kind = Kind::Message) : kind_(kind), detail_(std::move(text)) {}

  static Error message(std::string text) { return Error(std::move(text), Kind::Message); }
  // SQLite or statement-layer failure; displayed as "sqlite: " + detail.
  static Error sqlite(std::string detail) { return Error(std::move(detail), Kind::Sqlite); }
  // Operating-system I/O failure; displayed as "io: " + detail.
  static Error io(std::string detail) { return Error(std::move(detail), Kind::Io); }
  static Error transient(std::string text) { return Error(std::move(text), Kind::Transient); }

  Kind kind() const { return kind_; }
  // The text without its prefix.
  const std::string& detail() const { return detail_; }
  // The display form a user sees.
  std::string text() const {
    switch (kind_) {
      case Kind::Sqlite: return "sqlite: " + detail_;
      case Kind::Io: return "io: " + detail_;
      case Kind::Message:
      case Kind::Transient: break;
    }
    return detail_;
  }

 private:
  Kind kind_ = Kind::Message;
  std::string detail_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    assert(!ok_);
    return err_;
  }

 private:
  Error err_;
  bool ok_ = true;
};

// Binds `var` to the Result of `expr` and returns its error early on failure:
//   TRY_ASSIGN(rows, cat.face_ids(s));   // then use *rows
#define TRY_ASSIGN(var, expr) \
  auto var = (expr);          \
  if (!var) return var.error()

// Ok() reads better than Result<void>{} at a return site.
inline Result<void> Ok() { return {}; }

}  // namespace tessiva
