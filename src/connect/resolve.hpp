// Name lookup for both protocols, with the failure as the user reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "connect/use_tuple.hpp"
#include "runtime/error.hpp"

namespace ondavel::connect {

// Every address of host:port, in the resolver's order; never empty on success.
template <class Protocol>
asio::awaitable<runtime::Result<std::vector<typename Protocol::endpoint>>> Resolve(
    const std::string& host, std::uint16_t port, typename Protocol::resolver::flags flags = {}) {
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                       flags | Protocol::resolver::numeric_service, kUseTuple);
  if (ec) co_return std::unexpected(runtime::Error{"cannot resolve " + host + ": " + ec.message()});
  std::vector<typename Protocol::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return std::unexpected(runtime::Error{"cannot resolve " + host + ": no address"});
  co_return endpoints;
}

}  // namespace ondavel::connect
