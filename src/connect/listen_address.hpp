// The local end of -L: BIND resolved and the first of its addresses that can be bound.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "runtime/error.hpp"

namespace ondavel::connect {

asio::awaitable<runtime::Result<asio::ip::tcp::acceptor>> ListenTcp(const std::string& host, std::uint16_t port);
asio::awaitable<runtime::Result<asio::ip::udp::socket>> BindUdp(const std::string& host, std::uint16_t port);

}  // namespace ondavel::connect
