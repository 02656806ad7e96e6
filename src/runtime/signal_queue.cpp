/*
 * A pump coroutine, started by the constructor, moves signals from the signal set into a one-slot
 * channel that Receive reads.
 */
#include "runtime/signal_queue.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/as_tuple.hpp"
#include "runtime/live_task.hpp"

namespace ondavel::runtime {

SignalQueue::SignalQueue(asio::any_io_executor ex, std::initializer_list<int> signals)
    : set_(ex), pending_(ex, 1) {
  for (int s : signals) set_.add(s);
  asio::co_spawn(ex, pump(), asio::detached);
}

asio::awaitable<void> SignalQueue::pump() {
  LiveTask task("signal listener");
  for (;;) {
    task.Waiting("signal");
    auto [ec, sig] = co_await set_.async_wait(runtime::AsTuple);
    if (ec) co_return;
    // Never suspends, so the pump returns to the signal set even when nobody receives.
    pending_.try_send(asio::error_code{}, sig);  // full: dropped
  }
}

asio::awaitable<int> SignalQueue::Receive() {
  auto [ec, sig] = co_await pending_.async_receive(runtime::AsTuple);
  // 0 is no signal number: it tells the caller that the receive itself failed.
  co_return ec ? 0 : sig;
}

}  // namespace ondavel::runtime
