/*
 * Arms a timer at construction; its handler shares ownership of the State, so it can still run
 * after the Deadline is gone.
 */
#include "runtime/deadline.hpp"

#include <utility>

namespace ondavel::runtime {

Deadline::Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration limit,
                   std::function<void()> onExpiry)
    : timer_(std::move(ex), limit), state_(std::make_shared<State>()) {
  state_->onExpiry = std::move(onExpiry);
  timer_.async_wait([state = state_](asio::error_code ec) {
    if (ec || !state->onExpiry) return;
    state->expired = true;
    // Moved out before the call, so what the callback captured is freed right after it runs.
    std::exchange(state->onExpiry, nullptr)();
  });
}

Deadline::~Deadline() {
  state_->onExpiry = nullptr;  // a completion already queued must not touch what it guarded
  timer_.cancel();
}

}  // namespace ondavel::runtime
