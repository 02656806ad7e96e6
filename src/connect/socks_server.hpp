// -D: a SOCKS5 server whose CONNECT requests for the guest's names go through the service to the
// port they name; every other destination is refused and never reaches the service.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "connect/dial.hpp"
#include "connect/options.hpp"
#include "connect/socks.hpp"

namespace ondavel::connect {

// A client that has not finished its greeting and request by then is closed without a reply.
inline constexpr std::chrono::seconds kSocksHandshakeLimit{kSocksHandshakeSeconds};

struct SocksContext {
  ServiceAddress service;
  socks::GuestNames guest;
};

// Serves the listening acceptor until the process is stopped.
asio::awaitable<int> ServeSocks(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const SocksContext> context);

}  // namespace ondavel::connect
