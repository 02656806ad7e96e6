// The local end of -L: BIND resolved and the first of its addresses that can be bound.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "runtime/error.hpp"

namespace ondavel::connect {

// Bound, not yet listening: every port of a command line is had before any is served.
asio::awaitable<runtime::Result<asio::ip::tcp::acceptor>> BindTcp(const std::string& host, std::uint16_t port);
runtime::Result<void> StartListening(asio::ip::tcp::acceptor& acceptor);
asio::awaitable<runtime::Result<asio::ip::udp::socket>> BindUdp(const std::string& host, std::uint16_t port);

}  // namespace ondavel::connect
