// The built service (or another program) as a child process: its log lines captured and parsed,
// signals sent, exit status read. Every wait is bounded; the destructor kills what is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.hpp"

namespace ondavel::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::string binary = ONDAVEL_BIN;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's own environment
  std::vector<std::string> unsetEnv;
  long openFileLimit = 0;                  // 0: inherited
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ProcessOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The first line (from the start) that matches, waiting up to `timeout`.
  // `match` runs under the capture's lock: it must not call Lines() or the other accessors.
  std::optional<LogLine> WaitForLine(const std::function<bool(const LogLine&)>& match,
                                     std::chrono::milliseconds timeout = 10s);
  std::optional<LogLine> WaitForMessage(const std::string& message, std::chrono::milliseconds timeout = 10s);
  // Waits until both forwarders are accepting/reading (the service is ready for clients).
  bool WaitReady(std::chrono::milliseconds timeout = 10s);

  std::vector<LogLine> Lines() const;
  std::vector<LogLine> LinesWithMessage(const std::string& message) const;
  std::string Output() const;  // everything written so far

  void Signal(int sig);
  // Exit status (or 128+signal when killed by one) once the process ended within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);

 private:
  void readOutput(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  std::vector<LogLine> lines_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace ondavel::testing
