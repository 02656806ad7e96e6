#include "operator_controls/service_parts.hpp"

#include <optional>
#include <vector>

#include "admission/admission.hpp"
#include "forward/group.hpp"
#include "forward/tcp.hpp"
#include "forward/udp.hpp"
#include "metrics/exposition.hpp"
#include "metrics/responder.hpp"
#include "metrics/timed_monitor.hpp"
#include "protocol.hpp"
#include "qemu/libvirt_domain.hpp"
#include "qemu/qmp.hpp"

namespace ondavel::operator_controls {

namespace {

template <class Make>
runtime::Result<std::unique_ptr<forward::Forwarder>> onEveryAddress(asio::any_io_executor ex,
                                                                     const settings::OperatorSettings& s, Make make) {
  if (s.listen.empty()) return make(std::nullopt);
  std::vector<std::unique_ptr<forward::Forwarder>> members;
  for (const auto& addr : s.listen) {
    auto one = make(addr);
    // Named, so that the operator sees which of the listed addresses could not be had.
    if (!one) {
      return std::unexpected(runtime::Error{"ONDAVEL_LISTEN address " + addr.to_string() + ": " + one.error().text});
    }
    members.push_back(std::move(*one));
  }
  return forward::Group(std::move(ex), std::move(members));
}

}  // namespace

std::shared_ptr<qemu::QemuHostFwd> NewHostFwd(asio::any_io_executor ex, const settings::OperatorSettings& s,
                                              runtime::OffLoopWorker& blocking) {
  std::unique_ptr<qemu::Monitor> monitor;
  if (s.libvirtDomain) {
    monitor = std::make_unique<qemu::LibvirtDomain>(blocking, *s.libvirtDomain);
  } else {
    // Cannot fail: the monitor network and address are fixed.
    monitor = std::move(*qemu::NewSocketQmp(ex, "tcp", protocol::MonitorAddress()));
  }
  if (s.metrics) monitor = metrics::Timed(std::move(monitor));
  return std::make_shared<qemu::QemuHostFwd>(std::move(ex), std::move(monitor), qemu::kMaxRules, s.loopbackRules);
}

forward::QemuHostForwardFunc Admitted(forward::QemuHostForwardFunc callback, const settings::OperatorSettings& s) {
  if (!s.ports && !s.metrics) return callback;
  return admission::Admit(std::move(callback), s.ports);
}

runtime::Result<std::unique_ptr<forward::Forwarder>> NewTcpService(asio::any_io_executor ex,
                                                                   forward::QemuHostForwardFunc callback, int port,
                                                                   log::Level level,
                                                                   const settings::OperatorSettings& s,
                                                                   forward::ClientCaps relayCaps) {
  return onEveryAddress(ex, s, [&](std::optional<asio::ip::address> addr) {
    return forward::NewTCPForwarder(ex, callback, port, level, {}, relayCaps, addr);
  });
}

runtime::Result<std::unique_ptr<forward::Forwarder>> NewUdpService(asio::any_io_executor ex,
                                                                   forward::QemuHostForwardFunc callback, int port,
                                                                   log::Level level,
                                                                   const settings::OperatorSettings& s,
                                                                   forward::ClientCaps flowCaps,
                                                                   forward::RuleListensAt ruleListensAt) {
  return onEveryAddress(ex, s, [&](std::optional<asio::ip::address> addr) {
    return forward::NewUDPForwarder(ex, callback, port, level, {.flows = flowCaps}, addr, ruleListensAt);
  });
}

runtime::MaybeError ServeMetricsIfAsked(asio::any_io_executor ex, const settings::OperatorSettings& s,
                                        std::shared_ptr<qemu::QemuHostFwd> hostfwd) {
  if (!s.metrics) return std::nullopt;
  return metrics::ServeMetrics(std::move(ex), *s.metrics,
                               [hostfwd = std::move(hostfwd)] { return metrics::Exposition(hostfwd->Rules().size()); });
}

}  // namespace ondavel::operator_controls
