/*
 * Bundles both forwarders with two callbacks that query the registry anew on each call, so a
 * report shows its state at that moment.
 */
#include "app/info_sources.hpp"

#include <utility>
#include <vector>

namespace ondavel::app {

diag::InfoSources InfoSourcesOf(forward::Forwarder& tcp, forward::Forwarder& udp,
                                const std::shared_ptr<qemu::QemuHostFwd>& hostfwd) {
  // Both lambdas refer to the caller's shared_ptr variable and add no owner, so that variable
  // itself must outlive the result.
  return diag::InfoSources{tcp, udp,
                           [&hostfwd] {
                             auto ports = hostfwd->HostForwardInfo();
                             return std::pair{std::vector<long long>(ports.tcp.begin(), ports.tcp.end()),
                                              std::vector<long long>(ports.udp.begin(), ports.udp.end())};
                           },
                           [&hostfwd] { return qemu::RulesReport(hostfwd->Rules()); }};
}

}  // namespace ondavel::app
