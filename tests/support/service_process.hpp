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

#include "line_collector.hpp"

namespace ondavel::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::string binary = ONDAVEL_BIN;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's own environment
  std::vector<std::string> unsetEnv;
  long openFileLimit = 0;                  // 0: inherited
  long openFileSoftLimit = 0;              // 0: inherited; else the soft limit alone
};

class ServiceProcess : public LineCollector {
 public:
  explicit ServiceProcess(ProcessOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until both forwarders are accepting/reading (the service is ready for clients).
  bool WaitReady(std::chrono::milliseconds timeout = 10s);

  void Signal(int sig);
  // Exit status (or 128+signal when killed by one) once the process ended within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
};

}  // namespace ondavel::testing
