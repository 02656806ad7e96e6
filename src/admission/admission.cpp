#include "admission/admission.hpp"

#include "protocol.hpp"
#include "runtime/counters.hpp"

namespace ondavel::admission {

namespace {

void count(std::atomic<std::int64_t>& reason) { reason.fetch_add(1, std::memory_order_relaxed); }

asio::awaitable<std::optional<forward::TargetLease>> admit(const forward::QemuHostForwardFunc& inner,
                                                           const std::optional<settings::PortSet>& offered,
                                                           net::Proto proto, int guestPort, forward::Requester asker) {
  auto& counters = runtime::GlobalCounters();
  if (offered && !offered->Contains(guestPort)) {
    count(counters.refusedNotOffered);
    co_return std::nullopt;
  }
  if (protocol::blacklistCheck(proto, guestPort)) {
    count(counters.refusedExcluded);
    co_return std::nullopt;
  }
  std::optional<forward::TargetLease> lease = co_await inner(proto, guestPort, std::move(asker));
  if (!lease) count(counters.refusedNotForwarded);
  co_return lease;
}

}  // namespace

forward::QemuHostForwardFunc Admit(forward::QemuHostForwardFunc inner, std::optional<settings::PortSet> offered) {
  return [inner = std::move(inner), offered = std::move(offered)](net::Proto proto, int guestPort,
                                                                   forward::Requester asker) {
    return admit(inner, offered, proto, guestPort, std::move(asker));
  };
}

}  // namespace ondavel::admission
