// Turns at the monitor for the registry's sessions, taken round robin by the address that asked,
// so that one address with many new ports waiting cannot push another's to the back of the queue.
// The registry's own work (removals) takes turns as an owner of its own. Belongs to one io_context thread.
// A waiter cancelled or destroyed while it waits leaves its queue; a turn handed to it goes on.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"

namespace ondavel::qemu {

struct TurnCaps {
  std::size_t perOwner;  // waiting at once for one owner
  std::size_t total;     // waiting at once for everyone
};
inline constexpr TurnCaps kDefaultTurnCaps{.perOwner = 16, .total = 256};

class MonitorTurns {
 public:
  enum class Taken { AtOnce, AfterWaiting, Refused };

  // Needs no executor of its own: each waiter waits on its own task's.
  MonitorTurns(const asio::any_io_executor&, TurnCaps caps) : caps_(caps) {}
  MonitorTurns(const MonitorTurns&) = delete;
  MonitorTurns& operator=(const MonitorTurns&) = delete;

  // Waits for a turn of `owner`; Refused at once when the owner or everyone has as many waiting as
  // allowed (`bounded` false: never refused). A taken turn is ended with Give.
  asio::awaitable<Taken> Take(const std::string& owner, bool bounded = true);
  // Ends the turn: the next owner in the ring, after the one served last, gets its oldest waiter's turn.
  void Give();
  // A taken turn, given back as it goes out of scope, whichever way the turn ends.
  class Held;
  std::size_t Waiting() const { return state_->waiting; }
  std::size_t WaitingOf(const std::string& owner) const;

 private:
  // Shared with the waiters' frames, which may outlive the turns at shutdown.
  struct State {
    bool busy = false;
    std::size_t waiting = 0;
    std::map<std::string, std::deque<runtime::TurnPlace*>> queues;
    std::deque<std::string> ring;  // owners with waiters, in the order of their next turn
    void Give();
    void Leave(const std::string& owner, runtime::TurnPlace* place);
  };
  TurnCaps caps_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// It keeps the shared state, as waiters do: a holder's frame may be destroyed after the turns at
// shutdown.
class MonitorTurns::Held {
 public:
  explicit Held(const MonitorTurns& turns) : state_(turns.state_) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { state_->Give(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ondavel::qemu
