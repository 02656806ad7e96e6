// Log lines read from a pipe, parsed, kept and waited for: the part shared by the in-process
// capture and the child-process runner. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_lines.hpp"

namespace ondavel::testing {

class LineCollector {
 public:
  std::vector<LogLine> Lines() const;
  std::vector<LogLine> LinesWithMessage(const std::string& message) const;
  std::string Output() const;  // every byte read so far

  // The first line (from the start) that matches, waiting up to `timeout`; none once the pipe ended.
  // `match` runs under the collector's lock: it must not call Lines() or the other accessors.
  std::optional<LogLine> WaitForLine(const std::function<bool(const LogLine&)>& match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::optional<LogLine> WaitForMessage(const std::string& message,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 protected:
  // Reads `fd` until its end, then closes it; run on a thread of its own.
  void Collect(int fd);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;
  std::vector<LogLine> lines_;
  bool ended_ = false;
};

}  // namespace ondavel::testing
