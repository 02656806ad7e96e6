// A time limit on whatever the current scope waits for: when it runs out, `onExpiry` runs (typically
// closing the socket the scope waits on, which ends its pending operations with an error), and
// Expired tells the scope why its wait ended. Leaving the scope first disarms it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace ondavel::runtime {

class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration limit, std::function<void()> onExpiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool Expired() const { return state_->expired; }

 private:
  struct State {
    std::function<void()> onExpiry;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace ondavel::runtime
