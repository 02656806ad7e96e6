// Process-wide counts of what the forwarders and the relay hold and drop, for the diagnostics dump.
// Counted where the relays and flows live; a folder they all build on, so no subsystem includes
// another for them.
#pragma once

#include <atomic>
#include <cstdint>

namespace ondavel::runtime {

struct Counters {
  std::atomic<std::int64_t> tcpRelays{0};
  std::atomic<std::int64_t> udpFlows{0};
  std::atomic<std::int64_t> droppedDatagrams{0};
  std::atomic<std::int64_t> clientsOverWaitingCap{0};  // closed at once: their address had too many waiting
  std::atomic<std::int64_t> ruleSocketDatagrams{0};    // from or to QEMU's own forward sockets: never relayed
  std::atomic<std::int64_t> truncatedDatagrams{0};     // larger than their buffer: dropped, never sent on cut
  std::atomic<std::int64_t> clientsOverLiveCap{0};     // refused: their address, or all, had too many live
  // Totals since start, for the metrics.
  std::atomic<std::int64_t> tcpRelaysTotal{0};
  std::atomic<std::int64_t> udpFlowsTotal{0};
  std::atomic<std::int64_t> bytesClientToGuest{0};  // TCP and UDP together
  std::atomic<std::int64_t> bytesGuestToClient{0};
  // Guest ports refused, by reason (TCP clients and UDP datagrams together).
  std::atomic<std::int64_t> refusedNotOffered{0};   // not in the operator's list
  std::atomic<std::int64_t> refusedExcluded{0};     // a port of the host side
  std::atomic<std::int64_t> refusedNotForwarded{0}; // no rule could be had
};
Counters& GlobalCounters();

}  // namespace ondavel::runtime
