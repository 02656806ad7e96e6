// The host-forward registry: makes QEMU forward a host port into the guest, at most one
// "hostfwd_add" per port, never for the ports that belong to the host side.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "forward/forward.hpp"
#include "log/logger.hpp"
#include "qemu/monitor.hpp"
#include "qemu/qmp.hpp"
#include "runtime/error.hpp"
#include "runtime/latch.hpp"

namespace ondavel::qemu {

inline constexpr int kMonitorPort = 49200;
inline constexpr std::array<int, 5> TcpHostFwdBlackList{49200, 5006, 5700, 8006, 49199};
inline constexpr std::array<int, 1> UdpHostFwdBlackList{49199};

// True when the port is in the network's exclusion list.
bool blacklistCheck(std::string_view network, int port);

// True when the text of "info usernet" lists a host-forward rule of `network` ("tcp" or "udp") from
// `hostPort` to guestAddr:guestPort, whatever host address it listens on.
bool UsernetListsRule(std::string_view usernet, std::string_view network, int hostPort, std::string_view guestAddr,
                      int guestPort);

struct HostForwardPorts {
  std::vector<int> tcp;  // ascending
  std::vector<int> udp;  // ascending
};

class QemuHostFwd {
 public:
  QemuHostFwd(asio::any_io_executor ex, std::unique_ptr<Monitor> qemuApi);

  // Makes sure QEMU forwards the port of `addr` ("host:port", the guest side) for `network`
  // ("tcp" or "udp"). Success also for an excluded port, which gets no rule.
  asio::awaitable<runtime::MaybeError> HostForwardAdd(std::string network, std::string addr);

  // Whether a rule for the port has been made (and not forgotten since).
  bool Forwarded(std::string_view network, int port) const;
  // The rule has gone (QEMU restarted): the next request makes it again.
  void Forget(std::string_view network, int port);

  HostForwardPorts HostForwardInfo() const;

 private:
  using Flags = std::array<std::atomic<bool>, 65536>;

  // The flags of "tcp" or "udp", null for any other network.
  Flags* flagsOf(std::string_view network);
  const Flags* flagsOf(std::string_view network) const;
  // One monitor exchange per port at a time: later requests for it share the outcome.
  struct Flight {
    explicit Flight(asio::any_io_executor ex) : done(std::move(ex)) {}
    runtime::Latch done;
    runtime::MaybeError result;
  };
  asio::awaitable<runtime::MaybeError> makeRule(const std::string& network, Flags& flags, int port,
                                                const std::string& guestHost, const std::string& forwardAddr);
  // Runs hostfwd_add on the open monitor connection.
  asio::awaitable<runtime::MaybeError> addRule(const std::string& network, int port, const std::string& guestHost,
                                               const std::string& forwardAddr);

  asio::any_io_executor ex;
  Flags tcpFwd{};
  Flags udpFwd{};
  std::map<std::pair<std::string, int>, std::shared_ptr<Flight>> inFlight;
  std::unique_ptr<Monitor> qemuApi;
  log::Logger& logger;
};

// The registry with a SocketQmp to 127.0.0.1:49200. `responseTimeout` bounds every wait for the monitor.
runtime::Result<std::unique_ptr<QemuHostFwd>> NewQemuHostFwdService(
    asio::any_io_executor ex, std::chrono::milliseconds responseTimeout = kResponseTimeout);

// The forwarders' callback: joins `vmAddr` and the port, asks the registry for the rule and resolves
// to whether the port is forwarded now. The registry must outlive the callback.
forward::QemuHostForwardFunc MakeHostForwardCallback(QemuHostFwd& hostfwd, std::string vmAddr);
// Clears the port's flag in the registry.
forward::QemuHostForgetFunc MakeHostForgetCallback(QemuHostFwd& hostfwd);

}  // namespace ondavel::qemu
