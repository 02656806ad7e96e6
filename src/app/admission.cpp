/*
 * Builds the port filter for host-forward requests from the settings. Admitted works out which
 * listening ports need excluding and either returns the callback as it came or wraps it through
 * Admit. The wrapper runs the admit coroutine per request: offered set first, excluded ports
 * second, inner callback last, with one counter raised for a refusal.
 */
#include "app/admission.hpp"

#include <algorithm>

#include "protocol.hpp"
#include "runtime/counters.hpp"

namespace ondavel::app {

namespace {

void countRefusal(std::atomic<std::int64_t>& reason) { reason.fetch_add(1, std::memory_order_relaxed); }

struct AdmittedPorts {
  std::optional<settings::PortSet> offered;
  std::vector<std::uint16_t> servicePorts;

  bool excluded(net::Proto proto, int guestPort) const {
    return protocol::blacklistCheck(proto, guestPort) ||
           std::ranges::find(servicePorts, guestPort) != servicePorts.end();
  }
};

asio::awaitable<std::optional<lease::TargetLease>> admit(const lease::QemuHostForwardFunc& inner,
                                                           const AdmittedPorts& offer, net::Proto proto, int guestPort,
                                                           lease::Requester asker) {
  auto& counters = runtime::GlobalCounters();
  if (offer.offered && !offer.offered->Contains(guestPort)) {
    countRefusal(counters.refusedNotOffered);
    co_return std::nullopt;
  }
  if (offer.excluded(proto, guestPort)) {
    countRefusal(counters.refusedExcluded);
    co_return std::nullopt;
  }
  // The inner callback is awaited only after both checks pass; an empty result from it is the
  // third kind of refusal, counted and passed on as it is.
  std::optional<lease::TargetLease> lease = co_await inner(proto, guestPort, std::move(asker));
  if (!lease) countRefusal(counters.refusedNotForwarded);
  co_return lease;
}

// The ports listened on that the protocol does not already keep from being forwarded.
std::vector<std::uint16_t> ownPortsToExclude(const settings::Settings& s) {
  std::vector<std::uint16_t> ports;
  for (std::uint16_t p : settings::ServicePorts(s.listen)) {
    // A port is dropped from the list only when the protocol check blocks it for TCP and UDP both.
    // If it blocks just one, the port stays, because servicePorts is matched without regard to the
    // protocol and so closes the other.
    if (!protocol::blacklistCheck(net::Proto::Tcp, p) || !protocol::blacklistCheck(net::Proto::Udp, p)) {
      ports.push_back(p);
    }
  }
  return ports;
}

}  // namespace

lease::QemuHostForwardFunc Admit(lease::QemuHostForwardFunc inner, std::optional<settings::PortSet> offered,
                                   std::vector<std::uint16_t> servicePorts) {
  return [inner = std::move(inner), offer = AdmittedPorts{std::move(offered), std::move(servicePorts)}](
             net::Proto proto, int guestPort, lease::Requester asker) {
    return admit(inner, offer, proto, guestPort, std::move(asker));
  };
}

lease::QemuHostForwardFunc Admitted(lease::QemuHostForwardFunc callback, const settings::Settings& s) {
  std::vector<std::uint16_t> ownPorts = ownPortsToExclude(s);
  // Metrics alone are enough to keep the wrapper, since the refusals are counted inside it;
  // returning the bare callback would leave those counters still.
  if (!s.ports && !s.metrics && ownPorts.empty()) return callback;
  return Admit(std::move(callback), s.ports, std::move(ownPorts));
}

}  // namespace ondavel::app
