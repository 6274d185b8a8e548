// Errors as values. Every fallible operation inside brisklet returns a
// Result<T> (or a Status) that carries either the value or an Error with a
// kind, a message and, for some, a detail; the Python boundary is the only
// place that turns an Error into an exception. Plain value types: no locks,
// any thread.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace brisklet {

enum class ErrorKind {
  kInvalidInterval,   // -> ValueError
  kInvalidCron,       // -> ValueError
  kInvalidValue,      // option or max_workers validation -> ValueError
  kAlreadyRunning,    // -> RuntimeError
  kThreadStartFailed, // -> RuntimeError
  kNoSuchJob,         // -> KeyError
  kInternal,          // -> the module's internal-error exception
};

struct Error {
  ErrorKind kind;
  std::string message;
  // What exactly was wrong, when the message alone does not say (which
  // field of a cron expression, and why). The message stays fixed, since
  // callers match on it; the Python boundary adds the detail as a note.
  // Empty: nothing to add.
  std::string detail = {};
};

inline Error internal_error(std::string message) {
  return Error{ErrorKind::kInternal, std::move(message)};
}

// The one text every unrepresentable instant sum ends with.
inline constexpr const char kOverflowMessage[] =
    "overflow when adding duration to instant";

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

struct Ok {};
using Status = Result<Ok>;

}  // namespace brisklet
