// Failures are values: an Error carries the human-readable text, system errors keep the system's text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace ondavel::runtime {

struct Error {
  std::string text;
};

inline Error ErrorFrom(const std::error_code& ec) { return Error{ec.message()}; }

template <class T>
using Result = std::expected<T, Error>;

// For operations that have no result: empty on success.
using MaybeError = std::optional<Error>;

}  // namespace ondavel::runtime
