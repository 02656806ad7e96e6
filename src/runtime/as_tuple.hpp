// Completion token for every asynchronous call: failures come back as values, never as exceptions.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ondavel::runtime {

inline constexpr auto AsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace ondavel::runtime
