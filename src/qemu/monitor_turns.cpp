/*
 * Grants the monitor to one task at a time and, under contention, passes it round the waiting
 * owners. Take claims a free turn or queues a place; Give hands the turn straight to a waiter with
 * busy still set, so no newcomer slips in between. An owner stands in the ring once, exactly while
 * its queue holds waiters.
 */
#include "qemu/monitor_turns.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

namespace ondavel::qemu {

asio::awaitable<MonitorTurns::Taken> MonitorTurns::Take(const std::string& owner, bool bounded) {
  std::shared_ptr<State> state = state_;
  if (!state->busy) {
    state->busy = true;
    co_return Taken::AtOnce;
  }
  auto& queue = state->queues[owner];
  if (bounded && (queue.size() >= caps_.perOwner || state->waiting >= caps_.total)) {
    // The lookup above may just have made this queue; an empty one must not stay behind.
    if (queue.empty()) state->queues.erase(owner);
    co_return Taken::Refused;
  }
  if (queue.empty()) state->ring.push_back(owner);
  runtime::TurnPlace place(co_await asio::this_coro::executor);
  queue.push_back(&place);
  ++state->waiting;
  // Named, not a temporary of the co_await: GCC destroys those twice.
  std::function<void(bool)> gone = [state, owner, &place](bool handed) {
    // Already off the queue and owning the turn: pass it on, or busy would stay set for good.
    if (handed) {
      state->Give();
    } else {
      state->Leave(owner, &place);
    }
  };
  // The turn stays taken across the hand-over.
  co_await place.Wait(std::move(gone));
  co_return Taken::AfterWaiting;
}

std::size_t MonitorTurns::WaitingOf(const std::string& owner) const {
  auto it = state_->queues.find(owner);
  return it == state_->queues.end() ? 0 : it->second.size();
}

void MonitorTurns::Give() { state_->Give(); }

void MonitorTurns::State::Give() {
  if (ring.empty()) {
    busy = false;
    return;
  }
  // With a1 and a2 waiting for A and b1 for B, turns go a1, b1, a2.
  const std::string owner = std::move(ring.front());
  ring.pop_front();
  auto it = queues.find(owner);
  runtime::TurnPlace* next = it->second.front();
  it->second.pop_front();
  --waiting;
  if (it->second.empty()) {
    queues.erase(it);
  } else {
    ring.push_back(owner);
  }
  next->Hand();
}

void MonitorTurns::State::Leave(const std::string& owner, runtime::TurnPlace* place) {
  auto it = queues.find(owner);
  if (it == queues.end() || std::erase(it->second, place) == 0) return;
  --waiting;
  if (it->second.empty()) {
    queues.erase(it);
    std::erase(ring, owner);
  }
}

}  // namespace ondavel::qemu
