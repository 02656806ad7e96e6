// The host-forward registry on the monitor the settings name: the one place that picks a kind of
// monitor (qemu::Monitor) for the registry.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "forward/rule_socket_guard.hpp"
#include "qemu/hostfwd.hpp"
#include "runtime/off_loop_worker.hpp"
#include "settings/settings.hpp"

namespace ondavel::app {

// The registry on QEMU's monitor (our QMP socket, or the libvirt domain named; libvirt's blocking
// calls run on `blocking`): loopback rules only when asked, the monitor timed when metrics are served.
std::shared_ptr<qemu::QemuHostFwd> NewHostFwd(asio::any_io_executor ex, const settings::Settings& s,
                                              runtime::OffLoopWorker& blocking);

// Whether QEMU's socket of a UDP rule the registry knows is at that address and host port; false
// once the registry is gone.
forward::RuleListensAt RuleSocketsOf(std::weak_ptr<qemu::QemuHostFwd> registry);

}  // namespace ondavel::app
