/*
 * Renders the process-wide counters and monitor statistics as one text page. Exposition loads the
 * figures through get, and a Text builder appends a HELP and TYPE header for each family, followed
 * by its samples, so Family must be called before the samples of that name. Each counter is loaded
 * on its own without a lock, so the figures on a page need not stem from the same instant.
 */
#include "metrics/exposition.hpp"

#include <cstdio>

#include "metrics/monitor_stats.hpp"
#include "runtime/counters.hpp"

namespace ondavel::metrics {

namespace {

std::int64_t get(const std::atomic<std::int64_t>& a) { return a.load(std::memory_order_relaxed); }

class Text {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name, std::int64_t value) { out_ += name + " " + std::to_string(value) + "\n"; }
  void Sample(const std::string& name, double value) {
    char buf[64];
    // Six decimals hold whole microseconds without loss: 1500 us, passed as 0.0015, prints as
    // 0.001500.
    std::snprintf(buf, sizeof buf, "%.6f", value);
    out_ += name + " " + buf + "\n";
  }
  // Moves the text out, so this is the last call on a builder.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string bound(double b) {
  char buf[32];
  // %g drops trailing zeros, so the bounds read "0.0005" and "1" in the le label.
  std::snprintf(buf, sizeof buf, "%g", b);
  return buf;
}

}  // namespace

std::string Exposition(std::size_t rulesHeld) {
  const auto& c = runtime::GlobalCounters();
  const auto& m = GlobalMonitorStats();
  Text t;
  struct One {
    const char* name;
    const char* type;
    const char* help;
    std::int64_t value;
  };
  const One singles[] = {
      {"ondavel_tcp_relays", "gauge", "TCP relays running now.", get(c.tcpRelays)},
      {"ondavel_tcp_relays_total", "counter", "TCP relays started.", get(c.tcpRelaysTotal)},
      {"ondavel_udp_flows", "gauge", "UDP flows open now.", get(c.udpFlows)},
      {"ondavel_udp_flows_total", "counter", "UDP flows opened.", get(c.udpFlowsTotal)},
      {"ondavel_rules_made_total", "counter", "Host-forward rules QEMU made.", get(m.rulesMade)},
      {"ondavel_rules_removed_total", "counter", "Host-forward rules removed again.", get(m.rulesRemoved)},
      {"ondavel_rules_held", "gauge", "Host-forward rules held now.", static_cast<std::int64_t>(rulesHeld)},
      {"ondavel_datagrams_dropped_total", "counter", "UDP datagrams dropped.", get(c.droppedDatagrams)},
      {"ondavel_datagrams_truncated_total", "counter",
       "UDP datagrams that arrived larger than the service carries, dropped (counted as dropped too).",
       get(c.truncatedDatagrams)},
      {"ondavel_clients_over_bounds_total", "counter",
       "TCP clients closed at once: their address had too many connections waiting for their header.",
       get(c.clientsOverWaitingCap)},
  };
  // These families have one unlabelled sample each, so the table row supplies both header and
  // value; labelled families are written out below.
  for (const One& one : singles) {
    t.Family(one.name, one.type, one.help);
    t.Sample(one.name, one.value);
  }
  t.Family("ondavel_bytes_total", "counter", "Bytes relayed, TCP and UDP, by direction.");
  t.Sample("ondavel_bytes_total{direction=\"client_to_guest\"}", get(c.bytesClientToGuest));
  t.Sample("ondavel_bytes_total{direction=\"guest_to_client\"}", get(c.bytesGuestToClient));
  t.Family("ondavel_refusals_total", "counter", "Guest ports refused to clients, by reason.");
  t.Sample("ondavel_refusals_total{reason=\"not_offered\"}", get(c.refusedNotOffered));
  t.Sample("ondavel_refusals_total{reason=\"excluded\"}", get(c.refusedExcluded));
  t.Sample("ondavel_refusals_total{reason=\"not_forwarded\"}", get(c.refusedNotForwarded));
  t.Family("ondavel_monitor_round_trip_seconds", "histogram", "Time from a monitor command to its answer.");
  // The stored buckets count each round trip once, but the format wants running totals: stored
  // counts 2, 3, 0 are printed as 2, 5, 5.
  std::int64_t cumulative = 0;
  for (std::size_t i = 0; i < kRoundTripBounds.size(); ++i) {
    cumulative += get(m.buckets[i]);
    t.Sample("ondavel_monitor_round_trip_seconds_bucket{le=\"" + bound(kRoundTripBounds[i]) + "\"}", cumulative);
  }
  // The extra last bucket holds round trips above the highest bound, so adding it gives the total.
  cumulative += get(m.buckets.back());
  t.Sample("ondavel_monitor_round_trip_seconds_bucket{le=\"+Inf\"}", cumulative);
  // Stored in whole microseconds, exposed in seconds as the metric name says.
  t.Sample("ondavel_monitor_round_trip_seconds_sum", static_cast<double>(get(m.roundTripMicros)) / 1e6);
  // Reuses the running total rather than loading roundTrips, so the count equals the +Inf bucket
  // even while new round trips are being recorded.
  t.Sample("ondavel_monitor_round_trip_seconds_count", cumulative);
  return t.Take();
}

}  // namespace ondavel::metrics
