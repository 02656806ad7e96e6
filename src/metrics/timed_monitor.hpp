// A monitor that times every command and counts the rules QEMU made and removed.
#pragma once

#include <memory>

#include "metrics/monitor_stats.hpp"
#include "qemu/monitor.hpp"

namespace ondavel::metrics {

std::unique_ptr<qemu::Monitor> Timed(std::unique_ptr<qemu::Monitor> inner, MonitorStats& stats = GlobalMonitorStats());

}  // namespace ondavel::metrics
