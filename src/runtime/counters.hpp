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
};
Counters& GlobalCounters();

}  // namespace ondavel::runtime
