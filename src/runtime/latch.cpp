/*
 * Waiters sleep on a timer set to the far future until Release cancels it.
 */
#include "runtime/latch.hpp"

#include <asio/use_awaitable.hpp>

#include "runtime/as_tuple.hpp"

namespace ondavel::runtime {

Latch::Latch(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

bool Latch::Release() {
  if (released_) return false;
  released_ = true;
  timer_.cancel();  // completes every pending wait
  return true;
}

asio::awaitable<void> Latch::Wait() {
  // Checked first: once released, no further cancel comes to end a wait.
  while (!released_) {
    co_await timer_.async_wait(runtime::AsTuple);
  }
}

}  // namespace ondavel::runtime
