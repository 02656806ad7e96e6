/*
 * Records monitor round trips in process-wide atomic counters, without a lock.
 */
#include "metrics/monitor_stats.hpp"

namespace ondavel::metrics {

void MonitorStats::RoundTrip(std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not exceeded: exactly 0.005 s stops at index 3, while 4 s passes all
  // nine and lands in the +Inf bucket.
  std::size_t i = 0;
  while (i < kRoundTripBounds.size() && seconds > kRoundTripBounds[i]) ++i;
  buckets[i].fetch_add(1, std::memory_order_relaxed);
  roundTripMicros.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(took).count(),
                            std::memory_order_relaxed);
  roundTrips.fetch_add(1, std::memory_order_relaxed);
}

MonitorStats& GlobalMonitorStats() {
  static MonitorStats stats;
  return stats;
}

}  // namespace ondavel::metrics
