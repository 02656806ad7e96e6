/*
 * Starts the metrics responder if the settings name one; otherwise returns no error and starts
 * nothing.
 */
#include "app/metrics.hpp"

#include "metrics/exposition.hpp"
#include "metrics/responder.hpp"

namespace ondavel::app {

runtime::MaybeError ServeMetricsIfAsked(asio::any_io_executor ex, const settings::Settings& s,
                                        std::shared_ptr<qemu::QemuHostFwd> hostfwd) {
  if (!s.metrics) return std::nullopt;
  // The callback shares ownership of the registry and counts its rules afresh on each call.
  return metrics::ServeMetrics(std::move(ex), *s.metrics,
                               [hostfwd = std::move(hostfwd)] { return metrics::Exposition(hostfwd->Rules().size()); });
}

}  // namespace ondavel::app
