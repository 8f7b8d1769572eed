// Error values: every fallible operation returns Result<T>; nothing crosses a package boundary
// as an exception.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace borvanek::base {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Status is a Result without a value: success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace borvanek::base
