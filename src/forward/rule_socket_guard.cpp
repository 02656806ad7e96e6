/*
 * Decides whether a datagram's peer is a rule's own socket, and counts what is refused.
 */
#include "forward/rule_socket_guard.hpp"

#include "net/address.hpp"
#include "runtime/counters.hpp"

namespace ondavel::forward {

bool RuleSocketGuard::Refuses(const asio::ip::udp::endpoint& peer, std::size_t count) {
  // The order matters: an empty function would throw if called, and the local check spares remote
  // peers the lookup.
  if (!listensAt_ || !local_.Contains(peer.address()) || !listensAt_(peer.address(), peer.port())) return false;
  auto& counters = runtime::GlobalCounters();
  counters.droppedDatagrams.fetch_add(static_cast<std::int64_t>(count), std::memory_order_relaxed);
  counters.ruleSocketDatagrams.fetch_add(static_cast<std::int64_t>(count), std::memory_order_relaxed);
  // The address text is built only when it will be logged.
  if (logger_.Enabled(log::Level::Debug)) {
    logger_.Debug("datagram of qemu's own forward socket dropped", {log::String("remote", net::EndpointText(peer))});
  }
  return true;
}

}  // namespace ondavel::forward
