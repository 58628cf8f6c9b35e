// base/error: errors as values.
//
// An Error is either empty (success) or carries a text, a kind and an
// optional wrapped cause. Texts follow the system's wording (lower case, Go
// style: "open /x: no such file or directory"); callers classify by kind
// first and by text second. Errors are immutable and cheap to copy; a copy
// keeps its identity, so fixed error values can be compared with Is().
// Thread-safe: an Error may be shared between threads freely.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

enum class ErrorKind {
  None,        // success
  Generic,     // no particular class
  Transport,   // a network connection failed (refused, reset, early close, lookup)
  Stall,       // a transfer stopped making progress
  Status,      // a peer answered with an unexpected status
  Cancelled,   // "context canceled"
  Deadline,    // "context deadline exceeded"
  Permission,  // EACCES / EPERM
  NotFound,    // ENOENT and other "it is not there"
  Exists,      // EEXIST
  Invalid,     // bad input
  Data,        // malformed data from a file or a peer
  Closed,      // a queue or object was already closed
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  Error(ErrorKind kind, std::string text);
  // An error of the given kind and text that also records the errno it came
  // from, so callers can classify it by errno rather than by its words.
  Error(ErrorKind kind, std::string text, int errnum);

  static Error New(std::string text) { return Error(ErrorKind::Generic, std::move(text)); }
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // From an errno value: "op path: text" (path and op may be empty).
  static Error Errno(int err, std::string_view op = {}, std::string_view path = {});

  // A new error with the given full text that wraps this one; it keeps this
  // error's kind unless one is given. The text is complete as passed: write
  // the cause into it where the wording wants it ("step error: " + e.Text()).
  Error Wrap(std::string text) const;
  Error Wrap(std::string text, ErrorKind kind) const;
  // "prefix: <text>", the most common wrapping.
  Error Prefix(std::string_view prefix) const;

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when it is an error

  const std::string& Text() const;
  ErrorKind Kind() const { return rep_ ? rep_->kind : ErrorKind::None; }
  int Errnum() const;  // the errno of the innermost errno error, or 0
  Error Cause() const;

  // True when this error or any error it wraps is `target` (the same value,
  // not just the same text).
  bool Is(const Error& target) const;
  // True when this error or any it wraps has the kind.
  bool IsKind(ErrorKind kind) const;

 private:
  struct Rep {
    ErrorKind kind;
    std::string text;
    int errnum = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The errno's text in Go's wording: lower case, e.g. "no such file or directory".
std::string ErrnoText(int err);

// The two errors of a finished context, with their fixed texts.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// Result<T>: a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {   // NOLINT
    if (std::get<Error>(v_).ok()) v_ = Error::New("Result built from an empty error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
