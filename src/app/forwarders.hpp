// The forwarders as the settings shape them: one per listen address, all of one kind driven as one,
// sharing the bounds on clients; with no setting, the designed one on the wildcard address.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "forward/forward.hpp"
#include "forward/rule_socket_guard.hpp"
#include "lease/lease.hpp"
#include "log/level.hpp"
#include "runtime/error.hpp"
#include "settings/settings.hpp"

namespace ondavel::app {

// One forwarder per listen address, each at its entry's port, driven as one; the designed wildcard
// one at `port` when none is named. The bounds on clients (the settings', else the forwarders' own
// defaults) hold for the service, all addresses together.
runtime::Result<std::unique_ptr<forward::Forwarder>> NewTcpService(asio::any_io_executor ex,
                                                                   lease::QemuHostForwardFunc callback, int port,
                                                                   log::Level level, const settings::Settings& s);
runtime::Result<std::unique_ptr<forward::Forwarder>> NewUdpService(asio::any_io_executor ex,
                                                                   lease::QemuHostForwardFunc callback, int port,
                                                                   log::Level level, const settings::Settings& s,
                                                                   forward::RuleListensAt ruleListensAt);

}  // namespace ondavel::app
