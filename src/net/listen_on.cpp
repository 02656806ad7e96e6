/*
 * Opens a TCP listener or a UDP socket on one address and port. Each step runs only while the
 * error code is clear, so the first failure is the one returned.
 */
#include "net/listen_on.hpp"

#include <asio/ip/v6_only.hpp>

namespace ondavel::net {

namespace {

template <class Socket, class Endpoint>
asio::error_code openOn(Socket& socket, const Endpoint& ep) {
  asio::error_code err;
  socket.open(ep.protocol(), err);
  // Has to come before the bind. Without it a socket on :: could also take IPv4 traffic and clash
  // with one on 0.0.0.0.
  if (!err && ep.address().is_v6()) socket.set_option(asio::ip::v6_only(true), err);
  return err;
}

}  // namespace

runtime::Result<asio::ip::tcp::acceptor> ListenTcpOn(asio::any_io_executor ex, const asio::ip::address& addr,
                                                     unsigned short port) {
  using asio::ip::tcp;
  tcp::acceptor listener(ex);
  const tcp::endpoint ep(addr, port);
  asio::error_code err = openOn(listener, ep);
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT.
  if (!err) listener.set_option(tcp::acceptor::reuse_address(true), err);
  if (!err) listener.bind(ep, err);
  if (!err) listener.listen(asio::socket_base::max_listen_connections, err);
  if (err) return std::unexpected(runtime::ErrorFrom(err));
  return listener;
}

runtime::Result<asio::ip::udp::socket> BindUdpOn(asio::any_io_executor ex, const asio::ip::address& addr,
                                                 unsigned short port) {
  using asio::ip::udp;
  udp::socket socket(ex);
  const udp::endpoint ep(addr, port);
  asio::error_code err = openOn(socket, ep);
  if (!err) socket.bind(ep, err);
  if (err) return std::unexpected(runtime::ErrorFrom(err));
  return socket;
}

}  // namespace ondavel::net
