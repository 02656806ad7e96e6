// What the SIGUSR1 lines and dump show of the running service: both forwarders' status, the
// registry's forwarded ports and its rules.
#pragma once

#include <memory>

#include "diag/info_task.hpp"
#include "forward/forward.hpp"
#include "qemu/hostfwd.hpp"

namespace ondavel::app {

// The forwarders and the registry must outlive the info task.
diag::InfoSources InfoSourcesOf(forward::Forwarder& tcp, forward::Forwarder& udp,
                                const std::shared_ptr<qemu::QemuHostFwd>& hostfwd);

}  // namespace ondavel::app
