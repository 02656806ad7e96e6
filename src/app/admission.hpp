// Which guest ports clients may ask for, in front of the host-forward callback.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lease/lease.hpp"
#include "settings/port_set.hpp"
#include "settings/settings.hpp"

namespace ondavel::app {

// `inner`, asked only for ports in `offered` (every port when none): any other port is refused as a
// port that is not forwarded, with no monitor session. So are the ports of the host side and
// `servicePorts`, TCP and UDP alike: a rule for a port the service listens on would lead clients
// back into the service. Counts every refusal by its reason.
lease::QemuHostForwardFunc Admit(lease::QemuHostForwardFunc inner, std::optional<settings::PortSet> offered,
                                   std::vector<std::uint16_t> servicePorts = {});

// `callback` behind the list of offered ports and the ports the service listens on (and counting
// refusals when metrics are served); `callback` itself when the settings leave nothing to refuse
// beyond the host side's ports, which the forwarders keep out themselves.
lease::QemuHostForwardFunc Admitted(lease::QemuHostForwardFunc callback, const settings::Settings& s);

}  // namespace ondavel::app
