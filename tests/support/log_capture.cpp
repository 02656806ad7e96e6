/*
 * Sends the loggers' output into a pipe that a reader thread drains through Collect() for as long
 * as the object lives.
 */
#include "log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "log/logger.hpp"

namespace ondavel::testing {

LogCapture::LogCapture() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  writeFd_ = fds[1];
  log::SetOutputFd(writeFd_);
  reader_ = std::thread([this, fd = fds[0]] { Collect(fd); });
}

LogCapture::~LogCapture() {
  log::SetOutputFd(STDOUT_FILENO);
  // Closing the write end lets the reader see end of file, without which the join would wait. The
  // loggers are switched back first, so they no longer use this descriptor.
  close(writeFd_);
  reader_.join();
}

}  // namespace ondavel::testing
