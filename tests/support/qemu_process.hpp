// A real QEMU as a child process of the test (inside the test's own network namespace): started
// with its QMP monitor, waited for, stopped by its PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "service_process.hpp"

namespace ondavel::testing {

struct QemuOptions {
  std::string binary = "/usr/bin/qemu-system-x86_64";
  // No guest; a guest-booting setup replaces these (machine, memory, kernel, NIC ...).
  std::vector<std::string> machineArgs = {"-M", "none"};
  std::string netdev = "user,id=n0,net=20.20.20.0/24,host=20.20.20.2,dhcpstart=20.20.20.21";
  // "tcp:HOST:PORT,..." or "unix:PATH,...".
  std::string qmp = "tcp:" + protocol::MonitorAddress() + ",server=on,wait=off";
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
  bool Running();
  // What QEMU wrote to stdout and stderr.
  std::string Output() const { return process_->Output(); }

 private:
  QemuOptions options_;
  std::unique_ptr<ServiceProcess> process_;
};

// "info usernet" through a monitor session of the test's own on the monitor's address; a text in
// parentheses when the monitor or the table could not be had.
std::string UsernetTable();

// Where the tests find the guest; guest/build.sh puts it there (scripts/test.sh runs it first).
inline const std::string kGuestDir = ONDAVEL_SOURCE_DIR "/.cache/guest";

// Boots the test guest (vmlinux, initrd.gz, cmdline from `guestDir`) with its serial console in
// `consolePath`; empty when the guest is not built.
std::optional<QemuOptions> GuestOptions(const std::string& guestDir, const std::string& consolePath);

// The test guest under QEMU: serves echo, sink, source and UDP echo (guest/README.md). Boot() may
// follow Stop() to restart QEMU in the same test.
class GuestQemu {
 public:
  // `adjust` may change QEMU's options before each boot (its network, NIC or monitor).
  explicit GuestQemu(std::string guestDir = kGuestDir, std::function<void(QemuOptions&)> adjust = {});
  ~GuestQemu();  // stops QEMU, removes the console file
  GuestQemu(const GuestQemu&) = delete;
  GuestQemu& operator=(const GuestQemu&) = delete;

  // Starts QEMU and waits for the guest's ready line; false when it did not come (see Describe()).
  bool Boot(std::chrono::milliseconds timeout = std::chrono::seconds(90));
  std::chrono::milliseconds BootTime() const { return bootTime_; }
  std::optional<int> Stop();
  bool Running() const;
  pid_t Pid() const { return qemu_ ? qemu_->Pid() : -1; }
  // QEMU's messages and the end of the guest's console, for failure messages.
  std::string Describe() const;

 private:
  std::string guestDir_;
  std::function<void(QemuOptions&)> adjust_;
  std::string stateDir_;
  std::unique_ptr<QemuProcess> qemu_;
  std::chrono::milliseconds bootTime_{0};
};

}  // namespace ondavel::testing
