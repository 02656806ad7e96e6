// Captures the log lines of in-process components (the module loggers write to a pipe meanwhile).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.hpp"

namespace ondavel::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // restores standard output
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  std::vector<LogLine> LinesWithMessage(const std::string& message) const;
  // `match` runs under the capture's lock: it must not call Lines() or the other accessors.
  std::optional<LogLine> WaitForLine(const std::function<bool(const LogLine&)>& match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::optional<LogLine> WaitForMessage(const std::string& message,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
  std::thread reader_;
};

}  // namespace ondavel::testing
