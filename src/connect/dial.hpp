// Reaching the service: resolving its host and opening a connection that names the guest port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "net/resolve.hpp"
#include "runtime/error.hpp"

namespace ondavel::connect {

// A connection attempt that gets no answer is given up after this long; then the next address is tried.
inline constexpr std::chrono::seconds kConnectLimit{10};

struct ServiceAddress {
  std::string host;
  std::uint16_t port = 0;
  std::vector<asio::ip::tcp::endpoint> endpoints;  // in the resolver's order

  // "host:port", or "host (addr:port)" when the host is a name.
  std::string Describe(const asio::ip::tcp::endpoint& ep) const;
};

// Every address of host:port, with the failure as the user reads it.
template <class Protocol>
asio::awaitable<runtime::Result<std::vector<typename Protocol::endpoint>>> ResolveAll(
    const std::string& host, std::uint16_t port, typename Protocol::resolver::flags flags = {}) {
  auto endpoints = co_await net::Resolve<Protocol>(co_await asio::this_coro::executor, host, std::to_string(port),
                                                   flags | Protocol::resolver::numeric_service);
  if (!endpoints) co_return std::unexpected(runtime::Error{"cannot resolve " + host + ": " + endpoints.error().text});
  co_return endpoints;
}

asio::awaitable<runtime::Result<ServiceAddress>> ResolveService(std::string host, std::uint16_t port);

// Connects to the first address that answers and sends the port header (guest port, least
// significant byte first). Everything written afterwards reaches the guest port.
asio::awaitable<runtime::Result<asio::ip::tcp::socket>> DialGuest(const ServiceAddress& service,
                                                                  std::uint16_t guestPort);

}  // namespace ondavel::connect
