// The error value of the package manager and the process controller, and a small result type.
//
// An Error carries its outermost message, the only part ever shown to the user.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarn {

// What the front end still does with an error before it ends with a failing status.
enum class ErrorReport : uint8_t {
  Log,   // logs the message at ERROR, after the command's name ("pkg error: ...")
  Done,  // nothing more: the message was logged where the error was found
  Stop,  // writes the message alone on standard error: the command could not go on (no home
         // directory, unreadable input)
};

struct Error {
  std::string message;
  ErrorReport report = ErrorReport::Log;
};

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok() && "value() of a failed Expected");
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok() && "value() of a failed Expected");
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok() && "value() of a failed Expected");
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    assert(!ok() && "error() of a successful Expected");
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!ok() && "error() of a successful Expected");
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

struct Ok {};

// Success without a value, or an Error.
using Status = Expected<Ok>;

}  // namespace tarn
