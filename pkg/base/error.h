// Error and Result: the one error type shared by every component.
//
// An Error is either "no error" (default-constructed) or a failure carrying the
// exact message text that callers print with %v, plus a kind that lets callers
// tell a few failures apart (a missing object, a refused credential, the end of
// input) without parsing text. Values are cheap to copy and safe to share
// between threads once built.
//
//   base::Error err = DoThing();
//   if (err) { return base::Errorf("failed to do thing: %v", err); }
#pragma once

#include <string>
#include <utility>

#include "pkg/base/format.h"

namespace base {

enum class ErrorKind {
  kGeneric,
  kNotFound,      // a Kubernetes object or cached entry that does not exist
  kUnauthorized,  // an HTTP 401 answer from a peer
  kEndOfInput,    // "EOF": input ended before anything was read
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int http_status = 0)
      : failed_(true), message_(std::move(message)), kind_(kind), http_status_(http_status) {}

  // True when this is a failure, so that `if (err)` reads as in Go.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The HTTP status that caused the failure, 0 when none did.
  int http_status() const { return http_status_; }

  bool IsNotFound() const { return failed_ && kind_ == ErrorKind::kNotFound; }
  bool IsUnauthorized() const { return failed_ && kind_ == ErrorKind::kUnauthorized; }

  // The text that %v prints: the message, or "<nil>" for no error.
  std::string String() const { return failed_ ? message_ : std::string("<nil>"); }

 private:
  bool failed_ = false;
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int http_status_ = 0;
};

// A new generic error whose text is Sprintf(fmt, args...).
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return Error(base::format::Sprintf(fmt, args...));
}

// A value or an error, Go's (T, error) pair.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose
  bool ok() const { return err.ok(); }
};

}  // namespace base
