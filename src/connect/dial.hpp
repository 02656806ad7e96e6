// Reaching the service: resolving its host and opening a connection that names the guest port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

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

asio::awaitable<runtime::Result<ServiceAddress>> ResolveService(std::string host, std::uint16_t port);

// Connects to the first address that answers and sends the port header (guest port, least
// significant byte first). Everything written afterwards reaches the guest port.
asio::awaitable<runtime::Result<asio::ip::tcp::socket>> DialGuest(const ServiceAddress& service,
                                                                  std::uint16_t guestPort);

}  // namespace ondavel::connect
