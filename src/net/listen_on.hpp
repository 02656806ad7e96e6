// Service sockets on one given address, for an operator who names the addresses to serve.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "runtime/error.hpp"

namespace ondavel::net {

// An IPv6 address serves IPv6 only: IPv4 clients come in only on an IPv4 address that is named.
runtime::Result<asio::ip::tcp::acceptor> ListenTcpOn(asio::any_io_executor ex, const asio::ip::address& addr,
                                                     unsigned short port);
runtime::Result<asio::ip::udp::socket> BindUdpOn(asio::any_io_executor ex, const asio::ip::address& addr,
                                                 unsigned short port);

}  // namespace ondavel::net
