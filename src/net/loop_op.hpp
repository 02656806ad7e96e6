// Operations of the service's own that Asio's event loop carries out as it does its own socket
// operations: at once unless the last one left the descriptor empty, else when epoll reports it
// ready. Known Asio versions only (net/asio_internals.hpp).
#pragma once

#include "net/asio_internals.hpp"

#if ONDAVEL_ASIO_INTERNALS_KNOWN
#include <utility>

#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace ondavel::net::detail {

using asio::detail::reactor_op;

// Where the loop keeps a descriptor.
struct ReactorSlot {
  asio::detail::reactor* reactor;
  int fd;
  asio::detail::reactor::per_descriptor_data state;
};
ReactorSlot SlotOf(asio::ip::tcp::socket& socket);
ReactorSlot SlotOf(asio::ip::tcp::acceptor& acceptor);
ReactorSlot SlotOf(asio::ip::udp::socket& socket);

// The next read operation started on the slot waits for an event instead of trying at once.
void MarkSlotEmpty(const ReactorSlot& slot);
// Whether the loop's last look at the descriptor saw an error or a hang-up among its events.
bool SlotSawFailure(const ReactorSlot& slot);

// `Work` makes the system call, `reactor_op::status Perform(reactor_op&, const ReactorSlot&)`
// (not_done while the descriptor has nothing for it; done_and_exhausted when it is left empty, so
// the loop waits for the next event before trying again), and hands the result to the handler,
// `void Complete(Handler&&, const asio::error_code&)`. Closing the descriptor ends a pending one
// with operation_aborted.
template <class Work, class Handler>
class LoopOp : public reactor_op {
 public:
  static void Start(ReactorSlot slot, Work work, Handler&& handler) {
    slot.reactor->start_op(asio::detail::reactor::read_op, slot.fd, slot.state,
                           new LoopOp(slot, std::move(work), std::move(handler)), false, true);
  }

 private:
  LoopOp(const ReactorSlot& slot, Work work, Handler&& handler)
      : reactor_op(asio::error_code(), &LoopOp::perform, &LoopOp::complete),
        slot_(slot),
        work_(std::move(work)),
        handler_(std::move(handler)) {}

  static status perform(reactor_op* base) {
    auto* op = static_cast<LoopOp*>(base);
    return op->work_.Perform(*op, op->slot_);
  }
  // With no owner the loop is going away: the handler is only destroyed.
  static void complete(void* owner, asio::detail::scheduler_operation* base, const asio::error_code&, std::size_t) {
    auto* op = static_cast<LoopOp*>(base);
    Handler handler(std::move(op->handler_));
    Work work(std::move(op->work_));
    const asio::error_code err = op->ec_;
    delete op;
    if (owner) work.Complete(std::move(handler), err);
  }

  ReactorSlot slot_;
  Work work_;
  Handler handler_;
};

}  // namespace ondavel::net::detail
#endif
