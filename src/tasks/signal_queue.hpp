// A queue of signals with room for one: a signal that arrives while another is pending is dropped,
// so the signal source never blocks and a burst yields at most one further delivery.
//
// The signals are blocked in every thread and read from a signalfd, so no moment exists, not even
// while the process ends, in which one of them finds its default action (which would end the
// process with 128+signal). HoldSignals must run before the process starts any thread.
#pragma once

#include <initializer_list>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "log/logger.hpp"

namespace ondavel::tasks {

// Blocks the signals in the calling thread; threads started later inherit the block.
void HoldSignals(std::initializer_list<int> signals);

class SignalQueue {
 public:
  // Takes the signals over at once (holding them in the calling thread too); a failure of the task
  // that reads them is told on `logger`.
  SignalQueue(asio::any_io_executor ex, std::initializer_list<int> signals, const log::Logger& logger);
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The next pending signal number.
  asio::awaitable<int> Receive();

 private:
  asio::awaitable<void> pump();

  asio::posix::stream_descriptor fd_;
  asio::experimental::channel<void(asio::error_code, int)> pending_;
};

}  // namespace ondavel::tasks
