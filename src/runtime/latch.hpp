// A one-shot event: any number of waiters, before or after the release, see it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace ondavel::runtime {

class Latch {
 public:
  explicit Latch(asio::any_io_executor ex);

  // Returns true for the call that released it; later calls do nothing.
  bool Release();
  bool Released() const { return released_; }
  asio::awaitable<void> Wait();

 private:
  bool released_ = false;
  asio::steady_timer timer_;
};

}  // namespace ondavel::runtime
