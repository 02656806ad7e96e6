// What the monitor exchanges showed: round-trip times and the rules made and removed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ondavel::metrics {

// Upper bounds of the round-trip buckets, in seconds (the last bucket, +Inf, is implied).
inline constexpr std::array<double, 9> kRoundTripBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.05, 0.25, 1, 3};

struct MonitorStats {
  std::array<std::atomic<std::int64_t>, kRoundTripBounds.size() + 1> buckets{};  // not cumulative; last is +Inf
  std::atomic<std::int64_t> roundTripMicros{0};
  std::atomic<std::int64_t> roundTrips{0};
  std::atomic<std::int64_t> rulesMade{0};
  std::atomic<std::int64_t> rulesRemoved{0};

  void RoundTrip(std::chrono::steady_clock::duration took);
};

MonitorStats& GlobalMonitorStats();

}  // namespace ondavel::metrics
