#include "runtime/async_mutex.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "runtime/as_tuple.hpp"

namespace ondavel::runtime {

void TurnPlace::Hand() {
  handed_ = true;
  wake_.cancel();
}

asio::awaitable<void> TurnPlace::Wait(std::function<void(bool handed)> gone) {
  struct Leave {
    TurnPlace& place;
    std::function<void(bool)>& gone;
    bool done = false;
    ~Leave() {
      if (!done) gone(place.handed_);
    }
  } leave{*this, gone};
  // Only Hand wakes it; a cancelled task throws from the wait and leaves.
  while (!handed_) co_await wake_.async_wait(AsTuple);
  leave.done = true;
}

asio::awaitable<void> AsyncMutex::Lock() {
  std::shared_ptr<State> state = state_;
  if (!state->locked) {
    state->locked = true;
    co_return;
  }
  TurnPlace place(co_await asio::this_coro::executor);
  state->waiters.push_back(&place);
  // Named, not a temporary of the co_await: GCC destroys those twice.
  std::function<void(bool)> gone = [state, &place](bool handed) {
    if (handed) {
      state->HandOn();
    } else {
      std::erase(state->waiters, &place);
    }
  };
  // The lock stays taken across the hand-over.
  co_await place.Wait(std::move(gone));
}

void AsyncMutex::Unlock() { state_->HandOn(); }

void AsyncMutex::State::HandOn() {
  if (waiters.empty()) {
    locked = false;
    return;
  }
  TurnPlace* next = waiters.front();
  waiters.pop_front();
  next->Hand();
}

}  // namespace ondavel::runtime
