// Name lookup for both protocols, shared by the service and the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "net/proto.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/error.hpp"

namespace ondavel::net {

// Every address of host:port, in the resolver's order; never empty on success. The error keeps the
// system's text.
template <class Protocol>
asio::awaitable<runtime::Result<std::vector<typename Protocol::endpoint>>> Resolve(
    asio::any_io_executor ex, const std::string& host, const std::string& port,
    typename Protocol::resolver::flags flags = {}) {
  typename Protocol::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, port, flags, runtime::AsTuple);
  if (ec) co_return std::unexpected(runtime::ErrorFrom(ec));
  std::vector<typename Protocol::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return std::unexpected(runtime::Error{"no addresses for " + host});
  co_return endpoints;
}

struct ResolvedAddr {
  asio::ip::address address;
  std::uint16_t port = 0;
};

// Resolves "host:port" for "tcp" or "udp". Address literals and numeric ports need no lookup (and the
// call then completes without suspending); a host name gives its first IPv4 address, else its first one.
asio::awaitable<runtime::Result<ResolvedAddr>> ResolveAddr(asio::any_io_executor ex, std::string network,
                                                           std::string addr);
// The same for a host (without brackets) and a port already apart.
asio::awaitable<runtime::Result<ResolvedAddr>> ResolveAddr(asio::any_io_executor ex, Proto proto, std::string host,
                                                           std::uint16_t port);

}  // namespace ondavel::net
