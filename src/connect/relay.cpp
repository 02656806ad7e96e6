#include "connect/relay.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace ondavel::connect {

namespace {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

asio::awaitable<void> oneWay(tcp::socket& from, tcp::socket& to) {
  CopyEnd end = co_await CopyUntilEnd(from, to);
  asio::error_code ignored;
  if (end.Clean()) {
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  // The other direction is waiting on these sockets; closing them ends it too.
  from.close(ignored);
  to.close(ignored);
}

}  // namespace

asio::awaitable<void> RelayConnections(tcp::socket& a, tcp::socket& b) {
  co_await (oneWay(a, b) && oneWay(b, a));
}

}  // namespace ondavel::connect
