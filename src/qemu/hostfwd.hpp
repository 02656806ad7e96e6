// The host-forward registry: makes QEMU forward a guest port to a host port, at most one rule per
// port at a time and a bounded number in all, never for the ports that belong to the host side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "lease/lease.hpp"
#include "net/proto.hpp"
#include "qemu/monitor.hpp"
#include "qemu/monitor_turns.hpp"
#include "qemu/qmp.hpp"
#include "runtime/error.hpp"

namespace ondavel::qemu {

// Rules kept at once, TCP and UDP together: plenty for the services a guest runs, and far below the
// descriptors a QEMU started from a shell may open (1,024), which the guest's own connections need too.
inline constexpr std::size_t kMaxRules = 256;

// How long a port QEMU refused, or whose target the guest refused, is answered "not forwarded"
// without asking the monitor again: short, so a guest service that starts later is soon reached.
inline constexpr std::chrono::seconds kRefusalHold{5};


// One relay's or flow's hold on a rule, from Acquire to Release.
struct RuleUse {
  net::Proto proto = net::Proto::Tcp;
  int guestPort = 0;
  int hostPort = 0;     // where QEMU listens for the rule, on hostAddr
  asio::ip::address_v4 hostAddr = asio::ip::address_v4::loopback();  // the address to dial it on
  std::uint64_t rule = 0;  // which rule: one made again for the same port is another
  std::uint64_t id = 0;    // which use
};

struct HostForwardPorts {
  std::vector<int> tcp;  // ascending
  std::vector<int> udp;  // ascending
};

// A rule as the diagnostics show it.
struct RuleInfo {
  net::Proto proto;
  int guestPort;
  int hostPort;
  std::string hostAddr;  // "*" for every host address
  int users;
  bool ours = true;  // made by the service; a rule it did not make is used but never removed
};

// "== host forwards" and a line per rule: "tcp 22 -> 127.0.0.1:36661 (1 in use)", with ", not made
// here" for a rule the service did not make.
std::string RulesReport(const std::vector<RuleInfo>& rules);

class QemuHostFwd {
 public:
  // `loopbackRules`: every rule on 127.0.0.1 at a port QEMU picks, so no guest port listens on the
  // host's other addresses.
  QemuHostFwd(asio::any_io_executor ex, std::unique_ptr<Monitor> qemuApi, std::size_t maxRules = kMaxRules,
              bool loopbackRules = false);
  ~QemuHostFwd();
  QemuHostFwd(const QemuHostFwd&) = delete;
  QemuHostFwd& operator=(const QemuHostFwd&) = delete;

  // Makes sure QEMU forwards the port of `addr` ("host:port", the guest side) for `network`
  // ("tcp" or "udp"). Success also for an excluded port, which gets no rule.
  asio::awaitable<runtime::MaybeError> HostForwardAdd(std::string network, std::string addr);

  // Has the guest port's rule made when it is missing and counts one use of it. None for an excluded
  // or out-of-range port, a failed request, or when every rule is in use. `vmAddr` is the guest address.
  // A use whose asker gives a `revoke` may be ended by the registry when it needs the rule's room
  // while no use of the rule has been answered (a flow that never had a reply); `revoke` is then
  // called once. The asker's client address takes turns with other addresses' at the monitor.
  // A request waiting behind other sessions is dropped when every client that asked has gone; one
  // that finds its address, or everyone, with too many requests waiting is refused.
  asio::awaitable<std::optional<RuleUse>> Acquire(net::Proto proto, int guestPort, std::string vmAddr,
                                                  lease::Requester asker = {});
  // The use's target answered: the guest serves the port.
  void MarkAnswered(const RuleUse& use);
  // Ends a use. A rule no use has ever been answered on is removed once its last use ends unanswered.
  void Release(const RuleUse& use, lease::TargetEnd end);

  // The host port of the guest port's rule, when it has one now.
  std::optional<int> HostPort(net::Proto proto, int guestPort) const;
  // True when a rule known now, or one the latest rule table listed (rules not made here too), has
  // QEMU listen at `hostPort` on `addr` (a rule on every address listens on each of them): a socket
  // of QEMU's own, never a client.
  bool ListensAt(net::Proto proto, const asio::ip::address& addr, int hostPort) const;
  bool Forwarded(net::Proto proto, int guestPort) const;

  // Guest ports that have a rule now.
  HostForwardPorts HostForwardInfo() const;
  // Every rule, by protocol and guest port.
  std::vector<RuleInfo> Rules() const;

  void SetRefusalHold(std::chrono::steady_clock::duration hold);
  void SetTurnCaps(TurnCaps caps);

 private:
  // The rules, the monitor and the turns at it, the sockets QEMU listens on.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The registry with a SocketQmp to the monitor. `responseTimeout` bounds every wait for the monitor.
runtime::Result<std::unique_ptr<QemuHostFwd>> NewQemuHostFwdService(
    asio::any_io_executor ex, std::chrono::milliseconds responseTimeout = kResponseTimeout,
    std::size_t maxRules = kMaxRules);

}  // namespace ondavel::qemu
