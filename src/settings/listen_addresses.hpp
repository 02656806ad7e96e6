// The addresses the service port listens on, as ONDAVEL_LISTEN names them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "runtime/error.hpp"

namespace ondavel::settings {

// One listen entry: an address and the port the service listens on there.
struct ListenAddress {
  asio::ip::address address;
  std::uint16_t port = 0;

  // "192.0.2.1" at the designed service port, "192.0.2.1:49210" or "[::1]:49210" at another:
  // the entry as the operator would write it.
  std::string Text() const;

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// "a.b.c.d" and "[v6]" items, each optionally followed by ":PORT" (1 to 65535; the designed
// service port without one), comma-separated (spaces around an item are ignored). Literal
// addresses only: a name would be resolved once and could mean another address later.
runtime::Result<std::vector<ListenAddress>> ParseListenAddresses(std::string_view text);

// The ports the service listens on, each once in the order named: the designed service port
// when no entry is named.
std::vector<std::uint16_t> ServicePorts(const std::vector<ListenAddress>& listen);

}  // namespace ondavel::settings
