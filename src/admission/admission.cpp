/*
 * Puts port checks in front of a host-forward callback, so that a refused port never reaches it.
 * Admit stores the inner callback and both port lists in a lambda; each call of that lambda starts
 * the admit coroutine, which tests the offered set, then the excluded ports, and only then awaits
 * the inner callback.
 */
#include "admission/admission.hpp"

#include <algorithm>

#include "protocol.hpp"
#include "runtime/counters.hpp"

namespace ondavel::admission {

namespace {

void count(std::atomic<std::int64_t>& reason) { reason.fetch_add(1, std::memory_order_relaxed); }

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
  // The order decides the reason: with only port 80 offered, a request for an excluded port 22
  // counts as not offered, and no second counter moves.
  if (offer.offered && !offer.offered->Contains(guestPort)) {
    count(counters.refusedNotOffered);
    co_return std::nullopt;
  }
  if (offer.excluded(proto, guestPort)) {
    count(counters.refusedExcluded);
    co_return std::nullopt;
  }
  std::optional<lease::TargetLease> lease = co_await inner(proto, guestPort, std::move(asker));
  if (!lease) count(counters.refusedNotForwarded);
  co_return lease;
}

}  // namespace

lease::QemuHostForwardFunc Admit(lease::QemuHostForwardFunc inner, std::optional<settings::PortSet> offered,
                                   std::vector<std::uint16_t> servicePorts) {
  return [inner = std::move(inner), offer = AdmittedPorts{std::move(offered), std::move(servicePorts)}](
             net::Proto proto, int guestPort, lease::Requester asker) {
    // The coroutine takes inner and offer by reference to the lambda's captures, so the lambda
    // must stay alive until the awaitable has finished.
    return admit(inner, offer, proto, guestPort, std::move(asker));
  };
}

}  // namespace ondavel::admission
