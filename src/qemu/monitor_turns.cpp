#include "qemu/monitor_turns.hpp"

#include "runtime/as_tuple.hpp"

namespace ondavel::qemu {

asio::awaitable<MonitorTurns::Taken> MonitorTurns::Take(const std::string& owner, bool bounded) {
  if (!busy_) {
    busy_ = true;
    co_return Taken::AtOnce;
  }
  auto& queue = queues_[owner];
  if (bounded && (queue.size() >= caps_.perOwner || waiting_ >= caps_.total)) {
    if (queue.empty()) queues_.erase(owner);
    co_return Taken::Refused;
  }
  if (queue.empty()) ring_.push_back(owner);
  auto wake = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  queue.push_back(wake);
  ++waiting_;
  // Give cancels the timer of the waiter whose turn it is; the turn stays taken across the hand-over.
  co_await wake->async_wait(runtime::AsTuple);
  co_return Taken::AfterWaiting;
}

std::size_t MonitorTurns::WaitingOf(const std::string& owner) const {
  auto it = queues_.find(owner);
  return it == queues_.end() ? 0 : it->second.size();
}

void MonitorTurns::Give() {
  if (ring_.empty()) {
    busy_ = false;
    return;
  }
  const std::string owner = std::move(ring_.front());
  ring_.pop_front();
  auto it = queues_.find(owner);
  Wake next = std::move(it->second.front());
  it->second.pop_front();
  --waiting_;
  if (it->second.empty()) {
    queues_.erase(it);
  } else {
    ring_.push_back(owner);
  }
  next->cancel();
}

}  // namespace ondavel::qemu
