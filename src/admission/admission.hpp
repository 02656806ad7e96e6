// Which guest ports clients may ask for, in front of the host-forward callback.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lease/lease.hpp"
#include "settings/port_set.hpp"

namespace ondavel::admission {

// `inner`, asked only for ports in `offered` (every port when none): any other port is refused as a
// port that is not forwarded, with no monitor session. So are the ports of the host side and
// `servicePorts`, TCP and UDP alike: a rule for a port the service listens on would lead clients
// back into the service. Counts every refusal by its reason.
lease::QemuHostForwardFunc Admit(lease::QemuHostForwardFunc inner, std::optional<settings::PortSet> offered,
                                   std::vector<std::uint16_t> servicePorts = {});

}  // namespace ondavel::admission
