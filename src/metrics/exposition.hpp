// The service's figures in the Prometheus text format.
#pragma once

#include <cstddef>
#include <string>

namespace ondavel::metrics {

// Every metric, from the process-wide counters; `rulesHeld` is the registry's count now.
std::string Exposition(std::size_t rulesHeld);

}  // namespace ondavel::metrics
