// Failures are values: an Error carries the human-readable text, system errors keep the system's text
// and their code, so that callers tell failures apart by the code, never by the words.
#pragma once

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <asio/error.hpp>

namespace ondavel::runtime {

struct Error {
  std::string text;
  std::error_code code{};  // empty for failures of the service's own making
};

inline Error ErrorFrom(const std::error_code& ec) { return Error{ec.message(), ec}; }

// The code of a system call's errno, in Asio's category as the socket operations' own failures are,
// so that it compares equal to Asio's error values.
inline std::error_code ErrnoCode(int e) { return std::error_code(e, asio::system_category()); }
inline std::error_code LastErrnoCode() { return ErrnoCode(errno); }
inline Error ErrnoError(int e) { return ErrorFrom(ErrnoCode(e)); }
inline Error LastErrnoError() { return ErrnoError(errno); }

// Whether the failure is the system's errno `e`, in Asio's category or the standard library's.
inline bool HasErrno(const Error& err, int e) {
  return err.code == ErrnoCode(e) || err.code == std::error_condition(e, std::generic_category());
}

template <class T>
using Result = std::expected<T, Error>;

// For operations that have no result: empty on success.
using MaybeError = std::optional<Error>;

inline bool HasErrno(const MaybeError& err, int e) { return err && HasErrno(*err, e); }

}  // namespace ondavel::runtime
