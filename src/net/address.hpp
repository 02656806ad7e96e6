// Address texts as the logs and rules show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace ondavel::net {

// "[host]:port" when the host holds a colon, else "host:port".
std::string JoinHostPort(std::string_view host, std::string_view port);

// IPv4-mapped IPv6 addresses are shown in their IPv4 form.
asio::ip::address Unmapped(const asio::ip::address& addr);

// "a.b.c.d:port" or "[v6]:port".
std::string AddrText(const asio::ip::address& addr, std::uint16_t port);

// "127.0.0.1:port": where the service dials the forwards QEMU listens on.
std::string LoopbackText(int port);

template <class Endpoint>
std::string EndpointText(const Endpoint& ep) {
  return AddrText(ep.address(), ep.port());
}

}  // namespace ondavel::net
