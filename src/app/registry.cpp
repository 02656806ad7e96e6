/*
 * Builds the rule registry on a libvirt or QMP monitor, and gives the UDP side a predicate that
 * asks the registry about its rule sockets.
 */
#include "app/registry.hpp"

#include "metrics/timed_monitor.hpp"
#include "protocol.hpp"
#include "qemu/libvirt_domain.hpp"
#include "qemu/qmp.hpp"

namespace ondavel::app {

std::shared_ptr<qemu::QemuHostFwd> NewHostFwd(asio::any_io_executor ex, const settings::Settings& s,
                                              runtime::OffLoopWorker& blocking) {
  std::unique_ptr<qemu::Monitor> monitor;
  if (s.libvirtDomain) {
    monitor = std::make_unique<qemu::LibvirtDomain>(blocking, *s.libvirtDomain);
  } else {
    // Cannot fail: the monitor network and address are fixed.
    monitor = std::move(*qemu::NewSocketQmp(ex, "tcp", protocol::MonitorAddress()));
  }
  // Wrapped before the registry takes ownership, so that the registry's monitor calls go through
  // the timed one.
  if (s.metrics) monitor = metrics::Timed(std::move(monitor));
  return std::make_shared<qemu::QemuHostFwd>(std::move(ex), std::move(monitor), qemu::kMaxRules, s.loopbackRules);
}

forward::RuleListensAt RuleSocketsOf(std::weak_ptr<qemu::QemuHostFwd> registry) {
  return [registry = std::move(registry)](const asio::ip::address& addr, int hostPort) {
    // Locked on each call: the predicate does not keep the registry alive, yet holds it for the
    // length of the lookup.
    auto known = registry.lock();
    return known && known->ListensAt(net::Proto::Udp, addr, hostPort);
  };
}

}  // namespace ondavel::app
