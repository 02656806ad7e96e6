// Locks whose waiters queue in arrival order; waiting suspends the task, never the thread. A waiting
// task may be cancelled, or its frame destroyed (at shutdown), at any point of its wait: it leaves
// the queue then, and a turn already handed to it goes on to the next waiter, so the queue never
// stalls on a task that is gone.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace ondavel::runtime {

// One waiting task's place in a queue of turns, kept in its own frame. Whoever ends a turn hands
// it to a place, which wakes the task.
class TurnPlace {
 public:
  explicit TurnPlace(const asio::any_io_executor& ex) : wake_(ex, asio::steady_timer::time_point::max()) {}
  TurnPlace(const TurnPlace&) = delete;
  TurnPlace& operator=(const TurnPlace&) = delete;

  // The turn is this place's.
  void Hand();
  // Until the turn is handed here. When the wait ends any other way (the task cancelled or its frame
  // destroyed), `gone` is told whether the turn had already been handed: if not, the place must
  // leave its queue; if so, the turn must go on.
  asio::awaitable<void> Wait(std::function<void(bool handed)> gone);

 private:
  asio::steady_timer wake_;
  bool handed_ = false;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<void> Lock();
  // Takes the lock only when it is free: no waiter is passed, and no frame is made to wait.
  bool TryLock() { return !std::exchange(state_->locked, true); }
  // Hands the lock to the longest waiter, or frees it.
  void Unlock();
  bool Locked() const { return state_->locked; }
  std::size_t Waiting() const { return state_->waiters.size(); }

 private:
  // Shared with the waiters' frames, which may outlive the lock at shutdown.
  struct State {
    bool locked = false;
    std::deque<TurnPlace*> waiters;
    void HandOn();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ondavel::runtime
