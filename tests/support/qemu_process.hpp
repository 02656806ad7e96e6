// A real QEMU as a child process of the test (inside the test's own network namespace): started
// with its QMP monitor, waited for, stopped by its PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service_process.hpp"

namespace ondavel::testing {

struct QemuOptions {
  std::string binary = "/usr/bin/qemu-system-x86_64";
  // No guest; a guest-booting setup replaces these (machine, memory, kernel, NIC ...).
  std::vector<std::string> machineArgs = {"-M", "none"};
  std::string netdev = "user,id=n0,net=20.20.20.0/24,host=20.20.20.2,dhcpstart=20.20.20.21";
  // "tcp:HOST:PORT,..." or "unix:PATH,...".
  std::string qmp = "tcp:127.0.0.1:49200,server=on,wait=off";
  std::vector<std::string> extraArgs;
};

class QemuProcess {
 public:
  explicit QemuProcess(QemuOptions options = {});
  ~QemuProcess();  // stops QEMU if it still runs
  QemuProcess(const QemuProcess&) = delete;
  QemuProcess& operator=(const QemuProcess&) = delete;

  pid_t Pid() const { return process_->Pid(); }

  // Waits until the QMP monitor accepts a connection and greets; false when QEMU ended or the
  // time ran out.
  bool WaitForQmp(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGTERM, then SIGKILL after `grace`; the exit status (128+signal when killed).
  std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // What QEMU wrote to stdout and stderr.
  std::string Output() const { return process_->Output(); }

 private:
  QemuOptions options_;
  std::unique_ptr<ServiceProcess> process_;
};

}  // namespace ondavel::testing
