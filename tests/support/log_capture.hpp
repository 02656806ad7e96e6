// Captures the log lines of in-process components (the module loggers write to a pipe meanwhile).
#pragma once

#include <thread>

#include "line_collector.hpp"

namespace ondavel::testing {

class LogCapture : public LineCollector {
 public:
  LogCapture();
  ~LogCapture();  // restores standard output
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  int writeFd_ = -1;
  std::thread reader_;
};

}  // namespace ondavel::testing
