/*
 * Turns a bind host and port into a local socket, trying the resolved addresses in order until one
 * binds. BindTcp and BindUdp share bindFirst and differ in the setup step between open and bind.
 * TCP needs a second call, StartListening, before it accepts connections.
 */
#include "connect/listen_address.hpp"

#include <asio/this_coro.hpp>

#include "connect/dial.hpp"
#include "net/address.hpp"

namespace ondavel::connect {

namespace {

using runtime::Error;

// Opens and binds a socket of `Protocol` on the first address of `host` that allows it.
template <class Protocol, class Socket, class Setup>
asio::awaitable<runtime::Result<Socket>> bindFirst(const std::string& host, std::uint16_t port, Setup setup) {
  auto endpoints = co_await ResolveAll<Protocol>(host, port, Protocol::resolver::passive);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto ex = co_await asio::this_coro::executor;
  Error last;
  for (const auto& ep : *endpoints) {
    // A fresh socket for each address, so one that failed is closed before the next is tried.
    Socket socket(ex);
    asio::error_code ec;
    socket.open(ep.protocol(), ec);
    // Setup needs an open socket, and reuse_address affects the bind only if it is set before it.
    if (!ec) setup(socket, ec);
    if (!ec) socket.bind(ep, ec);
    if (!ec) co_return std::move(socket);
    // Overwritten on each failure: if two addresses both fail, the message names the second.
    last = Error{"cannot listen on " + net::EndpointText(ep) + ": " + ec.message(), ec};
  }
  co_return std::unexpected(last);
}

}  // namespace

asio::awaitable<runtime::Result<asio::ip::tcp::acceptor>> BindTcp(const std::string& host, std::uint16_t port) {
  co_return co_await bindFirst<asio::ip::tcp, asio::ip::tcp::acceptor>(
      host, port, [](asio::ip::tcp::acceptor& a, asio::error_code& ec) {
        // A restarted forward must not wait for the old connections' TIME_WAIT.
        a.set_option(asio::socket_base::reuse_address(true), ec);
      });
}

runtime::Result<void> StartListening(asio::ip::tcp::acceptor& acceptor) {
  asio::error_code ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return {};
  // A separate code keeps the address lookup from overwriting the listen error that is about to be
  // reported.
  asio::error_code ignored;
  const auto at = acceptor.local_endpoint(ignored);
  return std::unexpected(Error{"cannot listen on " + net::EndpointText(at) + ": " + ec.message(), ec});
}

// The empty setup leaves address reuse off, since on Linux it would let two UDP sockets share the
// port.
asio::awaitable<runtime::Result<asio::ip::udp::socket>> BindUdp(const std::string& host, std::uint16_t port) {
  co_return co_await bindFirst<asio::ip::udp, asio::ip::udp::socket>(host, port,
                                                                      [](asio::ip::udp::socket&, asio::error_code&) {});
}

}  // namespace ondavel::connect
