// Turns at the monitor for the registry's sessions, taken round robin by the address that asked,
// so that one address with many new ports waiting cannot push another's to the back of the queue.
// The registry's own work (removals) takes turns as an owner of its own. Belongs to one io_context thread.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace ondavel::qemu {

struct TurnCaps {
  std::size_t perOwner;  // waiting at once for one owner
  std::size_t total;     // waiting at once for everyone
};
inline constexpr TurnCaps kDefaultTurnCaps{.perOwner = 16, .total = 256};

class MonitorTurns {
 public:
  enum class Taken { AtOnce, AfterWaiting, Refused };

  MonitorTurns(asio::any_io_executor ex, TurnCaps caps) : ex_(std::move(ex)), caps_(caps) {}
  MonitorTurns(const MonitorTurns&) = delete;
  MonitorTurns& operator=(const MonitorTurns&) = delete;

  // Waits for a turn of `owner`; Refused at once when the owner or everyone has as many waiting as
  // allowed (`bounded` false: never refused). A taken turn is ended with Give.
  asio::awaitable<Taken> Take(const std::string& owner, bool bounded = true);
  // Ends the turn: the next owner in the ring, after the one served last, gets its oldest waiter's turn.
  void Give();
  std::size_t Waiting() const { return waiting_; }
  std::size_t WaitingOf(const std::string& owner) const;

 private:
  using Wake = std::shared_ptr<asio::steady_timer>;
  asio::any_io_executor ex_;
  TurnCaps caps_;
  bool busy_ = false;
  std::size_t waiting_ = 0;
  std::map<std::string, std::deque<Wake>> queues_;
  std::deque<std::string> ring_;  // owners with waiters, in the order of their next turn
};

}  // namespace ondavel::qemu
