/*
 * Adapts the rule registry to the callback the forwarders call. A request acquires a use of a rule
 * from the registry and wraps it in a lease carrying the rule's host port and address; the lease's
 * own callback later reports back to the registry.
 */
#include "app/host_forward_callback.hpp"

#include <optional>

namespace ondavel {

namespace {

asio::awaitable<std::optional<lease::TargetLease>> acquireLease(qemu::QemuHostFwd& hostfwd,
                                                           std::weak_ptr<qemu::QemuHostFwd> registry,
                                                           std::string vmAddr, net::Proto proto, int guestPort,
                                                           lease::Requester asker) {
  auto use = co_await hostfwd.Acquire(proto, guestPort, vmAddr, std::move(asker));
  if (!use) co_return std::nullopt;
  // The use is copied into the lambda, since the lease outlives this coroutine's frame. The weak
  // pointer keeps an open lease from prolonging the registry's life.
  std::optional<lease::TargetLease> lease(std::in_place, use->hostPort,
                                            [registry = std::move(registry), use = *use](lease::TargetEnd end,
                                                                                         bool final) {
                                              auto hostfwd = registry.lock();
                                              if (!hostfwd) return;
                                              // Only the final report gives the use back, along
                                              // with how the target ended; an earlier one just
                                              // marks the rule as answered and leaves the use
                                              // held.
                                              if (final) {
                                                hostfwd->Release(use, end);
                                              } else {
                                                hostfwd->MarkAnswered(use);
                                              }
                                            },
                                            use->hostAddr);
  co_return lease;
}

}  // namespace

lease::QemuHostForwardFunc QemuHMPServiceCallback(std::shared_ptr<qemu::QemuHostFwd> hostfwd, std::string vmAddr) {
  // The raw pointer is dereferenced on each call without a check and stays in use across the
  // await, so the registry must also outlive pending requests. The weak pointer serves only the
  // lease's reports.
  return [hostfwd = std::weak_ptr(hostfwd), raw = hostfwd.get(), vmAddr = std::move(vmAddr)](
             net::Proto proto, int guestPort, lease::Requester asker) {
    return acquireLease(*raw, hostfwd, vmAddr, proto, guestPort, std::move(asker));
  };
}

}  // namespace ondavel
