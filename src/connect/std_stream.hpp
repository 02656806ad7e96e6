// Standard input or output as a stream the event loop can wait on. Pipes, sockets and terminals
// are used directly; descriptors the kernel cannot poll (regular files) are joined to the loop
// through a pipe that a thread of their own feeds or drains.
#pragma once

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "runtime/error.hpp"

namespace ondavel::connect {

class StdStream {
 public:
  enum class Direction { In, Out };

  static runtime::Result<std::unique_ptr<StdStream>> Open(asio::any_io_executor ex, int fd, Direction direction);

  explicit StdStream(asio::any_io_executor ex, int fd, Direction direction);
  ~StdStream();
  StdStream(const StdStream&) = delete;
  StdStream& operator=(const StdStream&) = delete;

  asio::posix::stream_descriptor& Stream() { return stream_; }

  // For a descriptor behind a pipe: ends the stream; for output, waits until everything written
  // has reached the descriptor. Returns the descriptor's own failure, which through the pipe looked
  // like a broken pipe or an early end. Direct descriptors need nothing and are given back (with
  // their flags as they were) when the stream is destroyed.
  std::error_code Finish();

 private:
  void pump(int from, int to);

  int fd_;
  Direction direction_;
  int savedFlags_ = -1;  // set when the descriptor is used directly
  asio::posix::stream_descriptor stream_;
  std::thread thread_;
  std::atomic<int> threadErrno_{0};
};

}  // namespace ondavel::connect
