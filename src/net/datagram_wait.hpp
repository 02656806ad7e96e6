// Waiting for datagrams on a UDP socket at the least cost the loop allows: no system call to arm the
// wait (Asio's async_wait re-arms the descriptor with epoll_ctl each time), and no read that finds
// nothing once a read has shown the queue empty: the reader says so with MarkDrained, and the next
// wait goes to epoll. A datagram that comes later raises an event of its own.
#pragma once

#include <utility>

#include <asio/async_result.hpp>
#include <asio/ip/udp.hpp>

#include "net/loop_op.hpp"

namespace ondavel::net {

// Tells the loop that a read has just found the socket's queue empty (would_block). For a loop run
// by one thread, as the service's is.
void MarkDrained(asio::ip::udp::socket& socket);

// The same after a read that took fewer datagrams than it had room for: that too leaves the queue
// empty, unless an error stopped it, which the socket keeps for the next read and the loop's last
// event showed; then the next wait does not wait.
void MarkDrainedAfterShortRead(asio::ip::udp::socket& socket);

#if ONDAVEL_ASIO_INTERNALS_KNOWN
namespace detail {

// Nothing to do but complete: at once, unless the socket was marked drained since its last event.
struct WaitWork {
  reactor_op::status Perform(reactor_op&, const ReactorSlot&) { return reactor_op::done; }
  template <class Handler>
  void Complete(Handler&& handler, const asio::error_code& err) {
    std::move(handler)(err);
  }
};

}  // namespace detail
#endif

// Completes with (error) when the socket may have a datagram to read; a read may still find none
// (would_block). Closing the socket ends the wait with operation_aborted.
template <class Token>
auto AsyncWaitDatagrams(asio::ip::udp::socket& socket, Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code)>(
      [](auto handler, asio::ip::udp::socket* s) {
#if ONDAVEL_ASIO_INTERNALS_KNOWN
        detail::LoopOp<detail::WaitWork, decltype(handler)>::Start(detail::SlotOf(*s), detail::WaitWork{},
                                                                  std::move(handler));
#else
        s->async_wait(asio::ip::udp::socket::wait_read, std::move(handler));
#endif
      },
      token, &socket);
}

}  // namespace ondavel::net
