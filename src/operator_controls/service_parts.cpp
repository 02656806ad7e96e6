/*
 * Builds the registry, the admission check, the forwarders and the metrics endpoint from the
 * operator's settings. The TCP and UDP services share onEveryAddress, which calls a factory once
 * per listen entry and joins the results into one forwarder. Admitted wraps the lease callback
 * that is then handed to those services. The registry from NewHostFwd is also what
 * ServeMetricsIfAsked reads its rule count from.
 */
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

// `make(address, port)` for every listen entry, or once for the wildcard address at `port`.
template <class Make>
runtime::Result<std::unique_ptr<forward::Forwarder>> onEveryAddress(asio::any_io_executor ex,
                                                                     const settings::OperatorSettings& s, int port,
                                                                     Make make) {
  // Only here does `port` count; with listen entries, each brings its own.
  if (s.listen.empty()) return make(std::nullopt, port);
  std::vector<std::unique_ptr<forward::Forwarder>> members;
  for (const auto& entry : s.listen) {
    auto one = make(entry.address, entry.port);
    // Named, so that the operator sees which of the listed addresses could not be had.
    if (!one) {
      // One failing address fails the whole service: returning destroys the forwarders already
      // collected in `members`.
      return std::unexpected(runtime::Error{"ONDAVEL_LISTEN address " + entry.Text() + ": " + one.error().text});
    }
    members.push_back(std::move(*one));
  }
  return forward::Group(std::move(ex), std::move(members));
}

// The ports listened on that the protocol does not already keep from being forwarded.
std::vector<std::uint16_t> ownPortsToExclude(const settings::OperatorSettings& s) {
  std::vector<std::uint16_t> ports;
  for (std::uint16_t p : settings::ServicePorts(s.listen)) {
    // A port is left out only when both protocols already exclude it. 49199 is in both lists and
    // is skipped; 5006 is in the TCP list alone, so listening on it still adds it here to cover
    // UDP.
    if (!protocol::blacklistCheck(net::Proto::Tcp, p) || !protocol::blacklistCheck(net::Proto::Udp, p)) {
      ports.push_back(p);
    }
  }
  return ports;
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
  // Wrapped before the registry takes the monitor, so that the registry is given only the timed
  // one.
  if (s.metrics) monitor = metrics::Timed(std::move(monitor));
  return std::make_shared<qemu::QemuHostFwd>(std::move(ex), std::move(monitor), qemu::kMaxRules, s.loopbackRules);
}

lease::QemuHostForwardFunc Admitted(lease::QemuHostForwardFunc callback, const settings::OperatorSettings& s) {
  std::vector<std::uint16_t> ownPorts = ownPortsToExclude(s);
  // With no port list, no metrics and no extra ports to keep back, the callback is returned
  // unwrapped. Metrics alone are enough to need the wrapper, because it counts refusals.
  if (!s.ports && !s.metrics && ownPorts.empty()) return callback;
  return admission::Admit(std::move(callback), s.ports, std::move(ownPorts));
}

runtime::Result<std::unique_ptr<forward::Forwarder>> NewTcpService(asio::any_io_executor ex,
                                                                   lease::QemuHostForwardFunc callback, int port,
                                                                   log::Level level,
                                                                   const settings::OperatorSettings& s,
                                                                   forward::ClientCaps relayCaps) {
  // Made once, outside the lambda, and given to each forwarder; made inside it, each address would
  // have bounds of its own.
  auto bounds = forward::NewTcpBounds(ex, {}, relayCaps);
  return onEveryAddress(ex, s, port, [&](std::optional<asio::ip::address> addr, int at) {
    // ex, callback and bounds are passed without moving them, as the lambda runs once per listen
    // entry and a later call needs them intact.
    return forward::NewTCPForwarder(ex, callback, at, level, bounds, addr);
  });
}

runtime::Result<std::unique_ptr<forward::Forwarder>> NewUdpService(asio::any_io_executor ex,
                                                                   lease::QemuHostForwardFunc callback, int port,
                                                                   log::Level level,
                                                                   const settings::OperatorSettings& s,
                                                                   forward::ClientCaps flowCaps,
                                                                   forward::RuleListensAt ruleListensAt) {
  // Only the flow caps are set here; the other bounds keep their defaults. As for TCP, one set of
  // bounds serves all the addresses.
  auto bounds = forward::NewUdpBounds({.flows = flowCaps});
  return onEveryAddress(ex, s, port, [&](std::optional<asio::ip::address> addr, int at) {
    return forward::NewUDPForwarder(ex, callback, at, level, bounds, addr, ruleListensAt);
  });
}

runtime::MaybeError ServeMetricsIfAsked(asio::any_io_executor ex, const settings::OperatorSettings& s,
                                        std::shared_ptr<qemu::QemuHostFwd> hostfwd) {
  if (!s.metrics) return std::nullopt;
  // The lambda shares ownership of the registry and counts the rules each time it is called, so
  // the figure is not fixed at startup.
  return metrics::ServeMetrics(std::move(ex), *s.metrics,
                               [hostfwd = std::move(hostfwd)] { return metrics::Exposition(hostfwd->Rules().size()); });
}

}  // namespace ondavel::operator_controls
