// The service's parts as the operator's settings shape them; with no setting each is the designed one.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "forward/client_counts.hpp"
#include "forward/forward.hpp"
#include "forward/rule_socket_guard.hpp"
#include "log/level.hpp"
#include "qemu/hostfwd.hpp"
#include "runtime/error.hpp"
#include "runtime/off_loop_worker.hpp"
#include "settings/operator_settings.hpp"

namespace ondavel::operator_controls {

// The registry on QEMU's monitor (our QMP socket, or the libvirt domain named; libvirt's blocking
// calls run on `blocking`): loopback rules only when asked, the monitor timed when metrics are served.
std::shared_ptr<qemu::QemuHostFwd> NewHostFwd(asio::any_io_executor ex, const settings::OperatorSettings& s,
                                              runtime::OffLoopWorker& blocking);

// `callback` behind the list of offered ports and the ports the service listens on (and counting
// refusals when metrics are served).
lease::QemuHostForwardFunc Admitted(lease::QemuHostForwardFunc callback, const settings::OperatorSettings& s);

// One forwarder per listen address, each at its entry's port, driven as one; the designed wildcard
// one at `port` when none is named. The bounds on clients hold for the service, all addresses together.
runtime::Result<std::unique_ptr<forward::Forwarder>> NewTcpService(asio::any_io_executor ex,
                                                                   lease::QemuHostForwardFunc callback, int port,
                                                                   log::Level level,
                                                                   const settings::OperatorSettings& s,
                                                                   forward::ClientCaps relayCaps);
runtime::Result<std::unique_ptr<forward::Forwarder>> NewUdpService(asio::any_io_executor ex,
                                                                   lease::QemuHostForwardFunc callback, int port,
                                                                   log::Level level,
                                                                   const settings::OperatorSettings& s,
                                                                   forward::ClientCaps flowCaps,
                                                                   forward::RuleListensAt ruleListensAt);

// Serves /metrics when asked; the registry must outlive the loop.
runtime::MaybeError ServeMetricsIfAsked(asio::any_io_executor ex, const settings::OperatorSettings& s,
                                        std::shared_ptr<qemu::QemuHostFwd> hostfwd);

}  // namespace ondavel::operator_controls
