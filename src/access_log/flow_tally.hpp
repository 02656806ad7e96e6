// What a UDP flow moved and since when, counted on the flow itself: no syscall, no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "runtime/counters.hpp"

namespace ondavel::access_log {

struct FlowTally {
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::uint64_t toGuest = 0;
  std::uint64_t toClient = 0;

  void ToGuest(std::size_t n) {
    toGuest += n;
    runtime::GlobalCounters().bytesClientToGuest.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  }
  void ToClient(std::size_t n) {
    toClient += n;
    runtime::GlobalCounters().bytesGuestToClient.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  }
};

}  // namespace ondavel::access_log
