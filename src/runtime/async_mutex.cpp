#include "runtime/async_mutex.hpp"

#include <asio/use_awaitable.hpp>

#include "runtime/as_tuple.hpp"

namespace ondavel::runtime {

asio::awaitable<void> AsyncMutex::Lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto wake = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  waiters_.push_back(wake);
  // Unlock cancels the timer of the waiter it hands the lock to; the lock stays taken across the hand-over.
  co_await wake->async_wait(runtime::AsTuple);
}

void AsyncMutex::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();
}

}  // namespace ondavel::runtime
