// Reads from a TCP socket that tell whether more is queued behind them. With TCP_INQ on, the
// kernel hands the count of bytes still to read along with each read (and counts a received end of
// stream as one more), so a copy loop needs no read that finds nothing: it reads on at once while
// something is queued, the end included (which no new event would announce), and otherwise waits in
// the loop, where on the known Asio versions the wait costs no system call of its own.
#pragma once

#include <cstddef>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include "net/asio_internals.hpp"

#include "net/loop_op.hpp"

namespace ondavel::net {

// One read. `err` is would_block when nothing was queued and eof at the end of the stream. `more`:
// bytes or the end are still queued behind it (a guess, a full buffer, where the count is missing).
// `drained`: the count said nothing was left.
struct QueuedRead {
  asio::error_code err;
  std::size_t n = 0;
  bool more = false;
  bool drained = false;
};

// Reads once, now, from a non-blocking socket.
QueuedRead ReadQueuedNow(int fd, asio::mutable_buffer buf);

// Tells the loop that a read has just found the socket empty (or that it is newly registered and
// cannot have anything yet: dialled, not yet connected), so that the next AsyncReadQueued waits for
// an event instead of trying a read first. Anything that comes later raises an event of its own.
// For a loop run by one thread, as the service's is: the mark is set without the loop's lock.
void MarkEmpty(asio::ip::tcp::socket& socket);

// ReadQueuedNow on the socket, and MarkEmpty when the read left it empty.
QueuedRead ReadQueued(asio::ip::tcp::socket& socket, asio::mutable_buffer buf);

// A buffer a waiting read takes only once the socket has something for it, so that a socket that
// waits long holds none: `take` hands it over, `unused` takes it back after a read that found
// nothing. Both run on the loop's thread; `owner` is theirs.
struct LentBuffer {
  asio::mutable_buffer (*take)(void* owner) = nullptr;
  void (*unused)(void* owner) = nullptr;
  void* owner = nullptr;
};

#if ONDAVEL_ASIO_INTERNALS_KNOWN
namespace detail {

// The read the loop performs when the socket turns readable (or at once, unless the last read left
// the socket empty); done and exhausted when it left nothing behind.
struct ReadWork {
  asio::mutable_buffer buf;
  LentBuffer lent;  // where `buf` comes from, when it has no place yet
  std::size_t n = 0;
  bool more = false;

  reactor_op::status Perform(reactor_op& op, const ReactorSlot& slot);
  template <class Handler>
  void Complete(Handler&& handler, const asio::error_code& err) {
    std::move(handler)(err, n, more);
  }
};

}  // namespace detail
#endif

// Waits until the socket has something to read and reads it: completes with (error, bytes, more)
// as ReadQueuedNow, never with would_block. Closing the socket ends the wait with operation_aborted.
template <class Token>
auto AsyncReadQueued(asio::ip::tcp::socket& socket, asio::mutable_buffer buf, Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code, std::size_t, bool)>(
      [](auto handler, asio::ip::tcp::socket* s, asio::mutable_buffer b) {
#if ONDAVEL_ASIO_INTERNALS_KNOWN
        detail::LoopOp<detail::ReadWork, decltype(handler)>::Start(detail::SlotOf(*s), detail::ReadWork{b, {}},
                                                                  std::move(handler));
#else
        s->async_read_some(b, [h = std::move(handler), size = b.size()](const asio::error_code& e,
                                                                        std::size_t n) mutable {
          std::move(h)(e, n, !e && n == size);
        });
#endif
      },
      token, &socket, buf);
}

// AsyncReadQueued into a buffer taken from `lent` as the socket turns readable.
template <class Token>
auto AsyncReadQueued(asio::ip::tcp::socket& socket, LentBuffer lent, Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code, std::size_t, bool)>(
      [](auto handler, asio::ip::tcp::socket* s, LentBuffer l) {
#if ONDAVEL_ASIO_INTERNALS_KNOWN
        detail::LoopOp<detail::ReadWork, decltype(handler)>::Start(
            detail::SlotOf(*s), detail::ReadWork{asio::mutable_buffer(), l}, std::move(handler));
#else
        const asio::mutable_buffer b = l.take(l.owner);
        s->async_read_some(b, [h = std::move(handler), size = b.size()](const asio::error_code& e,
                                                                        std::size_t n) mutable {
          std::move(h)(e, n, !e && n == size);
        });
#endif
      },
      token, &socket, lent);
}

}  // namespace ondavel::net
