// Completion token for every asynchronous call: failures come back as values, never as exceptions.
// The one place that knows Asio's versions apart: 1.30 (Debian 13) has only `asio::as_tuple`,
// 1.22 (Debian 12) only the experimental one.
#pragma once

#include <asio/version.hpp>

#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif
#include <asio/use_awaitable.hpp>

namespace ondavel::runtime {

#if ASIO_VERSION >= 102400
inline constexpr auto AsTuple = asio::as_tuple(asio::use_awaitable);
#else
inline constexpr auto AsTuple = asio::experimental::as_tuple(asio::use_awaitable);
#endif

}  // namespace ondavel::runtime
