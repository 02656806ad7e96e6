// Asio sockets the service made itself and told Asio about, so Asio spares system calls it would
// otherwise make per connection: a descriptor created with SOCK_NONBLOCK needs no switch before
// its first operation, and a descriptor that no other one shares leaves epoll by itself on close
// (Asio removes a socket it did not open itself explicitly, in case a duplicate keeps it open).
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>

#include "net/loop_op.hpp"

namespace ondavel::net {

// Wraps `fd`, a TCP socket of `protocol` created non-blocking and never duplicated, and registers
// it with the loop. On failure the descriptor is closed and `err` set.
asio::ip::tcp::socket AdoptNonBlocking(const asio::any_io_executor& ex, const asio::ip::tcp& protocol, int fd,
                                       asio::error_code& err);

// Switches an accepted socket non-blocking and marks it as the only descriptor of its file.
void OwnAccepted(asio::ip::tcp::socket& socket, asio::error_code& err);

#if ONDAVEL_ASIO_INTERNALS_KNOWN
namespace detail {

// accept4, which makes the socket non-blocking and close-on-exec in the same call.
struct AcceptWork {
  asio::any_io_executor ex;
  asio::ip::tcp::endpoint* remote;
  int fd = -1;

  AcceptWork(asio::any_io_executor ex, asio::ip::tcp::endpoint* remote) : ex(std::move(ex)), remote(remote) {}
  AcceptWork(AcceptWork&& o) noexcept : ex(std::move(o.ex)), remote(o.remote), fd(std::exchange(o.fd, -1)) {}
  ~AcceptWork();
  reactor_op::status Perform(reactor_op& op, const ReactorSlot& slot);
  asio::ip::tcp::socket Take(asio::error_code& err);
  template <class Handler>
  void Complete(Handler&& handler, asio::error_code err) {
    asio::ip::tcp::socket socket = Take(err);
    std::move(handler)(err, std::move(socket));
  }
};

}  // namespace detail
#endif

// Accepts the next client as a socket that is non-blocking, close-on-exec and marked as above;
// completes with (error, socket) and sets `remote`. On the known Asio versions without a system
// call beyond the accept and the loop's registration.
template <class Token>
auto AsyncAcceptOwned(asio::ip::tcp::acceptor& listener, asio::ip::tcp::endpoint& remote, Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code, asio::ip::tcp::socket)>(
      [](auto handler, asio::ip::tcp::acceptor* l, asio::ip::tcp::endpoint* r) {
#if ONDAVEL_ASIO_INTERNALS_KNOWN
        asio::error_code ignored;  // a listener that stays blocking fails its accept instead
        if (!l->non_blocking()) l->non_blocking(true, ignored);  // once, on the first accept
        detail::LoopOp<detail::AcceptWork, decltype(handler)>::Start(
            detail::SlotOf(*l), detail::AcceptWork(l->get_executor(), r), std::move(handler));
#else
        l->async_accept(*r, [h = std::move(handler)](asio::error_code e, asio::ip::tcp::socket s) mutable {
          if (!e) OwnAccepted(s, e);
          std::move(h)(e, std::move(s));
        });
#endif
      },
      token, &listener, &remote);
}

// Whether this Asio's socket state is the one the functions above set directly (else they take
// Asio's public interface), and that state itself: for the check that it still means the same.
bool KnowsAsioSocketState();
unsigned AsioSocketState(asio::ip::tcp::socket& socket);

}  // namespace ondavel::net
