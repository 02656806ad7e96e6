// A queue of signals with room for one: a signal that arrives while another is pending is dropped,
// so the signal source never blocks and a burst yields at most one further delivery.
#pragma once

#include <initializer_list>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/signal_set.hpp>

namespace ondavel::runtime {

class SignalQueue {
 public:
  // Takes the signals over from their default action at once.
  SignalQueue(asio::any_io_executor ex, std::initializer_list<int> signals);
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The next pending signal number.
  asio::awaitable<int> Receive();

 private:
  asio::awaitable<void> pump();

  asio::signal_set set_;
  asio::experimental::channel<void(asio::error_code, int)> pending_;
};

}  // namespace ondavel::runtime
